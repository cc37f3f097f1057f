/*
 * Remembers how far each log was read, in one list shared by the whole process and keyed by a
 * checksum of log data. EnsureSeenDataListLoaded fills the list from the seen_data group of the
 * database information, UpdateSeenDataRecord and ClaimSeenDataRecord change it during reading, and
 * SaveSeenDataChecksums writes it back whole. SeenDataListMutex guards the list. Callers hold
 * records by position, which works because records are only appended until ForgetSeenDataList
 * drops the list.
 */
#include "log/seen_data.h"

#include <regex.h>

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/md5.h"
#include "core/pending_services.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_option_caches.h"
#include "log/log_source.h"
#include "log/log_source_services.h"

namespace {

// Null means not loaded yet; an empty list means loaded, with nothing seen.
std::vector<SeenDataRecord>* seenDataList = nullptr;

int SeenDataDebugCategory() {
  static const int category = DebugCategoryOfLetter('l');
  return category;
}

// The profile's log.processing.ignore_regexp_for_skip_checksum ("" when unset).
sstring IgnoreRegexpForSkipChecksum(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->currentProfile == nullptr) return sstring();
  // A thread that reads its options through the caches asks the getter, which knows
  // whether the cache it last used is the current profile's (it may have been freed with
  // a profile replaced since).
  if (ts->logProcessingOptionsCache != nullptr) return GetLogProcessingOptions(ts)->ignoreRegexpForSkipChecksum;
  ConfigNode* node =
      ts->gs->currentProfile->GetSubnode(ts, "log.processing.ignore_regexp_for_skip_checksum", false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

}  // namespace

Mutex& SeenDataListMutex() {
  // Created on first use and never deleted, so it also works for code that runs during static
  // initialization or at process exit.
  static Mutex* mutex = new Mutex();
  return *mutex;
}

// Takes no lock: a caller that shares the list with other threads holds SeenDataListMutex for as
// long as it uses the pointer. ForgetSeenDataList makes the pointer invalid.
std::vector<SeenDataRecord>* GetSeenDataList() { return seenDataList; }

void ForgetSeenDataList() {
  MutexLockHolder hold(SeenDataListMutex());
  delete seenDataList;
  seenDataList = nullptr;
}

void EnsureSeenDataListLoaded(ThreadStruct* ts) {
  // Held for the whole load, so that of two threads arriving together one loads and the other
  // finds the list ready.
  MutexLockHolder hold(SeenDataListMutex());
  if (seenDataList != nullptr) return;
  // The records are gathered here and published in one step at the end, so an error halfway leaves
  // seenDataList null and a later call starts again.
  std::vector<SeenDataRecord> loaded;
  const LogSourceServices& services = GetLogSourceServices();
  ConfigNode* info = services.getDatabaseInfoNode != nullptr ? services.getDatabaseInfoNode(ts) : nullptr;
  ConfigNode* seen = info != nullptr ? info->GetSubnode(ts, "seen_data", false, false) : nullptr;
  if (seen != nullptr) {
    int64_t count = seen->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* node = seen->GetSubnodeByNumber(ts, i);
      SeenDataRecord record;
      record.bytes_checksummed = config_get_int(ts, node, "bytes_checksummed");
      record.bytes_already_processed = config_get_int(ts, node, "bytes_already_processed");
      record.checksum = config_get_string(ts, node, "checksum");
      record.log_filename = config_get_string(ts, node, "log_filename");
      loaded.push_back(std::move(record));
    }
  }
  // Without database information an empty list is published. It counts as loaded, so the database
  // is not asked again until ForgetSeenDataList.
  seenDataList = new std::vector<SeenDataRecord>(std::move(loaded));
}

