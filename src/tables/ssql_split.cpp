// Splitting an aggregating statement over subprocesses. The splitting process starts N
// copies of the program, each computing the statement (without LIMIT) over one slice of
// the FROM table's rows into a partial table of its own; it concatenates the partial
// tables as their done files appear and aggregates once more over the concatenation.
// Processes meet only through the profile's tables and small IPC files.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/spawn_process.h"
#include "core/thread_struct.h"
#include "platform/machine.h"
#include "tables/itemnums.h"
#include "tables/local_file_table.h"
#include "tables/named_work_tables.h"
#include "tables/ssql_condition.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"
#include "tables/table.h"
#include "tables/table_factory.h"
#include "tables/table_sort.h"
#include "tables/table_support.h"
#include "tables/table_write_lock.h"

namespace {

const int kSplitDebugCategory = 23;  // "Q"
const int kMergeDebugCategory = 22;  // "q"
const int64_t kTwoGiB = 2147483648LL;
// What a split costs and saves, measured on the split benchmark (Release build): one
// process groups and sums a row in about this many nanoseconds (370-470); a subprocess
// takes about this long to start, open the profile and its table, and have its partial
// table merged. The split is chosen only when it is expected to take at most kSplitGain
// of the one-process time, so an estimate somewhat off does not make the statement
// slower: with every processor idle it starts to pay at about 2 M rows.
const double kRowNanoseconds = 400;
const double kSubprocessStartMilliseconds = 250;
const double kSplitGain = 0.7;
// The subprocesses start side by side, but are spawned, and their partial tables merged,
// one after another: each adds this share of a start-up.
const double kStartShareOfEachSubprocess = 0.1;
// A subprocess whose task lock has not been seen after this much waiting never started.
const int64_t kStartTimeoutMilliseconds = 120000;
// The poll sleep grows by 1 ms per subprocess visited; past this it stays, so a long
// split does not notice finished subprocesses ever more slowly.
const uint64_t kMaximumPollSleepMilliseconds = 10;

sstring ProfileValue(ThreadStruct* ts, const char* key, bool& present) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* node = profile != nullptr ? profile->GetSubnode(ts, key, false, false, false, true) : nullptr;
  present = node != nullptr;
  return present ? sstring(node->GetStringValue(ts)) : sstring();
}

// One started subprocess, in start order.
struct Subprocess {
  int64_t pid = -1;
  sstring doneFile;
  sstring partialTable;
  bool merged = false;
  bool lockSeen = false;
};

// Runs a statement in this process and gives back what it returns (null for most).
Table* RunUnsplit(ThreadStruct* ts, const sstring& text) {
  SSQLQuery query(ts, text.text);
  return query.Execute(ts, false);
}

// A work table goes with the lock file its writer may have left (a subprocess ended by
// a signal cannot remove its own).
void DropQuietly(ThreadStruct* ts, const sstring& name) {
  RunQuietly(ts, [&] {
    Table::DropTable(ts, name, false);
    RemoveUnheldTableLock(ts, name);
  });
}

