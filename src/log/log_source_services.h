// What the log sources need from subsystems that are started after them: the progress
// display of a running task, the log-reading loop's per-thread reading state, and the
// profile database's database_info node. Each owner installs its functions once at
// start-up (SetLogSourceServices); until then the defaults below apply, so the sources
// work without them (no progress steps, never a quiet read, no stored seen data).
#pragma once

#include <regex.h>

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

struct LogSourceServices {
  // ---- Progress display (called only while the thread has a progress meter) ----
  void (*startStep)(ThreadStruct* ts, const char* stepName, double maximum) = nullptr;
  void (*finishStep)(ThreadStruct* ts, const char* stepName) = nullptr;
  // The description of the meter's current step (nothing when no step is active).
  void (*setCurrentStepDescription)(ThreadStruct* ts, const sstring& text) = nullptr;

  // ---- Log-reading loop ----
  // Whether the thread reads to detect a log format or to prepare a new profile; such
  // reads start no progress steps. False when not installed.
  bool (*isQuietReading)(ThreadStruct* ts) = nullptr;
  // A source has started delivering a new file: the loop raises its new-log-file flag.
  void (*noteNewLogFile)(ThreadStruct* ts, const sstring& fileName) = nullptr;
  // The multiple source moved on to its next child: the loop's per-source position
  // counters start again at 0.
  void (*resetSourcePositionCounters)(ThreadStruct* ts) = nullptr;
  // A file-reading source has started a local file: the thread's current log pathname,
  // and whether the name ends in ".csv" (the loop then notes that the log is CSV).
  void (*noteLocalLogFile)(ThreadStruct* ts, const sstring& pathname, bool csvExtension) = nullptr;
  // Bytes of log data read from the source's files (compressed bytes for gzip and
  // bzip2 files): the loop's processed-bytes counters, which also move the progress
  // display.
  void (*countLogBytesRead)(ThreadStruct* ts, int64_t bytes) = nullptr;
  // The compiled log.format.global_date_filename_regular_expression (extended syntax),
  // or null when the profile sets none; compiled once by the loop's set-up.
  const regex_t* (*globalDateFilenameExpression)(ThreadStruct* ts) = nullptr;
  // A file name gave the date of entries without one: the globals' global date becomes
  // the text, and the collected entries take it (their date flags are cleared).
  void (*setGlobalDate)(ThreadStruct* ts, const sstring& date) = nullptr;

  // ---- Web server ----
  // The value of a variable of the web request the thread serves; "" when it has none
  // (or serves no request). Not installed: "".
  sstring (*getRequestVariable)(ThreadStruct* ts, const char* name) = nullptr;

  // ---- Profile database ----
  // The profile database's database_info node (loaded on first use), or null when no
  // profile database is open.
  ConfigNode* (*getDatabaseInfoNode)(ThreadStruct* ts) = nullptr;
  // Writes database_info back to the database directory.
  void (*saveDatabaseInfo)(ThreadStruct* ts) = nullptr;
};

// Installs the services (process-wide) and returns the ones installed before.
LogSourceServices SetLogSourceServices(const LogSourceServices& services);
const LogSourceServices& GetLogSourceServices();

// What the sources need from the log processing that reads them during a build. Log
// processing installs them once at start-up (SetLogSourceBuildHooks); they stay when the
// services above are replaced. Until then neither does anything.
struct LogSourceBuildHooks {
  // A source has started a new file: the parsing-server feeder's partly filled block is
  // handed on, so that no block mixes two files (called only while the thread has a
  // feeder).
  void (*flushFeederBlock)(ThreadStruct* ts) = nullptr;
  // A source found no input yet and waits for more: report generators waiting for the
  // profile's database may have it meanwhile (called only for an internal database).
  void (*yieldDatabaseWhileWaiting)(ThreadStruct* ts) = nullptr;
};

void SetLogSourceBuildHooks(const LogSourceBuildHooks& hooks);
const LogSourceBuildHooks& GetLogSourceBuildHooks();
