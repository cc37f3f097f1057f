// The date and hour of a stored date_time text as a key for the answers of the hour and
// weekday rules: what a row store or a parser keeps per key holds for every text that
// shares the key, where these say so.
#pragma once

#include <cstddef>

// The bytes of "dd/Mon/yyyy hh", the date and hour at the front of a stored date_time text.
constexpr size_t kStoredDateHourBytes = 14;

// Whether a date_time text is of the stored shape "dd/Mon/yyyy hh:mm:ss" past its first
// fourteen bytes: twenty bytes, none of the last six a zero byte (the date rules read a
// text with one there the general way). The rest of the shape lies in those fourteen
// bytes, which the key holds: IsPositionReadDateHour checks it once per key.
inline bool HasStoredTimeTail(const char* text, size_t length) {
  return length == 20 && text[14] != 0 && text[15] != 0 && text[16] != 0 && text[17] != 0 && text[18] != 0 &&
         text[19] != 0;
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
