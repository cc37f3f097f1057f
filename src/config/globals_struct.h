// GlobalsStruct: what the threads of a process share through their contexts' gs: the
// configuration roots and the working state of the subsystems.
//
// Minimal for now: the configuration roots, vocabulary tables and ordered teardown
// arrive with the data-directory work.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

class GlobalsStruct {
 public:
  GlobalsStruct();
  ~GlobalsStruct();
  GlobalsStruct(const GlobalsStruct&) = delete;
  GlobalsStruct& operator=(const GlobalsStruct&) = delete;

  // The first context built over this object (its owner).
  ThreadStruct* firstThreadStruct = nullptr;
  bool globalsInitialized = false;
  // The run serves a request forwarded by the CGI front end.
  bool cgiMode = false;

  ConfigNode* rootNode = nullptr;
  ConfigNode* volatileRoot = nullptr;

  // ---- Errors ----
  // A message to register in place of the error stream's text for the thread named.
  sstring pendingErrorMessage;
  ThreadStruct* pendingErrorThread = nullptr;
};
