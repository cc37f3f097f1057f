// GlobalsStruct: what the threads of a process share through their contexts' gs: the
// configuration roots and the working state of the subsystems.
//
// Minimal for now: the vocabulary tables and ordered teardown arrive with the
// data-directory work.
#pragma once

#include <atomic>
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

  // ---- Configuration tree: roots that lookup treats specially ----
  ConfigNode* root = nullptr;
  ConfigNode* currentProfile = nullptr;
  ConfigNode* profiles = nullptr;
  ConfigNode* preferences = nullptr;
  ConfigNode* languages = nullptr;  // node "language"
  ConfigNode* currentLanguage = nullptr;
  ConfigNode* englishLanguage = nullptr;
  ConfigNode* docs = nullptr;
  ConfigNode* currentDocs = nullptr;
  ConfigNode* englishDocs = nullptr;
  ConfigNode* commandLine = nullptr;
  ConfigNode* internal = nullptr;
  ConfigNode* volatileRoot = nullptr;
  // ---- end of configuration tree roots ----

  // ---- Errors ----
  // A message to register in place of the error stream's text for the thread named.
  sstring pendingErrorMessage;
  ThreadStruct* pendingErrorThread = nullptr;

  // ---- Output ----
  // The process's current standard output stream (null: std::cout) and the file that
  // open_output_stream made for a CGI run.
  std::ostream* standardOutput = nullptr;
  sstring outputFilePathname;

  // ---- Value formatting: language texts, each list filled once on first use, under
  // the tree lock ----
  bool weekdayNamesLoaded = false;
  std::vector<sstring> weekdayNames;  // 8 entries: 0 empty, 1-7 lang_stats.weekdays.<n>
  bool hourNamesLoaded = false;
  std::vector<sstring> hourNames;  // 24 entries: lang_stats.hours.<n>
  bool corruptDateTimeLoaded = false;
  sstring corruptDateTimeText;  // lang_stats.weekdays.corrupt_date_time
  // ---- end of value formatting ----

  // ---- Configuration tree: the tree lock ----
  // The tree lock: taken around every lookup, load, value read or change of the trees
  // of this object once they are shared by more than one running thread (see
  // config/config_node.h). Call ShareConfigTree before starting a second thread that
  // uses the trees; from then on every tree operation takes the lock.
  Mutex configTreeLock;
  std::atomic<bool> configTreeShared{false};
  void ShareConfigTree() { configTreeShared.store(true, std::memory_order_seq_cst); }
  // ---- end of configuration tree ----
};
