// The date and hour of a stored date_time text as a key for the answers of the hour and
// weekday rules: what a row store or a parser keeps per key holds for every text that
// shares the key, where these say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The bytes of "dd/Mon/yyyy hh", the date and hour at the front of a stored date_time text.
constexpr size_t kStoredDateHourBytes = 14;

// Whether a date_time text is of the stored shape "dd/Mon/yyyy hh:mm:ss" past its first
// fourteen bytes: twenty bytes, none of the last six a zero byte (the date rules read a
// text with one there the general way). The rest of the shape lies in those fourteen
// bytes, which the key holds: IsPositionReadDateHour checks it once per key.
// Asked on every row: the six bytes are read as one word and tested for a zero byte at
// once, where the byte order allows.
inline bool HasStoredTimeTail(const char* text, size_t length) {
  if (length != 20) return false;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Bytes 12 to 19, shifted so that bytes 14 to 19 are the word's six low bytes. A byte
  // of them is zero exactly when the subtraction borrows into its high bit from a byte
  // that had it clear; a borrow only starts at a zero byte, so none means none.
  uint64_t word;
  memcpy(&word, text + 12, sizeof word);
  word >>= 16;
  constexpr uint64_t kOnes = 0x010101010101ULL, kHighs = 0x808080808080ULL;
  return ((word - kOnes) & ~word & kHighs) == 0;
#else
  return text[14] != 0 && text[15] != 0 && text[16] != 0 && text[17] != 0 && text[18] != 0 && text[19] != 0;
#endif
}

// Whether the date and hour of a date_time text (its first fourteen bytes) are of the
// shape that the hour and weekday rules read by position, with a month they know: then
// their answers for a text of the stored shape follow from those bytes alone.
inline bool IsPositionReadDateHour(const char* v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(digit(v[0]) && digit(v[1]) && v[2] == '/' && v[6] == '/' && digit(v[7]) && digit(v[8]) && digit(v[9]) &&
        digit(v[10]) && v[11] == ' ' && digit(v[12]) && digit(v[13])))
    return false;
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int i = 0; i < 12; i++)
    if (kMonths[3 * i] == v[3] && kMonths[3 * i + 1] == v[4] && kMonths[3 * i + 2] == v[5]) return true;
  return false;
}
