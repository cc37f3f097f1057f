// GlobalsStruct: what the threads of a process share through their contexts' gs: the
// configuration roots and the working state of the subsystems.
//
// Minimal for now: the configuration roots, vocabulary tables and ordered teardown
// arrive with the data-directory work.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "core/mutex.h"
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

  // ---- Output ----
  // The process's current standard output stream (null: std::cout) and the file that
  // open_output_stream made for a CGI run.
  std::ostream* standardOutput = nullptr;
  sstring outputFilePathname;

  // ---- Value formatting: language texts, each list filled once on first use ----
  Mutex formatNamesLock;
  bool weekdayNamesLoaded = false;
  std::vector<sstring> weekdayNames;  // 8 entries: 0 empty, 1-7 lang_stats.weekdays.<n>
  bool hourNamesLoaded = false;
  std::vector<sstring> hourNames;  // 24 entries: lang_stats.hours.<n>
  bool corruptDateTimeLoaded = false;
  sstring corruptDateTimeText;  // lang_stats.weekdays.corrupt_date_time
  // ---- end of value formatting ----
};
