#include "core/clock_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The clock read one character at a time: digits and colons in their places, then the
// ranges.
bool PlainRealClock(const std::string& t) {
  auto digit = [&t](int i) { return t[i] >= '0' && t[i] <= '9'; };
  if (!(digit(0) && digit(1) && t[2] == ':' && digit(3) && digit(4) && t[5] == ':' && digit(6) && digit(7))) return false;
  return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && (t[3] - '0') * 10 + (t[4] - '0') <= 59 &&
         (t[6] - '0') * 10 + (t[7] - '0') <= 60;
}

// Every clock of two-digit numbers 00 to 99 (the ends of each range and past them), and
// every byte at every place of clocks at the ranges' edges, answer as the plain read.
TEST(ClockTextTest, AnswersAsAReadOfEachCharacter) {
  int real = 0;
  char text[9] = "00:00:00";
  for (int hour = 0; hour < 100; hour++) {
    for (int minute = 0; minute < 100; minute++) {
      for (int second = 0; second < 100; second++) {
        text[0] = static_cast<char>('0' + hour / 10);
        text[1] = static_cast<char>('0' + hour % 10);
        text[3] = static_cast<char>('0' + minute / 10);
        text[4] = static_cast<char>('0' + minute % 10);
        text[6] = static_cast<char>('0' + second / 10);
        text[7] = static_cast<char>('0' + second % 10);
        const bool expected = hour <= 23 && minute <= 59 && second <= 60;
        ASSERT_EQ(IsRealClockText(text), expected) << text;
        real += expected;
      }
    }
  }
  EXPECT_EQ(real, 24 * 60 * 61);
  for (const char* edge : {"00:00:00", "23:59:60", "19:09:59", "09:50:06", "20:00:10"}) {
    for (int at = 0; at < 8; at++) {
      for (int byte = 0; byte < 256; byte++) {
        std::string changed(edge, 8);
        changed[static_cast<size_t>(at)] = static_cast<char>(byte);
        ASSERT_EQ(IsRealClockText(changed.data()), PlainRealClock(changed)) << edge << " " << at << " " << byte;
      }
    }
  }
}

}  // namespace
