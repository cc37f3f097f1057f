// Helpers shared by the tests: a process-like context (globals object plus its first
// thread context) and scratch folders that clean up after themselves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "control/runtime_services_install.h"
#include "core/errors.h"
#include "core/thread_struct.h"

// Connects the runtime to the subsystems above it, as the program's start-up does;
// every context of the tests is built after it.
inline GlobalsStruct* NewGlobalsWithServices() {
  InstallRuntimeServices();
  return new GlobalsStruct();
}

struct TestContext {
  GlobalsStruct* gs;
  ThreadStruct* ts;
  TestContext() : gs(NewGlobalsWithServices()), ts(new ThreadStruct(gs)) { gs->firstThreadStruct = ts; }
  ~TestContext() {
    delete ts;
    delete gs;
  }
};

// The text of the error that f raises, or nothing when it raises none; the thread is
// readied for the next error.
inline std::string RaisedText(ThreadStruct* ts, const std::function<void()>& f,
                              const char* nothing = "<nothing raised>") {
  try {
    f();
  } catch (const sstring& e) {
    std::string text = e.text;
    ts->ClearError();
    return text;
  }
  return nothing;
}

// The message of the error that f raises as its raise wrote it: the "$lang_messages.KEY"
// key (its parameters under volatile) or the literal text, whatever the language, where
// RaisedText gives the text as thrown (expanded in the selected language). Nothing when
// f raises none; the thread is readied for the next error.
inline std::string RaisedMessage(ThreadStruct* ts, const std::function<void()>& f,
                                 const char* nothing = "<nothing raised>") {
  try {
    f();
  } catch (const sstring&) {
    std::string message = ts->errorStream != nullptr ? ts->errorStream->str() : std::string();
    ts->ClearError();
    return message;
  }
  return nothing;
}

// For the length of a scope, registered errors keep their messages as raised, without
// the expansion: expanding takes pooled blocks of the thread (nodes, long texts) that stay
// for its life, which a test counting the memory manager's bytes around a raise must not
// see. The services are installed again at the end.
struct UnexpandedErrorMessages {
  UnexpandedErrorMessages() { SetMessageExpansionFunction(nullptr); }
  ~UnexpandedErrorMessages() { InstallRuntimeServices(); }
  UnexpandedErrorMessages(const UnexpandedErrorMessages&) = delete;
  UnexpandedErrorMessages& operator=(const UnexpandedErrorMessages&) = delete;
};

// A fresh folder under the system's temporary folder, removed at the end of the scope.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quorlin-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path = made ? made : templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// The whole content of a file, byte for byte ("" when it cannot be read).
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder of the shared log samples, or empty when it is not there.
inline std::string SharedLogsDir() {
  std::filesystem::path p(QUORLIN_SHARED_LOGS_DIR);
  return std::filesystem::is_directory(p) ? p.string() : std::string();
}
