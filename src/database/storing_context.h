// A context in which a load's rows are stored on a thread other than the one that reads
// and merges them: a second ThreadStruct on the same globals (the same database object,
// profile and connection), carrying what the store path reads of the loading thread's
// task, and handing back what the store path leaves for the pass after the load.
//
// What each side may touch while the storing thread works (the main thread does not
// wait for it between rows):
//  - the loader, its table, the stored-row visit and its builds (the index stores, the
//    cross-reference groups and their work tables, the worker threads of both): the
//    storing thread's alone, from the loader's first row to its end; the main thread
//    takes them only after the storing thread is done (HandBack);
//  - the row-count cache: the main thread's (its database information); the storing
//    context counts from the tables and leaves its clears with the connection, under its
//    lock, until the main thread next counts or clears (SQLConnection::GetNumRows);
//  - the sync batch: the main thread's, joined by the storing thread while it runs
//    (SyncBatchJoin; under the batch's lock);
//  - the memory manager: process-wide, under its own lock, as for every thread;
//  - errors: the storing context's own (it prints none); what it raises is carried to
//    the main thread (CarriedError) and raised there;
//  - the load order, the dictionaries, the database information and the progress meter:
//    the main thread's alone (rows reach the storing thread with their load order and
//    item numbers already given).
// The audit behind this list is in the storing stage's notes; every field the context
// copies is one the store path reads.
#pragma once

#include <functional>

#include "core/carried_error.h"

class ThreadStruct;
struct SyncBatch;

class StoringContext {
 public:
  // Made on the main thread, which goes on using main; main outlives the context.
  explicit StoringContext(ThreadStruct* main);
  ~StoringContext();
  StoringContext(const StoringContext&) = delete;
  StoringContext& operator=(const StoringContext&) = delete;

  ThreadStruct* Context() const { return context; }

  // On the storing thread: runs job in the context (made current for the thread, the
  // main thread's sync batch joined); false, with the error it raised, when it raised
  // one. The error is carried as raised, for the main thread to raise as its own.
  bool Run(const std::function<void(ThreadStruct* context)>& job, CarriedError* error);

  // On the main thread, once the storing thread is done with the load: what the store
  // path left for the pass (the stored-row visit's builds, the row base they were
  // opened for) moves to main, and the row counts the store path changed are cleared
  // in main's cache.
  void HandBack();

 private:
  ThreadStruct* main;
  ThreadStruct* context;
  SyncBatch* batch;
};