// Without an expression the checksum is the MD5 of the bytes as they are. With one, the first
// match is replaced by a fixed marker before hashing, so changing the option changes the checksums
// of data that matches, and records made before no longer fit.
sstring LogSource::ComputeSkipChecksum(ThreadStruct* ts, const char* data, int64_t length) {
  sstring expression = IgnoreRegexpForSkipChecksum(ts);
  if (expression.IsEmpty()) return MD5Hex(data, length);
  regex_t compiled;
  int status;
  {
    MutexLockHolder hold(regexMutex);
    status = regcomp(&compiled, expression.text, REG_EXTENDED);
  }
  if (status != 0) {
    char reason[256];
    regerror(status, &compiled, reason, sizeof reason);
    // The two parameters fill the message: the expression as written and the library's reason for
    // refusing it.
    SetErrorParameter(ts, 1, expression);
    SetErrorParameter(ts, 2, sstring(reason));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  // regexec needs a text that ends in NUL, which data need not have. A NUL byte inside the data
  // ends the search there, but the bytes after it still enter the checksum.
  std::string subject(data, static_cast<size_t>(length));
  regmatch_t match[1];
  {
    MutexLockHolder hold(regexMutex);
    status = regexec(&compiled, subject.c_str(), 1, match, 0);
    regfree(&compiled);
  }
  // Only the first match is replaced; a match inside the text is what differs between
  // otherwise equal starts (a time stamp in a header line).
  if (status != 0 || match[0].rm_so < 0) return MD5Hex(data, length);
  // With the expression "[0-9]+:[0-9]+", the starts "begin 10:42 ok" and "begin 11:05 ok" both
  // become "begin ", the marker and " ok", and so share one checksum.
  std::string input = subject.substr(0, static_cast<size_t>(match[0].rm_so));
  input += "[MATCHED_IGNORE_REGEXP_FOR_SKIP_CHECKSUM]";
  input += subject.substr(static_cast<size_t>(match[0].rm_eo));
  return MD5Hex(input.data(), static_cast<int64_t>(input.size()));
}

// record is read and written: it holds the position of the caller's record, negative when there is
// none yet, and afterwards the position of the record that was updated or added. Passing it back
// in on the next call avoids the search.
void UpdateSeenDataRecord(ThreadStruct* ts, const sstring& checksum, int64_t bytesChecksummed,
                          int64_t bytesProcessed, const sstring& fileName, int64_t* record) {
  std::ostream* debug = ts->DebugLine(SeenDataDebugCategory());
  if (debug != nullptr) {
    *debug << "Updating checksum " << checksum.text << " for " << fileName.text << " (" << bytesChecksummed
           << " checksummed): " << bytesProcessed << " bytes read so far\n";
  }
  // Without a checksum the data cannot be recognized later, so nothing is recorded and the
  // caller's position stays as it was.
  if (checksum.IsEmpty()) return;
  MutexLockHolder hold(SeenDataListMutex());
  if (seenDataList == nullptr) seenDataList = new std::vector<SeenDataRecord>();
  std::vector<SeenDataRecord>& list = *seenDataList;
  int64_t size = static_cast<int64_t>(list.size());
  // The position may come from a list dropped since, or the data may have another checksum now, so
  // both the range and the checksum are tested before the record is trusted.
  if (*record >= 0 && *record < size && list[static_cast<size_t>(*record)].checksum == checksum) {
    SeenDataRecord& tied = list[static_cast<size_t>(*record)];
    tied.bytes_already_processed = bytesProcessed;
    // A rotated file keeps its record under its new name.
    tied.log_filename = fileName;
    return;
  }
  for (int64_t i = 0; i < size; i++) {
    SeenDataRecord& r = list[static_cast<size_t>(i)];
    // The name must match too: two files that begin with the same bytes each keep a record, and
    // neither overwrites how far the other was read.
    if (r.checksum == checksum && r.log_filename == fileName) {
      r.bytes_already_processed = bytesProcessed;
      *record = i;
      return;
    }
  }
  SeenDataRecord added;
  added.checksum = checksum;
  added.bytes_checksummed = bytesChecksummed;
  added.bytes_already_processed = bytesProcessed;
  added.log_filename = fileName;
  // size was taken before the append, so it is the position of the new record: with three records
  // in the list, the new one is number 3.
  list.push_back(std::move(added));
  *record = size;
}

// A position outside the list, such as -1, is ignored. Claims live in memory only: they are
// neither saved with the records nor loaded.
void ClaimSeenDataRecord(int64_t record, uint64_t source, int64_t file) {
  MutexLockHolder hold(SeenDataListMutex());
  if (seenDataList == nullptr || record < 0 || record >= static_cast<int64_t>(seenDataList->size())) return;
  SeenDataRecord& r = (*seenDataList)[static_cast<size_t>(record)];
  r.claimed_by_source = source;
  r.claimed_file = file;
}

// Unlike loading, which settles for an empty list, saving raises when the database information or
// the service that saves it is not available.
void SaveSeenDataChecksums(ThreadStruct* ts) {
  const LogSourceServices& services = GetLogSourceServices();
  if (services.getDatabaseInfoNode == nullptr || services.saveDatabaseInfo == nullptr)
    RaiseServiceNotAvailable(ts, "The profile database information");
  ConfigNode* info = services.getDatabaseInfoNode(ts);
  if (info == nullptr) RaiseServiceNotAvailable(ts, "The profile database information");
  {
    // The lock covers copying the list into the nodes and is released before saveDatabaseInfo is
    // called.
    MutexLockHolder hold(SeenDataListMutex());
    ConfigNode* seen = info->GetSubnode(ts, "seen_data", false, false, true);
    // The group is rebuilt from the list alone, so records already in the database survive only if
    // EnsureSeenDataListLoaded brought them into the list before. A list that is null leaves the
    // group empty.
    seen->DeleteAllSubnodes(ts);
    seen->AssignString(ts, "");
    if (seenDataList != nullptr) {
      int64_t index = 0;
      for (const SeenDataRecord& r : *seenDataList) {
        // The nodes are named "0", "1" and so on in list order; loading goes by position and does
        // not use these names.
        ConfigNode* node = new_ConfigNode_named(ts, seen, DecimalText(index++).text);
        seen->AddSubnode(ts, node, nullptr, nullptr, true);
        // The four key names here must match the ones EnsureSeenDataListLoaded reads.
        ConfigNode* name = new_string_value_node(ts, r.log_filename.text);
        name->SetName(ts, "log_filename");
        node->AddSubnode(ts, name, nullptr, nullptr, true);
        ConfigNode* checksummed = new_uint64_value_node(ts, static_cast<uint64_t>(r.bytes_checksummed));
        checksummed->SetName(ts, "bytes_checksummed");
        node->AddSubnode(ts, checksummed, nullptr, nullptr, true);
        ConfigNode* processed = new_uint64_value_node(ts, static_cast<uint64_t>(r.bytes_already_processed));
        processed->SetName(ts, "bytes_already_processed");
        node->AddSubnode(ts, processed, nullptr, nullptr, true);
        ConfigNode* checksum = new_string_value_node(ts, r.checksum.text);
        checksum->SetName(ts, "checksum");
        node->AddSubnode(ts, checksum, nullptr, nullptr, true);
      }
    }
    seen->MarkModified(ts);
  }
  services.saveDatabaseInfo(ts);
}
