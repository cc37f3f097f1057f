// MultiProfileMergeTable: the read-only table a statement reads in place of its FROM
// table when the current profile is a merge of other profiles (the node
// database.meta.subprofiles, one subnode per profile with profile, hostname and port).
// Each of those profiles' servers runs the statement through its /ssqlquery endpoint
// (web/ssql_query_request.h); this table's rows are their result rows, taken from
// whichever server has one waiting. Only the current row is held, so rows must be read
// in order 0, 1, 2, ... until PrepareRow says there is none; the row count is unknown
// (-1).
//
// Every connection is opened, and every request sent, in the constructor, which also
// reads each reply's status, headers and HEADER frame (the result columns; those of the
// first server become this table's columns). A server on the loopback interface is
// spoken to in plain HTTP, any other over TLS with its certificate and host name
// verified. The request carries the shared secret of the preference
// security.ssql_query_secret. A reply counts only when it ends with its end frame: an
// error frame, a reply cut short, an unreadable or oversized frame, a status other than
// 200, a server silent for longer than the silence limit or a reply that has not ended
// by the overall deadline each raise ERROR_META_QUERY_FAILED naming the profile, host and
// port. The limits are seconds under database.meta: silence_timeout (default 600) and
// total_timeout (default 86400).
//
// Item-number and text columns of the servers arrive as texts: this table gives them as
// varchar columns (GetStringCell), and GetIntCell of such a cell gives a number that is
// the same for the same text (for grouping). NULL cells ("NULL") are NULL. Set cells
// ("{...}") are parsed into a memory-only store, their form checked. Every server must
// describe as many columns as the first, and every row must have that many cells: a text
// cell holding a comma (which the reply does not escape) is an error, never a shifted
// row.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sstring.h"
#include "tables/table.h"

class ThreadStruct;
class PISocket;
class IntegerLists;
class SSQLQuery;

class MultiProfileMergeTable : public Table {
 public:
  // One profile of the merge and the state of its reply.
  struct Subprofile {
    sstring profile;
    sstring hostname;
    int32_t port = 0;
    // Null once the reply has ended.
    PISocket* socket = nullptr;
    // Bytes received and not yet taken as frames.
    std::string pending;
    // Monotonic microseconds of the last data received.
    int64_t lastData = 0;
  };

  // Connects to every subprofile and sends each the statement text (percent-encoded),
  // then reads the replies up to their HEADER frames. Raises as the header says; the
  // connections made so far are closed first.
  MultiProfileMergeTable(ThreadStruct* ts, SSQLQuery* statement, const sstring& statementText);
  ~MultiProfileMergeTable() override;

  // ---- Table operations ----
  bool IsLocalFileTable() override { return false; }
  bool IsJoinTable() override { return false; }
  void SetNumRows(int64_t count) override;
  void Clear(ThreadStruct* ts) override;
  void SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) override;
  int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) override;
  void SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) override;
  double GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  const char* GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) override;
  int64_t SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) override;
  const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) override;
  void AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) override;
  void MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                    uint32_t otherColumn) override;
  IntegerLists* GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) override;
  int64_t GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) override;
  void Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) override;
  void EmptyHook(ThreadStruct* ts) override {}
  int64_t GetNonUniqueIndexGranularity(ThreadStruct* ts, const char* columnName) override { return 0; }
  SSQLRowSelector* GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) override;
  void Verify(ThreadStruct* ts) override {}
  bool PrepareRow(ThreadStruct* ts, int64_t row) override;
  Table* GetBaseTable(ThreadStruct* ts) override { return this; }
  int64_t GetBaseRowNum(ThreadStruct* ts, int64_t row) override { return row; }

  // Makes row the current row, reading it when it is the next one, and checks that the
  // column is among its cells (a row past the end has the last row's cells). Rows must
  // come in order.
  void FetchRow(ThreadStruct* ts, int64_t row, uint32_t column);

  // Every reply has ended.
  bool AtEnd() const { return endFlag; }

  // The request target for one profile and statement: "/ssqlquery?p=...&q=..." with
  // every byte outside the unreserved set percent-encoded.
  static std::string RequestTarget(const sstring& profile, const sstring& statementText);
  // True when the host names the loopback interface (127.0.0.0/8, ::1, localhost).
  static bool IsLoopbackHost(const char* host);

 private:
  // Takes one whole frame from the bytes received: true with the row's text; false when
  // no whole frame is there yet, or (ended set) at the end frame, when the socket is
  // closed. An error frame or a malformed one raises.
  bool TakeFrame(ThreadStruct* ts, Subprofile& s, std::string& text, bool& ended);
  // Receives what is waiting; false when the peer closed.
  bool Receive(ThreadStruct* ts, Subprofile& s);
  // Waits until more bytes of the subprofile's reply are there (raising at the limits).
  void ReceiveMore(ThreadStruct* ts, Subprofile& s);
  // Makes row the current row (FetchRow without the column check).
  void MoveToRow(ThreadStruct* ts, int64_t row);
  void ReadReplyHead(ThreadStruct* ts, Subprofile& s, bool first);
  void SplitCells(const std::string& text);
  // Makes the frame's text the current row; a row of another width than the columns
  // raises.
  void TakeRow(ThreadStruct* ts, const Subprofile& s, const std::string& text);
  void CloseAll();
  [[noreturn]] void RaiseFailure(ThreadStruct* ts, const Subprofile& s, const std::string& reason);
  void CheckLimits(ThreadStruct* ts, Subprofile& s);

  ThreadStruct* owner;
  SSQLQuery* statement;
  std::vector<Subprofile> subprofiles;
  std::vector<std::string> cells;
  int64_t lastRow = -1;
  bool endFlag = false;
  IntegerLists* setStore = nullptr;
  // Numbers standing for texts, for reading text cells as integers.
  std::unordered_map<std::string, int64_t> textNumbers;
  std::vector<std::string> numberedTexts;
  int64_t silenceMicroseconds = 0;
  int64_t deadline = 0;
};
