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

// The filter expression of a descriptor. The relative terms ("recentdays:", "yesterday",
// "lastmonth") are resolved at the process's current time against the date_time items
// of the current database.
sstring page_descriptor_to_filter_expression(ThreadStruct* ts, const sstring& descriptor);
// The same at a given moment (seconds since 1970), read in the local time zone.
sstring page_descriptor_to_filter_expression_at(ThreadStruct* ts, const sstring& descriptor, int64_t now);

// The longest run of days a "recentdays:" term looks back over.
constexpr int64_t kMaxRecentDays = 36600;

// The state of one report query that the database layer fills. Report generation owns
// the rest of a query's state; here it is the list of join clauses, which the query
// joins in list order.
class ReportQueryInfo {
 public:
  // Appends the clause unless the list already holds the same text.
  void AddJoinClause(const sstring& clause);
  const std::vector<sstring>& GetJoinClauses() const { return joinClauses; }

 private:
  std::vector<sstring> joinClauses;

 public:
  // ---- The kind of query, the table it reads, its extra conditions and work tables ----
  // Bits of flags.
  static constexpr uint64_t allFieldsQuery = 0x4;
  static constexpr uint64_t rawRowsQuery = 0x8;
  static constexpr uint64_t removeDataQuery = 0x10;
  static constexpr uint64_t withinOnlyFilter = 0x20;
  static constexpr uint64_t duplicateFieldColumns = 0x40;
  static constexpr uint64_t sessionQuery = 0x80;
  static constexpr uint64_t breakdownItemSet = 0x200;
  uint64_t flags = 0;
  // The cross-reference group whose table the query reads; -1 for the main table.
  int64_t xrefGroup = -1;
  // Conditions joined by " and ", added to the WHERE text.
  sstring extraWhere;
  // SQL names of the work tables made for the query.
  std::set<sstring> temporaryTables;
  // The number taken last for a numbered work table, plus one.
  int64_t temporaryTableCounter = 0;
  // The number of the next numbered work table ("blitmp_<pid>_<n>" and the like). The
  // numbers come from one counter of the process, so that two queries alive at once
  // never share a table name.
  int64_t TakeTemporaryTableNumber();
  // Appends a condition to extraWhere, after " and " when it holds one already.
  void AddExtraWhere(const sstring& condition);
};
