#include "database/storing_context.h"

#include <utility>

#include "core/memory_manager.h"
#include "core/sync_batch.h"
#include "core/thread_struct.h"
#include "database/worker_thread.h"
#include "database/xref_build.h"

StoringContext::StoringContext(ThreadStruct* mainThread) : main(mainThread), batch(OpenSyncBatchOfThisThread()) {
  context = new ThreadStruct(main->gs);
  if (CurrentThreadStruct() == context) SetCurrentThreadStruct(nullptr);
  ThreadStruct* ts = context;
  ts->storingFor = main;
  // Errors go back to the main thread, which registers, reports and records them as
  // its own; raised here they touch nothing the two threads share.
  ts->printErrors = false;
  ts->debugFlags = main->debugFlags;
  ts->debugFlagsParsed = main->debugFlagsParsed;
  ts->subprocessNumber = main->subprocessNumber;
  ts->taskProcessId = main->taskProcessId;
  ts->useSQLDatabase = main->useSQLDatabase;
  // The task: a build or an update (which tables are the main table's, what rows are
  // stored as, what the visit of stored rows builds and on how many threads).
  ts->rebuildingAllRows = main->rebuildingAllRows;
  ts->autoParsingThreads = main->autoParsingThreads;
  ts->skipXrefBuild = main->skipXrefBuild;
  ts->xrefGroupToBuild = main->xrefGroupToBuild;
  ts->databaseFilter.skipIndexBuild = main->databaseFilter.skipIndexBuild;
  ts->databaseFilter.indexFieldToBuild = main->databaseFilter.indexFieldToBuild;
  ts->databaseFilter.storedRowsRequest = main->databaseFilter.storedRowsRequest;
  // Where the task's tables and files are (an update works on copies), and which of
  // them no crash leaves to be read again (their bookkeeping is not synced).
  ts->mainTableName = main->mainTableName;
  ts->databaseInfoPathname = main->databaseInfoPathname;
  ts->databaseInfoPathnameSet = main->databaseInfoPathnameSet;
  ts->databaseInfoScratch = main->databaseInfoScratch;
  ts->itemsDirectory = main->itemsDirectory;
  ts->itemsDirectorySet = main->itemsDirectorySet;
  ts->scratchTableNames = main->scratchTableNames;
}

StoringContext::~StoringContext() { delete context; }

bool StoringContext::Run(const std::function<void(ThreadStruct* context)>& job, CarriedError* error) {
  ThreadStruct* saved = CurrentThreadStruct();
  SetCurrentThreadStruct(context);
  SyncBatchJoin joined(batch);
  CarriedError failure;
  bool ran = RunCarryingError(context, job, &failure, "Internal: the storing thread failed");
  SetCurrentThreadStruct(saved);
  if (!ran && error != nullptr) *error = failure;
  return ran;
}

void StoringContext::HandBack() {
  ThreadStruct* ts = context;
  // The visit's builds: the pass completes or drops them on the main thread. Each
  // group's work table is released by the thread that holds the builds.
  for (const auto& build : ts->xrefGroupBuilds)
    if (build->threadStruct == ts) build->threadStruct = main;
  main->xrefGroupBuilds = std::move(ts->xrefGroupBuilds);
  ts->xrefGroupBuilds.clear();
  main->xrefGroupBuildsPrepared = ts->xrefGroupBuildsPrepared;
  ts->xrefGroupBuildsPrepared = false;
  main->segmentXrefs = ts->segmentXrefs;
  if (ts->databaseFilter.indexBuilders != nullptr) {
    main->databaseFilter.indexBuilders = std::move(ts->databaseFilter.indexBuilders);
    main->databaseFilter.mainTableRowBase = ts->databaseFilter.mainTableRowBase;
  }
}
