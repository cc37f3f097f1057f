// What a reader of a statement's result keeps of it: the first `rows` rows in the order of
// one integer result column, largest first unless ascending, a NULL (the cell
// 9223372036854775807) ranking as 0, and rows of equal value in the order the result
// gives them. An engine told so may leave out rows that cannot be among them, as long as
// it gives the others in their order; the reader then keeps the same rows.
#pragma once

#include <cstdint>

struct ResultTopRows {
  int64_t rows = -1;  // -1: every row is kept
  uint32_t column = 0;
  bool ascending = false;
};
