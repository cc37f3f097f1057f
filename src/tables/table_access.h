// TableAccess: the few operations of a table that the hash maps and the item-number
// dictionaries call: the row count, an integer cell, and the text of a string offset.
// Table implements them; code here takes a TableAccess so that it does not depend on
// how tables are stored.
#pragma once

#include <cstdint>

class ThreadStruct;

class TableAccess {
 public:
  virtual ~TableAccess() = default;
  // The number of rows.
  virtual int64_t GetNumRows() = 0;
  // The integer in a cell (with setSize, the item count of a set cell).
  virtual int64_t GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) = 0;
  // The text stored at an offset of a varchar column; valid until the next call on the
  // same table.
  virtual const char* GetStringValueFromOffset(ThreadStruct* ts, uint32_t column,
                                               int64_t offset) = 0;
};
