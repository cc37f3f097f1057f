// Collected log entries: entries the log reader holds back until they are complete.
// Minimal until log reading is built.
#pragma once

class ThreadStruct;

// Finishes the collected entries older than their lifespan (all of them with
// expireAll): they are filtered and added to the database, or dropped when expired
// entries are discarded and forceAdd is false.
void ExpireCollectedEntries(ThreadStruct* ts, bool expireAll, bool forceAdd);
