/*
 * Turns picture and file names into what a page or mail can refer to: an img tag, a cid reference
 * or the URL of a copied file. Names are checked to stay inside their source folder before files
 * are read or written under them. A missing dimmed picture is made on demand from its base GIF,
 * and files under WebServerRoot are copied to the target folder when the copy there is missing or
 * older. Both paths share the volatile node mime_images_buffer: while it exists, they append the
 * file's mail parts to the message.
 */
#include "report/image_tags.h"

#include <gd.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/md5.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "net/smtp.h"

namespace {

constexpr const char kDimPrefix[] = "dim_";
// The array's size counts its terminating null, so one is taken off: 4 characters.
constexpr size_t kDimPrefixLength = sizeof(kDimPrefix) - 1;

// The real path of an existing file or folder, or the empty text.
std::string RealPath(const char* path) {
  // With a null buffer realpath allocates the result itself, so it is copied and then released
  // with free.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return std::string();
  std::string r(resolved);
  free(resolved);
  return r;
}

// Follows links, so a link whose target is gone counts as missing; a folder counts as existing.
bool ExistsPath(const sstring& path) {
  struct stat st;
  return stat(path.text, &st) == 0;
}

[[noreturn]] void RaiseOutside(ThreadStruct* ts, const char* name, const sstring& folder) {
  SetErrorParameter(ts, 1, sstring(name));
  SetErrorParameter(ts, 2, folder);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_NAME_OUTSIDE_FOLDER");
}

ConfigNode* Volatile(ThreadStruct* ts) { return ts->gs != nullptr ? ts->gs->volatileRoot : nullptr; }

ConfigNode* VolatileValue(ThreadStruct* ts, const char* name) {
  ConfigNode* v = Volatile(ts);
  return v != nullptr ? v->GetSubnode(ts, name, false, false, false, false) : nullptr;
}

sstring WebServerRootFolder() { return JoinPath(get_log_analysis_info_directory(), "WebServerRoot") + "/"; }

int Permissions(ThreadStruct* ts, const char* key) { return PermissionsPreference(ts, key); }

// Reads the GIF at path (raising the open error, or ERROR_READ_FILE when it is no GIF).
gdImagePtr ReadGif(ThreadStruct* ts, const sstring& path) {
  FILE* file = OpenFileOrFail(ts, path, "rb");
  gdImagePtr image = gdImageCreateFromGif(file);
  // Closed before the result is tested, so a file that is no GIF does not leave it open. The
  // caller destroys the returned image.
  CloseFile(ts, file);
  if (image == nullptr) {
    SetErrorParameter(ts, 1, path);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_FILE");
  }
  return image;
}

// Writes the image as GIF to path: a temporary file beside it, renamed into place.
void WriteGif(ThreadStruct* ts, gdImagePtr image, const sstring& path) {
  int size = 0;
  void* bytes = gdImageGifPtr(image, &size);
  if (bytes == nullptr) {
    SetErrorParameter(ts, 1, sstring("GIF"));
    SetErrorParameter(ts, 2, path);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMAGE_ENCODE");
  }
  try {
    WriteFileAtomically(ts, static_cast<const char*>(bytes), size, path.text, Permissions(ts, "default_permissions"),
                        false);
  } catch (...) {
    // The bytes belong to libgd and go back through gdFree, here as well as on the normal way out.
    gdFree(bytes);
    throw;
  }
  gdFree(bytes);
}

// Makes the dimmed picture picts + name from its base, and the bases before it that are
// missing too (dim_dim_x.gif from dim_x.gif from x.gif). Iterative, so a name of any
// length needs no deep stack.
void MakeDimmedImage(ThreadStruct* ts, const sstring& picts, const char* name) {
  std::vector<std::string> missing;  // the dimmed names to make, outermost first
  std::string current = name;
  // Ends at the first name that exists. A name that is missing and does not begin with the prefix
  // has no base to be made from, so the lookup raises.
  while (!ExistsPath(picts + current.c_str())) {
    if (current.compare(0, kDimPrefixLength, kDimPrefix) != 0) {
      look_up_built_in_image(ts, current.c_str(), nullptr, nullptr);
    }
    missing.push_back(current);
    current = current.substr(kDimPrefixLength);
    // Taking off the prefix can uncover a name the first check did not see: dim_../x.gif passes as
    // a whole, but leaves ../x.gif.
    CheckNameInsideFolder(ts, current.c_str(), picts, false);
  }
  // Innermost first, because each picture is read from the one made in the step before.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string base = it->substr(kDimPrefixLength);
    gdImagePtr image = ReadGif(ts, picts + base.c_str());
    try {
      LightenPalette(image);
      WriteGif(ts, image, picts + it->c_str());
    } catch (...) {
      gdImageDestroy(image);
      throw;
    }
    gdImageDestroy(image);
  }
}

