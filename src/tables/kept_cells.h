// The loops that turn the integer cells a pass kept for a block of rows (each cell as it
// was stored, a column's cells stride apart) into the non-unique index list of each cell
// and into the cells as they read back. A column's width is a template constant, so the
// loops are tight and unrolled; the same rows take them once per indexed column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/table.h"

// A kept cell as its column reads it, the null of a narrow cell left as all ones
// (negative).
template <uint32_t kWidth>
inline int64_t SignedKeptCell(int64_t cell) {
  if constexpr (kWidth >= 8) {
    return cell;
  } else {
    constexpr int kShift = static_cast<int>(64 - 8 * kWidth);
    return static_cast<int64_t>(static_cast<uint64_t>(cell) << kShift) >> kShift;
  }
}

// The list of each kept cell of one column, for count rows: the column's width is
// fixed through the loop. A narrow cell's null, read as all ones, is negative and so
// goes to list 0 as the table's null does, without being told apart first.
template <uint32_t kWidth>
void ListsOfKeptCells(const int64_t* in, size_t stride, size_t count, int32_t* out) {
#pragma GCC unroll 4
  for (size_t i = 0; i < count; i++)
    out[i] = static_cast<int32_t>(NonUniqueIndexListOf(SignedKeptCell<kWidth>(in[i * stride])));
}

// The same, also giving each cell as it reads back to out (outStride apart), for a
// column that both a list and another reader of the rows take: one read serves both.
template <uint32_t kWidth>
void ListsAndCopyOfKeptCells(const int64_t* in, size_t stride, size_t count, int32_t* lists, int64_t* out,
                             size_t outStride) {
#pragma GCC unroll 4
  for (size_t i = 0; i < count; i++) {
    // The list from the signed cell, and the cell as StoredCellValue reads it back.
    const int64_t value = SignedKeptCell<kWidth>(in[i * stride]);
    lists[i] = static_cast<int32_t>(NonUniqueIndexListOf(value));
    out[i * outStride] = kWidth < 8 && value == -1 ? kTableNullInt : value;
  }
}

// Each kept cell of one column as it reads back, for count rows.
template <uint32_t kWidth>
void CopyOfKeptCells(const int64_t* in, size_t stride, size_t count, int64_t* out, size_t outStride) {
#pragma GCC unroll 4
  for (size_t i = 0; i < count; i++) out[i * outStride] = LocalFileTable::StoredCellValue(in[i * stride], kWidth);
}