// A name not yet among used: base, or base + "_" + a number.
sstring UniqueNameSsqlSplit(std::set<std::string>& used, const sstring& base) {
  sstring name = base;
  for (int64_t k = 2; used.count(std::string(name.text)) != 0; k++) name = base + "_" + DecimalText(k);
  used.insert(std::string(name.text));
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Copying a parsed statement

SSQLQuery::SSQLQuery(const SSQLQuery& other)
    : threadStruct(other.threadStruct),
      queryType(other.queryType),
      useArgument(other.useArgument),
      createTableName(other.createTableName),
      createColumns(other.createColumns),
      isTemporaryTable(other.isTemporaryTable),
      dropTableName(other.dropTableName),
      showTablesPattern(other.showTablesPattern),
      insertTableName(other.insertTableName),
      fromTableName(other.fromTableName),
      fromTableAlias(other.fromTableAlias),
      isCountStar(other.isCountStar),
      isSelectStar(other.isSelectStar),
      hasAggregation(other.hasAggregation),
      selectColumns(other.selectColumns),
      hasGroupBy(other.hasGroupBy),
      groupByFields(other.groupByFields),
      orderByColumns(other.orderByColumns),
      indexTableName(other.indexTableName),
      indexName(other.indexName),
      indexFieldName(other.indexFieldName),
      isUniqueIndex(other.isUniqueIndex),
      hasLimit(other.hasLimit),
      limitStart(other.limitStart),
      limitEnd(other.limitEnd) {
  try {
    if (other.whereCondition != nullptr) whereCondition = other.whereCondition->Copy();
    for (const SSQLJoin* join : other.joins) {
      SSQLJoin* copy = new SSQLJoin;
      joins.push_back(copy);
      copy->joinType = join->joinType;
      copy->tableName = join->tableName;
      copy->tableAlias = join->tableAlias;
      copy->leftField = join->leftField;
      copy->rightField = join->rightField;
      if (join->extraCondition != nullptr) copy->extraCondition = join->extraCondition->Copy();
    }
  } catch (...) {
    FreeParsedParts();
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// How many subprocesses

int64_t SplitThreadsFor(const sstring& method, int64_t configured, int64_t processors, int64_t memoryBytes) {
  if (method.IsEmpty() || method == "none") return 0;
  if (method != "auto") return configured < 0 ? 0 : configured;
  if (memoryBytes < kTwoGiB) return 0;
  if (processors * kTwoGiB <= memoryBytes) return processors;
  int64_t byMemory = memoryBytes / kTwoGiB;
  return byMemory == 1 ? 0 : byMemory;
}

int64_t NumberOfSplitThreads(ThreadStruct* ts) {
  bool present = false;
  sstring method = ProfileValue(ts, "database.tuning.split_queries.method", present);
  if (!present) return 0;
  int64_t configured = 0;
  if (method != "auto" && method != "none")
    configured = config_get_int(ts, ts->gs->currentProfile, "database.tuning.split_queries.number_of_threads");
  return SplitThreadsFor(method, configured, platform::ProcessorCount(), platform::TotalPhysicalMemory());
}

int64_t SplitProcessesThatPay(int64_t threads, int64_t rows, int64_t idleProcessors, double rowNanoseconds,
                              double startMilliseconds) {
  double alone = static_cast<double>(rows) * rowNanoseconds / 1e6;
  int64_t most = std::min(threads, idleProcessors);
  int64_t best = 0;
  double bestMilliseconds = alone * kSplitGain;
  for (int64_t k = 2; k <= most; k++) {
    double split =
        startMilliseconds * (1 + kStartShareOfEachSubprocess * static_cast<double>(k)) + alone / static_cast<double>(k);
    if (split < bestMilliseconds) {
      best = k;
      bestMilliseconds = split;
    }
  }
  return best;
}

sstring SubqueryDoneFilename(ThreadStruct* ts, int64_t i) {
  (void)ts;
  return "SubqueryDone_" + DecimalText(CurrentProcessId()) + "_" + DecimalText(i);
}

bool IsPlainIPCFileName(const sstring& name) {
  if (name.IsEmpty() || name == "." || name == "..") return false;
  return std::string(name.text).find('/') == std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Deciding and starting

bool SSQLQuery::TryMultiprocessorExecute(ThreadStruct* ts, Table*& out) {
  out = nullptr;
  if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
    *d << "SSQLQuery::TryMultiprocessorExecute(); query='" << queryText.text << "'\n";
  int64_t threads = NumberOfSplitThreads(ts);
  if (threads == 0) {
    if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
      *d << "Not attempting to split query, because NumberOfSplitThreads() is " << threads << "\n";
    return false;
  }
  // No subprocess can read a table this run holds in memory.
  if (ReadsNamedWorkTable(ts)) return false;
  if (ExecuteSplit(ts, out)) return true;
  if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
    *d << "The query ('" << queryText.text
       << "') does not match any known multiprocessor split pattern; using one processor\n";
  return false;
}

int64_t SSQLQuery::SpawnSubquery(ThreadStruct* ts, const sstring& subquery, int64_t i, int64_t threads) {
  ConfigNode* profile = ts->gs->currentProfile;
  std::vector<sstring> arguments = {sstring("noncgi"), sstring("-p"), sstring(profile->GetName()), sstring("-a"),
                                    sstring("esq")};
  // The subprocess is told the number of processes chosen here, and so takes its slice
  // of the same count.
  arguments.push_back(sstring("database.tuning.split_queries.method"));
  arguments.push_back(sstring("threads"));
  arguments.push_back(sstring("database.tuning.split_queries.number_of_threads"));
  arguments.push_back(DecimalText(threads));
  arguments.push_back(sstring("-sq"));
  arguments.push_back(subquery);
  arguments.push_back(sstring("internal.subprocess"));
  arguments.push_back(DecimalText(i));
  arguments.push_back(sstring("volatile.subquery_done_filename"));
  arguments.push_back(SubqueryDoneFilename(ts, i));
  for (const sstring& a : VedIvuzidarInfoArguments()) arguments.push_back(a);
  uint32_t pid = SpawnProcess(ts, "/proc/self/exe", arguments, false, false);
  return pid == 0 ? -1 : static_cast<int64_t>(pid);
}

// ---------------------------------------------------------------------------------------
// Splitting

bool SSQLQuery::ExecuteSplit(ThreadStruct* ts, Table*& out) {
  out = nullptr;
  // 1. Only aggregating SELECTs qualify. AVG does not: an average of partial averages
  // is not the average.
  if (queryType != SSQL_SELECT && queryType != SSQL_CREATE_TABLE_SELECT) return false;
  if (isCountStar || isSelectStar) return false;
  // A multi-profile database is answered by the other profiles' servers.
  if (IsMultiProfileDatabase(ts)) return false;
  // A constant in the select list has no column to carry it through the partial tables.
  bool aggregated = false;
  for (const SSQLSelectColumn& c : selectColumns) {
    if (c.aggregation == SSQL_AGGREGATION_AVG) return false;
    if (c.aggregation != SSQL_AGGREGATION_NONE) aggregated = true;
    char first = c.fieldName.IsEmpty() ? 0 : c.fieldName.text[0];
    if ((first >= '0' && first <= '9') || first == '-' || first == '\'') return false;
  }
  if (!aggregated) return false;
  int64_t threads = NumberOfSplitThreads(ts);
  if (threads <= 0) return false;

  // 2. The estimate of the rows the WHERE condition selects. Building the selector here
  // also catches up the indexes it uses, before any subprocess reads them.
  Table* joined = GetJoinedTable(ts);
  if (joined == nullptr) return false;
  int64_t estimate = 0;
  try {
    if (whereCondition == nullptr || whereCondition->type == SSQL_CONDITION_TRUE) {
      estimate = joined->GetNumRows();
    } else {
      std::unique_ptr<SSQLCondition> condition(whereCondition->Copy());
      CompileCondition(ts, condition.get(), joined);
      std::unique_ptr<SSQLRowSelector> selector(condition->CreateRowSelector(ts, joined));
      estimate = selector->EstimateNumRows(ts);
    }
  } catch (...) {
    RunQuietly(ts, [&] { release_table(ts, joined); });
    throw;
  }
  release_table(ts, joined);
  // A fixed row count from which to split, when one is given, stands for the estimate
  // of what pays (tests split small tables so).
  int64_t minimumRows = VolatileIntegerSwitch(ts, "split_queries_minimum_rows", -1);
  if (minimumRows >= 0) {
    if (estimate < minimumRows) return false;
  } else {
    int64_t idle = platform::IdleProcessorCount();
    int64_t paying = SplitProcessesThatPay(threads, estimate, idle, kRowNanoseconds, kSubprocessStartMilliseconds);
    if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
      *d << "About " << estimate << " rows, " << idle << " idle processors: " << paying
         << " processes pay of at most " << threads << "\n";
    if (paying == 0) return false;
    threads = paying;
  }

  // 3.
  if (SSQLVolatileSwitch(ts, "never_split_queries")) return false;

  int64_t pid = CurrentProcessId();
  sstring concatenation = "subquery_table_" + DecimalText(pid);
  sstring oneProcessName = "oneprocresult" + DecimalText(pid);
  sstring comparisonName = "comparison_mp_table_" + DecimalText(pid);
  bool validate = SSQLVolatileSwitch(ts, "validate_mp_vs_1p");

  // Names of the select columns in the partial tables: each column's AS name, else its
  // field name, made unique (SUM(bytes) and MAX(bytes) would both be "bytes").
  std::set<std::string> used;
  std::vector<sstring> partialNames;
  for (const SSQLSelectColumn& c : selectColumns) partialNames.push_back(UniqueNameSsqlSplit(used, c.alias.IsEmpty() ? c.fieldName : c.alias));
  // GROUP BY entries: the partial column each one names. A grouping column outside the
  // select list rides in the partial tables as an extra column.
  std::vector<sstring> groupPartialNames;
  std::vector<SSQLSelectColumn> extraColumns;
  for (const sstring& spec : groupByFields) {
    SSQLSelectColumn group;
    ParseFieldDescription(spec, group);
    int64_t found = SelectColumnOfGroupEntry(group);
    if (found >= 0) {
      groupPartialNames.push_back(partialNames[static_cast<size_t>(found)]);
    } else {
      group.alias = UniqueNameSsqlSplit(used, group.fieldName);
      group.aggregation = SSQL_AGGREGATION_NONE;
      groupPartialNames.push_back(group.alias);
      extraColumns.push_back(group);
    }
  }

  std::vector<Subprocess> subprocesses;
  Table* oneProcessResult = nullptr;
  Table* result = nullptr;
  bool anyMerged = false;

  // Work tables go on every way out; subprocesses still running are ended.
  auto cleanUp = [&](bool failed) {
    if (failed) {
      for (const Subprocess& s : subprocesses)
        if (s.pid > 0 && !s.merged) kill(static_cast<pid_t>(s.pid), SIGTERM);
    }
    // The subprocesses end right after their done files (or the signal): collect them,
    // so none stays a zombie, waiting a bounded time for the last ones.
    for (int attempt = 0; attempt < 250; attempt++) {
      ReapFinishedChildren();
      bool anyLeft = false;
      for (const Subprocess& s : subprocesses)
        if (s.pid > 0 && kill(static_cast<pid_t>(s.pid), 0) == 0) anyLeft = true;
      if (!anyLeft) break;
      SleepMilliseconds(20);
    }
    for (const Subprocess& s : subprocesses) {
      RunQuietly(ts, [&] { DeleteIPCFile(ts, s.doneFile); });
      DropQuietly(ts, s.partialTable);
    }
    if (anyMerged) DropQuietly(ts, concatenation);
    if (oneProcessResult != nullptr) RunQuietly(ts, [&] { release_table(ts, oneProcessResult); });
    oneProcessResult = nullptr;
    if (validate) {
      DropQuietly(ts, oneProcessName);
      DropQuietly(ts, comparisonName);
    }
  };

  try {
    // 4. The one-process result to compare with.
    if (validate) {
      SSQLQuery copy(*this);
      if (queryType == SSQL_SELECT) {
        oneProcessResult = copy.Execute(ts, false);
      } else {
        copy.createTableName = oneProcessName;
        release_table(ts, copy.Execute(ts, false));
        oneProcessResult = NewLocalFileTableFromSstring(ts, nullptr, oneProcessName, false, false, nullptr, false, 0);
      }
    }

    // 5. Start the subprocesses. They read the dictionaries from their files.
    Itemnums::WriteOutAllDeferred(ts);
    for (int64_t i = 1; i <= threads; i++) {
      SSQLQuery sub(*this);
      sub.queryType = SSQL_CREATE_TABLE_SELECT;
      sub.createTableName = "subquery_table_" + DecimalText(pid) + "_" + DecimalText(i);
      sub.isTemporaryTable = false;
      for (size_t c = 0; c < sub.selectColumns.size(); c++) sub.selectColumns[c].alias = partialNames[c];
      for (const SSQLSelectColumn& extra : extraColumns) sub.selectColumns.push_back(extra);
      // The partial rows are re-sorted by the final merge.
      sub.orderByColumns.clear();
      sub.hasLimit = false;
      sstring text = sub.RebuildQueryString(ts);
      Subprocess s;
      s.doneFile = SubqueryDoneFilename(ts, i);
      s.partialTable = sub.createTableName;
      DeleteIPCFile(ts, s.doneFile);
      subprocesses.push_back(s);
      int64_t child = SpawnSubquery(ts, text, i, threads);
      if (child == -1) RAISE_MESSAGE_TEXT(ts, sstring("Error spawning process for multi-threaded SSQL query split"));
      subprocesses.back().pid = child;
    }

    // 6. Wait for the done files and concatenate.
    uint64_t sleepLength = 1;
    int64_t waited = 0;
    size_t mergedCount = 0;
    auto subprocessError = [&](const Subprocess& s) -> bool {
      sstring errorFile = sstring(TaskIdPrefix(ts, s.pid)) + "ErrorMessage";
      if (!IPCFileExistsNamed(ts, errorFile)) return false;
      RAISE_MESSAGE_TEXT(ts, "Internal: Subprocess encountered an error while running split SSQL query: " +
                                 EscapeForMessage(ReadIPCFile(ts, errorFile)));
    };
    while (mergedCount < subprocesses.size()) {
      for (size_t i = 0; i < subprocesses.size(); i++) {
        Subprocess& s = subprocesses[i];
        if (!s.merged) {
          if (IPCFileExistsNamed(ts, s.doneFile)) {
            sstring statement = sstring(anyMerged ? "INSERT INTO" : "CREATE TABLE") + " " + concatenation +
                                " SELECT * FROM " + s.partialTable;
            if (std::ostream* d = ts->DebugLine(kMergeDebugCategory))
              *d << "Concatenating thread output to table with query: " << statement.text << "\n";
            // A CREATE TABLE replaces a concatenation an earlier split left.
            release_table(ts, RunUnsplit(ts, statement));
            anyMerged = true;
            s.merged = true;
            mergedCount++;
            DeleteIPCFile(ts, s.doneFile);
            DropQuietly(ts, s.partialTable);
          } else {
            sstring lock = sstring(TaskIdPrefix(ts, s.pid)) + "Lock";
            bool locked = IsIPCFileLocked(ts, lock);
            if (!s.lockSeen && locked) {
              if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
                *d << "Found lock for subprocess " << i << " (timeWaitedSoFar=" << waited << ")\n";
              s.lockSeen = true;
            }
            if (s.lockSeen && !locked && !IPCFileExistsNamed(ts, s.doneFile) && !IsIPCFileLocked(ts, lock)) {
              int64_t grace = 0;
              uint64_t step = 1;
              for (;;) {
                // It may have finished between the probes; one that wrote its error has
                // ended for good.
                if (IPCFileExistsNamed(ts, s.doneFile)) break;
                subprocessError(s);
                if (grace >= 10000)
                  RAISE_MESSAGE_TEXT(ts, "Lock disappeared on " + lock + ", but " + s.doneFile +
                                             " still does not exist; subquery process must have crashed!");
                if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
                  *d << "IPC File Locked: " << lock.text << ": 0\n";
                SleepMilliseconds(step);
                locked = IsIPCFileLocked(ts, lock);
                step++;
                grace += static_cast<int64_t>(step);
                if (locked) break;
              }
              if (locked)
                if (std::ostream* d = ts->DebugLine(kSplitDebugCategory))
                  *d << "Oddly, " << lock.text
                     << " was not locked, and we were about to throw an error, but now it's locked again, so "
                        "everything's copacetic; continuing...\n";
            }
            if (waited > kStartTimeoutMilliseconds && !s.lockSeen && !IPCFileExistsNamed(ts, s.doneFile)) {
              subprocessError(s);
              RAISE_MESSAGE_TEXT(
                  ts, "Timed out on split SSQL query, while waiting for subquery " + DecimalText(i) + " to start");
            }
          }
        }
        if (mergedCount == subprocesses.size()) break;
        uint64_t pause = std::min(sleepLength, kMaximumPollSleepMilliseconds);
        SleepMilliseconds(pause);
        waited += static_cast<int64_t>(pause);
        sleepLength++;
      }
    }
    if (std::ostream* d = ts->DebugLine(kSplitDebugCategory)) *d << "ALL SUBQUERIES HAVE COMPLETED\n";

    // 8. The final merge over the concatenation.
    SSQLQuery merge(*this);
    std::vector<sstring> resultNames;
    merge.fromTableName = concatenation;
    delete merge.whereCondition;
    merge.whereCondition = new SSQLCondition;
    merge.whereCondition->type = SSQL_CONDITION_TRUE;
    for (SSQLJoin* join : merge.joins) delete join;
    merge.joins.clear();
    for (size_t c = 0; c < merge.selectColumns.size(); c++) {
      SSQLSelectColumn& column = merge.selectColumns[c];
      // The name the result column has in one process: its AS name, else the operator
      // and the field ("COUNT(bytes)"), else the field.
      if (!column.alias.IsEmpty())
        resultNames.push_back(column.alias);
      else if (column.aggregation != SSQL_AGGREGATION_NONE)
        resultNames.push_back(sstring(AggregationOperatorToString(ts, column.aggregation)) + "(" + column.fieldName + ")");
      else
        resultNames.push_back(column.fieldName);
      column.fieldName = partialNames[c];
      column.tableName = fromTableAlias;
      // Partial counts add up; counted again they would count partial rows.
      if (column.aggregation == SSQL_AGGREGATION_COUNT) column.aggregation = SSQL_AGGREGATION_SUM;
    }
    for (size_t g = 0; g < merge.groupByFields.size(); g++)
      merge.groupByFields[g] = fromTableAlias.IsEmpty() ? groupPartialNames[g] : fromTableAlias + "." + groupPartialNames[g];
    sstring mergeText = merge.CanonicalText(ts);
    if (std::ostream* d = ts->DebugLine(kMergeDebugCategory)) *d << "Executing final merge query: " << mergeText.text << "\n";
    result = merge.Execute(ts, false);
    // The columns get the names they would have had in one process (the merge names them
    // after the partial columns, and a count after its SUM).
    if (queryType == SSQL_CREATE_TABLE_SELECT && createColumns.empty()) {
      LocalFileTable* created =
          NewLocalFileTableFromSstring(ts, nullptr, createTableName, false, false, nullptr, false, 0);
      try {
        for (size_t c = 0; c < resultNames.size() && static_cast<int64_t>(c) < created->headerNode->NumNodes(ts); c++)
          SetTableTextNode(ts, created->headerNode->SubnodeAt(static_cast<int64_t>(c)), "table_field_name",
                           resultNames[c].text);
        created->WriteHeader(ts);
      } catch (...) {
        RunQuietly(ts, [&] { release_table(ts, created); });
        throw;
      }
      release_table(ts, created);
    } else if (result != nullptr && result->headerNode != nullptr) {
      for (size_t c = 0; c < resultNames.size() && static_cast<int64_t>(c) < result->headerNode->NumNodes(ts); c++)
        SetTableTextNode(ts, result->headerNode->SubnodeAt(static_cast<int64_t>(c)), "table_field_name",
                         resultNames[c].text);
    }

    // 9. Compare with the one-process result.
    if (validate) {
      if (queryType == SSQL_SELECT) {
        // The same final merge again, into a table the comparison may sort.
        SSQLQuery copy(merge);
        copy.queryType = SSQL_CREATE_TABLE_SELECT;
        copy.createTableName = comparisonName;
        copy.isTemporaryTable = false;
        release_table(ts, copy.Execute(ts, false));
      } else {
        release_table(ts, RunUnsplit(ts, "create table " + comparisonName + " select * from " + createTableName));
      }
      Table* comparison = NewLocalFileTableFromSstring(ts, nullptr, comparisonName, false, false, nullptr, false, 0);
      bool same = false;
      try {
        for (Table* t : {comparison, oneProcessResult}) {
          std::vector<SortColumn> keys;
          for (int32_t i = 0; i < t->numColumns; i++) {
            SortColumn key;
            key.column = static_cast<uint32_t>(i);
            int32_t type = t->GetColumnType(key.column);
            key.kind = type == TABLE_COLUMN_FLOAT     ? SORT_COMPARISON_FLOAT
                       : type == TABLE_COLUMN_VARCHAR ? SORT_COMPARISON_ALPHABETICAL
                                                      : SORT_COMPARISON_INTEGER;
            key.ascending = false;
            keys.push_back(key);
          }
          t->Sort(ts, keys);
        }
        same = comparison->HasSameContents(ts, oneProcessResult);
      } catch (...) {
        RunQuietly(ts, [&] { release_table(ts, comparison); });
        throw;
      }
      release_table(ts, comparison);
      if (!same) RAISE_MESSAGE_TEXT(ts, sstring("MP query result does not match 1P query result"));
      if (queryType == SSQL_CREATE_TABLE_SELECT)
        result = NewLocalFileTableFromSstring(ts, nullptr, createTableName, false, false, nullptr, false, 0);
    }
  } catch (...) {
    if (result != nullptr) RunQuietly(ts, [&] { release_table(ts, result); });
    cleanUp(true);
    throw;
  }
  cleanUp(false);
  out = result;
  return true;
}
