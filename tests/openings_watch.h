// Counts a test's openings of one file of a folder through inotify, so that a test can
// tell whether the code read the file again.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

// Counts the openings of one file of a folder, from the watch's start or the last count.
struct OpeningsWatch {
  int watch;
  std::string name;
  OpeningsWatch(const std::filesystem::path& folder, std::string file)
      : watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name(std::move(file)) {
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);
  }
  ~OpeningsWatch() { close(watch); }
  OpeningsWatch(const OpeningsWatch&) = delete;
  OpeningsWatch& operator=(const OpeningsWatch&) = delete;
  int Count() {
    int count = 0;
    alignas(struct inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof(buffer))) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(struct inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        const inotify_event* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name == e->name) count++;
      }
    return count;
  }
};
