// The clock of a date_time text ("hh:mm:ss", the last eight characters of
// "dd/Mon/yyyy hh:mm:ss") checked as one 64-bit word: the readers that keep the day of the
// line before read only this part of each new second, on every log line.
#pragma once

#include <cstdint>
#include <cstring>

// Whether the eight characters at clock are hh:mm:ss of a real time: digits and colons in
// their places, hours 00-23, minutes 00-59, seconds 00-60 (a leap second is one). Reads
// exactly eight bytes.
inline bool IsRealClockText(const char* clock) {
  uint64_t word;
  memcpy(&word, clock, 8);
  // The characters less those of "00:00:00" (byte i holds character i): a digit gives
  // 0 to 9 and no other byte does; a colon gives 0.
  const uint64_t v = word ^ 0x30303A30303A3030ULL;
  // Every byte at most 9 (adding 0x76 sets a byte's top bit from 10 on; a byte whose top
  // bit is already set fails by itself, so carries between bytes change nothing), and
  // the colons' bytes 0.
  if ((((v + 0x7676767676767676ULL) | v) & 0x8080808080808080ULL) != 0) return false;
  if ((v & 0x0000FF0000FF0000ULL) != 0) return false;
  const unsigned hour = static_cast<unsigned>(v & 0xFF) * 10 + static_cast<unsigned>((v >> 8) & 0xFF);
  const unsigned minuteTens = static_cast<unsigned>((v >> 24) & 0xFF);
  const unsigned second = static_cast<unsigned>((v >> 48) & 0xFF) * 10 + static_cast<unsigned>(v >> 56);
  return hour <= 23 && minuteTens <= 5 && second <= 60;
}
