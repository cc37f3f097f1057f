// Collected log entries: events that a log spreads over several lines, gathered field by
// field by the log filters in entries kept under a key, and finished when the filters
// accept them or when they have waited longer than the format's lifespan (in log
// lines). The entries live in one map per globals object (collectedLogEntriesMap),
// ordered by key; keys are compared in lower case. The log-reading loop loads the map
// before reading, expires entries while reading and saves what is left afterwards
// (saved_collected_entries.cfg in the profile's main database directory), so that an
// event that spans two updates of a database is completed in the second one.
//
// The map belongs to the thread that reads the log and is used without a lock; an
// entry taken out of it belongs to the thread that took it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ThreadStruct;
class LogEntry;

// The map of one globals object. Entries still held when it goes are freed with it.
class CollectedLogEntries {
 public:
  CollectedLogEntries() = default;
  ~CollectedLogEntries();
  CollectedLogEntries(const CollectedLogEntries&) = delete;
  CollectedLogEntries& operator=(const CollectedLogEntries&) = delete;

  std::map<std::string, LogEntry*> entries;
};

// Sets log field n of the entry under key, making the entry when there is none. A
// number that is no log field raises ERROR_INTERNAL_MISC; a parsing server or thread
// (ts->parsingServer set) collects nothing and raises
// ERROR_COLLECTED_ENTRIES_IN_PARSING_SERVER.
void SetCollectedField(ThreadStruct* ts, const char* key, int64_t n, const char* value);
// The entry under key, or null. With take, the entry leaves the map to be accepted.
LogEntry* FindCollectedEntry(ThreadStruct* ts, const char* key, bool take);
// Moves the entry under oldKey to newKey; an entry that newKey held goes back to the
// pool. Nothing when the keys are equal (in lower case) or oldKey holds nothing.
void RekeyCollectedEntry(ThreadStruct* ts, const char* oldKey, const char* newKey);
// A new global date was learned: every collected entry reads its date, its date_time
// value and the fields derived from them again.
void ClearCollectedEntriesDateFlags(ThreadStruct* ts);
// Finishes the entries older than the lifespan (all of them with expireAll): each is
// filtered and accepted (or handed to the IP-number look-up), or dropped when the
// format discards expired entries and forceAdd is false.
void ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd);
// Writes the map, in key order, to saved_collected_entries.cfg (also when it is empty).
void SaveCollectedEntries(ThreadStruct* ts);
// Reads saved_collected_entries.cfg, when there is one, back into the map.
void LoadSavedCollectedEntries(ThreadStruct* ts);

// The node name under which a key is saved, and the key of a saved node name. Every
// byte of the key other than a-z and 0-9 is written as "_" and two hexadecimal digits,
// so that no key (whatever the log wrote into it) can become anything in the saved
// file but the one name; the empty key is "__empty__".
std::string CollectedEntryKeyToNodeName(const std::string& key);
std::string NodeNameToCollectedEntryKey(const std::string& name);
