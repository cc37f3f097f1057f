#include "core/random_value_table.h"

namespace {

// splitmix64 from a fixed seed; the upper 32 bits of each output.
constexpr RandomValueTableType MakeRandomValueTable() {
  RandomValueTableType table{};
  uint64_t state = 0x51A7E5EEDULL;
  for (size_t i = 0; i < kRandomValueTableSize; i++) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    table.values[i] = z >> 32;
  }
  return table;
}

}  // namespace

constexpr RandomValueTableType RandomValueTable = MakeRandomValueTable();
