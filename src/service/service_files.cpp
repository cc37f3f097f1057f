#include "service/service_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

std::string JoinServicePath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string path = folder;
  if (path.back() != '/') path.push_back('/');
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  path.append(name, start, std::string::npos);
  return path;
}

std::string FolderOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ReadOwnExecutablePath() {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(n));
      // The link of an executable that was renamed over while it runs carries this mark;
      // the path itself still names where the program is installed.
      static const char kDeleted[] = " (deleted)";
      const size_t markLength = sizeof(kDeleted) - 1;
      struct stat st;
      if (path.size() > markLength && path.compare(path.size() - markLength, markLength, kDeleted) == 0 &&
          lstat(path.c_str(), &st) != 0)
        path.resize(path.size() - markLength);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool WriteFileReplacing(const std::string& path, const std::string& text, unsigned mode) {
  std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // The mode is exactly the one asked for, whatever the process's file-creation mask.
  bool ok = fchmod(fd, mode) == 0;
  size_t written = 0;
  while (ok && written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // The rename itself reaches the disk with the folder.
  std::string folder = FolderOfPath(path);
  int dirFd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}