bool IsSendingViewByMail(ThreadStruct* ts) {
  ConfigNode* commandLine = ts->gs != nullptr ? ts->gs->commandLine : nullptr;
  if (commandLine == nullptr) return false;
  ConfigNode* action = commandLine->GetSubnode(ts, "action", false, false, false, false);
  return action != nullptr && strcmp(action->GetStringValue(ts), "send_view_by_email") == 0;
}

// The modification time of a file, or -1 when it is missing.
int64_t ModificationTime(const sstring& path) {
  struct stat st;
  if (stat(path.text, &st) != 0) return -1;
  // In nanoseconds, so that two changes within the same second still compare as older and newer.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool SameFolder(const sstring& a, const sstring& b) {
  if (a == b) return true;
  std::string ra = RealPath(a.text);
  // Two folders that cannot be resolved both give the empty text, which must not count as a match.
  return !ra.empty() && ra == RealPath(b.text);
}

}  // namespace

// Checks the text first, part by part between slashes, then the real path if the file exists. The
// folder must end in a slash, as the name is appended directly. With singleName any slash in the
// name is refused.
void CheckNameInsideFolder(ThreadStruct* ts, const char* name, const sstring& folder, bool singleName) {
  if (name == nullptr || name[0] == 0 || name[0] == '/') RaiseOutside(ts, name == nullptr ? "" : name, folder);
  const char* start = name;
  for (const char* p = name;; p++) {
    // Unsigned, so that the bytes of UTF-8 letters are not negative and taken for control
    // characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == 0) {
      size_t length = static_cast<size_t>(p - start);
      if ((length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.'))
        RaiseOutside(ts, name, folder);
      if (c == 0) break;
      if (singleName) RaiseOutside(ts, name, folder);
      start = p + 1;
    } else if (c < 32 || c == 127 || c == '\\') {
      RaiseOutside(ts, name, folder);
    }
  }
  // An existing file must really be inside: a link may lead anywhere.
  sstring path = folder + name;
  std::string real = RealPath(path.text);
  // A file that does not exist yet passes on its text alone; this lets a dimmed picture be asked
  // for before it is made.
  if (real.empty()) return;
  std::string root = RealPath(folder.text);
  // The prefix must end at a slash, or /srv/picts2/x would pass for /srv/picts. The root folder is
  // excepted, since its own slash is already part of the prefix.
  if (root.empty() || real.compare(0, root.size(), root) != 0 || (real.size() > root.size() && real[root.size()] != '/' &&
                                                                   root != "/"))
    RaiseOutside(ts, name, folder);
}

// Brings each channel to a quarter of its distance from white: 0 becomes 255 - 63 = 192, 100
// becomes 217, and 255 stays. The transparent entry keeps its colour, and a true-colour image is
// left alone as it has no palette.
void LightenPalette(gdImageStruct* image) {
  if (image == nullptr || gdImageTrueColor(image)) return;
  int transparent = gdImageGetTransparent(image);
  for (int i = 0; i < gdImageColorsTotal(image); i++) {
    if (i == transparent) continue;
    image->red[i] = 255 - (255 - image->red[i]) / 4;
    image->green[i] = 255 - (255 - image->green[i]) / 4;
    image->blue[i] = 255 - (255 - image->blue[i]) / 4;
  }
}

void look_up_built_in_image(ThreadStruct* ts, const char* imageName, const unsigned char** data, int64_t* length) {
  // The program carries no pictures of its own; the picts folder holds them all.
  SetErrorParameter(ts, 1, sstring("gif_data:") + DecimalText(static_cast<int64_t>(__LINE__)));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
}

sstring generate_image_tag(ThreadStruct* ts, const char* imageName, int64_t width, int64_t height) {
  GlobalsStruct* g = ts->gs;
  if (g->pictsDirectory.IsEmpty()) compute_server_paths(ts);
  sstring picts = g->pictsDirectory;
  if (!picts.EndsWithChar('/')) picts = picts + "/";
  CheckNameInsideFolder(ts, imageName, picts, false);
  sstring path = picts + imageName;
  if (!ExistsPath(path)) MakeDimmedImage(ts, picts, imageName);

  std::string tag = "<img border=\"0\"";
  if (width != 0) tag += std::string(" width=\"") + DecimalText(width).text + "\"";
  if (height != 0) tag += std::string(" height=\"") + DecimalText(height).text + "\"";
  // The cid is the MD5 of the name as given, so the same name gives the same reference throughout
  // a mail.
  std::string source = IsSendingViewByMail(ts) ? std::string("cid:") + MD5Hex(sstring(imageName)).text
                                               : std::string(g->pictsUrl.text) + imageName;
  tag += " src=\"" + source + "\">";
  if (VolatileValue(ts, "mime_images_buffer") != nullptr) AppendMIMEImageParts(ts, path.text, imageName);
  return sstring(tag.c_str());
}

sstring resolve_file_reference(ThreadStruct* ts, const char* fileName) {
  GlobalsStruct* g = ts->gs;
  std::string name = fileName;
  static const char kDocs[] = "picts/docs/";
  if (name.compare(0, sizeof(kDocs) - 1, kDocs) == 0) {
    const char* language = "";
    if (g->preferences != nullptr) {
      if (ConfigNode* l = g->preferences->GetSubnode(ts, "miscellaneous.language", false, false, false, false))
        language = l->GetStringValue(ts);
    }
    // Puts the language in as a folder, keeping the prefix's last slash from the name: with
    // english, picts/docs/a.gif becomes picts/docs/english/a.gif. The folder check comes after
    // this, so it covers the language too.
    name = std::string(kDocs) + language + name.substr(sizeof(kDocs) - 2);
  }
  sstring root = WebServerRootFolder();
  CheckNameInsideFolder(ts, name.c_str(), root, false);

  ConfigNode* volatileRoot = Volatile(ts);
  if (volatileRoot != nullptr && VolatileValue(ts, "mime_images_buffer") == nullptr) {
    ConfigNode* generate = VolatileValue(ts, "generate_mime_files");
    // The node's presence, not its content, switches to attaching, so creating it here sends this
    // call and later ones down the mail path.
    if (generate != nullptr && generate->GetBoolValue(ts)) config_set_string(ts, volatileRoot, "mime_images_buffer", "");
  }
  if (VolatileValue(ts, "mime_images_buffer") != nullptr) {
    AppendMIMEImageParts(ts, (root + name.c_str()).text, name.c_str());
    return sstring("cid:") + MD5Hex(sstring(name.c_str()));
  }

  ConfigNode* reportDirectory = VolatileValue(ts, "report_directory");
  sstring target = reportDirectory != nullptr ? sstring(reportDirectory->GetStringValue(ts)) + "/"
                                              : ts->temporaryDirectoryPathname;
  // An empty temporary folder, or an empty report directory with its slash added, leaves nowhere
  // to copy to, so the link asks for the file by name instead.
  if (target.IsEmpty() || target == "/") return sstring("?getdirect+") + name.c_str();
  if (!target.EndsWithChar('/')) target = target + "/";
  // When the target is the source folder itself, the file is already in place.
  if (!SameFolder(target, root)) {
    sstring source = root + name.c_str();
    sstring destination = target + name.c_str();
    int64_t sourceTime = ModificationTime(source);
    if (sourceTime < 0) {
      SetErrorParameter(ts, 1, sstring(name.c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_FILEREF_FILE");
    }
    int64_t destinationTime = ModificationTime(destination);
    // Equal times count as current; a copy from time 500 is replaced when the source is from 700.
    if (destinationTime < 0 || destinationTime < sourceTime) {
      MakeParentDirectory(ts, destination, Permissions(ts, "server_directory_permissions"));
      // Read whole and renamed into place: a page being read never meets half a file.
      int64_t size = 0;
      char* bytes = ReadWholeFileToBuffer(ts, source.text, size);
      try {
        WriteFileAtomically(ts, bytes, size, destination.text, Permissions(ts, "default_permissions"), false);
      } catch (...) {
        MM_FREE(bytes);
        throw;
      }
      MM_FREE(bytes);
    }
  }
  // Files in a report directory are linked by relative name; otherwise the static prefix, if set,
  // goes before the temporary folder's URL.
  if (reportDirectory != nullptr) return sstring(name.c_str());
  if (!ts->staticUrlPrefix.IsEmpty()) return ts->staticUrlPrefix + name.c_str();
  return ts->temporaryDirectoryUrl + name.c_str();
}
