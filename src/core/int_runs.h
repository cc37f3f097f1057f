// The end of a run of equal 32-bit numbers, for the per-row loops over a column's
// values: a column sorted or grouped by its rows often repeats a value for many rows.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The first place at or past `from` (below count) whose number is not value, or count.
// The first place is read alone, since most runs end there; past it four places a step.
// No place at or past count is read.
inline size_t EndOfRun(const int32_t* list, size_t from, size_t count, int32_t value) {
  size_t end = from;
  if (end >= count || list[end] != value) return end;
  end++;
#ifdef __SSE2__
  const __m128i same = _mm_set1_epi32(value);
  while (end + 4 <= count) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list + end));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, same))));
    if (equal != 0xF) return end + static_cast<size_t>(__builtin_ctz(~equal));
    end += 4;
  }
#endif
  while (end < count && list[end] == value) end++;
  return end;
}
