// Report page descriptors: the short filter texts that the web interface builds when a
// user clicks through a report ("singlefilter:page:/a/", "daterange:...-...",
// "recentdays:7", ...), turned into filter expressions of the Tarvic filter syntax
// before the report compiles its filter. Texts that are not descriptors pass unchanged.
//
// Descriptor texts come from requests: every value and pattern enters the expression
// as an escaped string literal, and a field must be a database field, so a descriptor
// can name items but never add filter code.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The filter expression of a descriptor. The relative terms ("recentdays:", "yesterday",
// "lastmonth") are resolved at the process's current time against the date_time items
// of the current database.
sstring page_descriptor_to_filter_expression(ThreadStruct* ts, const sstring& descriptor);
// The same at a given moment (seconds since 1970), read in the local time zone.
sstring page_descriptor_to_filter_expression_at(ThreadStruct* ts, const sstring& descriptor, int64_t now);

// The longest run of days a "recentdays:" term looks back over.
constexpr int64_t kMaxRecentDays = 36600;

// The state of one SQL report query, kept for the length of the query by the function
// that runs it and destroyed when the result has been copied out (also when an error
// unwinds through that function): the kind of query, the table it reads, the join texts
// and extra conditions that the filter compiler and the column clauses add, and the
// temporary SQL tables made for it, which the destructor drops unless a node
// internal.DONT_DROP_TEMPORARY_TABLES exists. Never shared between threads.
class ReportQueryInfo {
 public:
  // Kinds of query (bits of flags).
  static constexpr uint64_t allFieldsQuery = 0x4;
  static constexpr uint64_t rawRowsQuery = 0x8;
  static constexpr uint64_t removeDataQuery = 0x10;
  static constexpr uint64_t withinOnlyFilter = 0x20;
  static constexpr uint64_t duplicateFieldColumns = 0x40;
  static constexpr uint64_t sessionQuery = 0x80;
  static constexpr uint64_t breakdownItemSet = 0x200;

  // One table of an "x within (y matches z)" condition: the node it answers, its SQL
  // name and the alias its join gives it.
  struct WithinMatchesTable {
    ConfigNode* node = nullptr;
    sstring table;
    sstring alias;
  };

  // ts: the thread that runs the query (null only for an object that never makes
  // tables); fieldReferenced gets one byte per database field known at this moment.
  explicit ReportQueryInfo(ThreadStruct* ts = nullptr);
  // Drops the temporary tables; errors of the drops are swallowed, so that an error
  // already on its way is the one reported.
  ~ReportQueryInfo();
  ReportQueryInfo(const ReportQueryInfo&) = delete;
  ReportQueryInfo& operator=(const ReportQueryInfo&) = delete;

  // Appends the clause unless the list already holds the same text.
  void AddJoinClause(const sstring& clause);
  const std::vector<sstring>& GetJoinClauses() const { return joinClauses; }
  // Appends a condition to extraWhere, after " and " when it is not empty.
  void AddExtraWhere(const sstring& condition);
  // Records a table to drop when the query ends (each name once).
  void AddTemporaryTable(const sstring& table);
  // The number of the next numbered temporary table ("filtertmp_", "dategetmp_",
  // "blitmp_", "wmtmp"). Numbers come from one counter of the process, so that two
  // queries alive at the same time never name the same table; temporaryTableCounter
  // follows the last number taken.
  int64_t TakeTemporaryTableNumber();
  // Marks a field as used by the query (numbers outside the array are ignored).
  void MarkFieldReferenced(int64_t databaseFieldNum);
  bool IsFieldReferenced(int64_t databaseFieldNum) const;
  void ClearFieldReferenced();
  bool HasFlag(uint64_t flag) const { return (flags & flag) != 0; }

  ThreadStruct* owner = nullptr;
  uint64_t flags = 0;
  int64_t temporaryTableCounter = 0;
  int64_t xrefGroup = -1;
  sstring extraWhere;
  std::vector<sstring> joinClauses;
  std::set<sstring> temporaryTables;
  std::vector<ConfigNode*> expressionNodes;
  std::vector<uint8_t> fieldReferenced;
  uint8_t insideNot = 0;
  int64_t startingRow = 0;
  int64_t endingRow = 0;
  std::vector<WithinMatchesTable> withinMatchesTables;
  // Header columns whose rows are every leaf item of a hierarchical table: read from
  // that table directly, leaves told by the field's subitem table (no drill-down
  // tables), by their position.
  std::set<int64_t> leafColumns;
};
