// The core text functions that read outside text: numbers (parse_signed_decimal,
// ParseByteSize, number texts), dates (date_time texts, epochs, TAI64N labels, calendar
// helpers), `format`, Base64, URL decoding and charset conversion. Besides ending in a
// result or an orderly error, each is held to what it promises:
// - a decimal text reads as strtoll reads it, and a number written as text is read back as
//   the same number;
// - a second between 1970 and 9999 written as a date_time text reads back as itself;
// - up to 54 bytes (one line) encoded in Base64 decode to themselves; longer texts do so
//   once the line breaks are taken out;
// - URL decoding never makes a text longer;
// - converting valid UTF-8 to ASCII or ISO-8859-1 skips the characters the target lacks
//   and keeps every other one, and UTF-8 through UTF-16 comes back unchanged.
//
// Input: a selector byte (see Mode), then NUL-separated fields.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "core/base64.h"
#include "core/charset.h"
#include "core/date_time.h"
#include "core/format_value.h"
#include "core/numbers.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"

namespace {

enum Mode : unsigned {
  kSignedDecimal,  // '0' parse_signed_decimal of the text
  kByteSize,       // '1' ParseByteSize of the text
  kNumberTexts,    // '2' number texts of the first 8 bytes as an integer and a double
  kDates,          // '3' date texts, epochs and calendar helpers
  kFormat,         // '4' format(value, specifier): fields value, specifier
  kBase64,         // '5' encode and decode
  kUrlDecode,      // '6' url_decode_in_place and hex pairs
  kCharset,        // '7' ConvertCharset: fields text, from, to
  kModeCount
};

int64_t FirstInt64(const std::string& text) {
  int64_t v = 0;
  memcpy(&v, text.data(), text.size() < sizeof(v) ? text.size() : sizeof(v));
  return v;
}

// The number at the start of the text is read as strtoll reads it (held at the ends of
// the 64-bit range), and every digit is consumed.
void SignedDecimal(const std::string& text) {
  const char* s = text.c_str();
  const char* end = nullptr;
  const int64_t n = parse_signed_decimal(s, &end);
  const char* digits = s + (*s == '-' ? 1 : 0);
  const char* last = digits;
  while (*last >= '0' && *last <= '9') last++;
  if (end != last) fuzz::Fail("parse_signed_decimal did not stop after the last digit", text);
  const int64_t expected = last == digits ? 0 : strtoll(std::string(s, last).c_str(), nullptr, 10);
  if (n != expected)
    fuzz::Fail("parse_signed_decimal read another number", text + " -> " + std::to_string(n) + ", not " +
                                                              std::to_string(expected));
}

void NumberTexts(ThreadStruct* ts, const std::string& text) {
  const int64_t n = FirstInt64(text);
  const char* written = IntToText(ts, n);
  const char* end = nullptr;
  if (parse_signed_decimal(written, &end) != n || *end != 0)
    fuzz::Fail("a number written as text reads back differently", written);
  if (std::string(IntToTempString(ts, n)) != written)
    fuzz::Fail("IntToTempString and IntToText differ", written);
  (void)NonNegativeIntToText(ts, n);
  (void)UnsignedToTempString(ts, static_cast<uint64_t>(n));
  (void)TwoDigitToTempString(ts, n);
  double d;
  memcpy(&d, &n, sizeof(d));
  (void)DoubleToTempString(ts, d);
  (void)FormatInteger(ts, n);
  (void)FormatByteSize(ts, n);
  ts->ResetTempStrings();
}

void Dates(ThreadStruct* ts, const std::string& text) {
  int year, month, day, hour, minute, second;
  ParseDateTimeFields(ts, text.c_str(), year, month, day, hour, minute, second);
  (void)DateTimeToEpoch(ts, text.c_str());
  (void)DateTimeBucketSeconds(text.c_str());
  (void)TAI64NToEpoch(text.c_str());
  (void)MonthNameToNumber(text.c_str());
  (void)TextToInt(ts, text.c_str());
  (void)WeekdayNameToIndex(ts, text.c_str());
  const int64_t n = FirstInt64(text);
  (void)DayOfWeek(static_cast<int>(n & 0xff), static_cast<int>((n >> 8) & 0xff), static_cast<int>(n >> 16));
  (void)MonthNumberToName(static_cast<int>(n));
  // Seconds from 1970 to the end of 9999 read back as themselves.
  const int64_t lastSecond = 253402300799;
  const int64_t s = static_cast<int64_t>(static_cast<uint64_t>(n) % static_cast<uint64_t>(lastSecond + 1));
  const char* written = EpochToDateTime(ts, s);
  if (DateTimeToEpoch(ts, written) != s)
    fuzz::Fail("a date_time text reads back as another second",
               std::to_string(s) + " -> " + written + " -> " + std::to_string(DateTimeToEpoch(ts, written)));
  (void)EpochToDateTime(ts, n);
  double seconds;
  memcpy(&seconds, &n, sizeof(seconds));
  (void)SplitDuration(seconds);
  ts->ResetTempStrings();
}

void Base64(ThreadStruct* ts, const std::string& text) {
  sstring encoded = Base64EncodeBytes(ts, text.data(), static_cast<int64_t>(text.size()));
  std::string plain(encoded.text);
  std::string joined;
  for (char c : plain)
    if (c != '\r' && c != '\n') joined += c;
  if (text.size() <= 54 && joined != plain) fuzz::Fail("one line of Base64 holds a line break");
  std::vector<unsigned char> out(static_cast<size_t>(Base64DecodedCapacity(static_cast<int64_t>(joined.size()))));
  int64_t n = Base64Decode(joined.c_str(), out.data());
  if (n != static_cast<int64_t>(text.size()) || memcmp(out.data(), text.data(), text.size()) != 0)
    fuzz::Fail("Base64 text decodes to other bytes", joined);
  // Any text decodes into the buffer its length asks for.
  std::vector<unsigned char> any(static_cast<size_t>(Base64DecodedCapacity(static_cast<int64_t>(strlen(text.c_str())))));
  (void)Base64Decode(text.c_str(), any.data());
}

void UrlDecode(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  const size_t length = strlen(buffer.data());
  url_decode_in_place(buffer.data());
  if (strlen(buffer.data()) > length) fuzz::Fail("URL decoding made a text longer");
  if (text.size() >= 2) (void)hex_pair_to_char(text[0], text[1]);
}

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    int more;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(more) >= text.size()) return false;
    for (int k = 1; k <= more; k++) {
      unsigned char cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

const char* const kCharsets[] = {"UTF-8", "ISO-8859-1", "ASCII", "UTF-16LE", "UTF-16", "UTF-32",
                                 "WINDOWS-1252", "SHIFT_JIS", "ISO-2022-JP", "EUC-KR", "GB18030"};
constexpr size_t kCharsetCount = sizeof(kCharsets) / sizeof(kCharsets[0]);

// A charset name: one of the list for a one-byte field, else the field itself.
std::string CharsetName(const std::string& field) {
  if (field.size() == 1) return kCharsets[static_cast<unsigned char>(field[0]) % kCharsetCount];
  return field;
}

void Charsets(ThreadStruct* ts, const std::vector<std::string>& fields) {
  const std::string text(fields[0].c_str());
  if (fields.size() >= 3) {
    try {
      (void)ConvertCharset(ts, text.c_str(), CharsetName(fields[1]).c_str(), CharsetName(fields[2]).c_str());
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
  if (!IsValidUtf8(text)) return;
  std::string ascii;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;
  sstring converted = ConvertCharset(ts, text.c_str(), "UTF-8", "ASCII");
  if (std::string(converted.text) != ascii)
    fuzz::Fail("UTF-8 to ASCII lost or changed ASCII characters",
               std::to_string(ascii.size()) + " ASCII characters, " + std::to_string(strlen(converted.text)) +
                   " converted");
  // The same to Latin-1: every character below U+0100 is kept (as its one byte).
  std::string latin1;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      latin1 += static_cast<char>(c);
      i++;
    } else if (c < 0xe0) {
      uint32_t cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
      if (cp < 0x100) latin1 += static_cast<char>(cp);
      i += 2;
    } else {
      i += c < 0xf0 ? 3 : 4;
    }
  }
  sstring inLatin1 = ConvertCharset(ts, text.c_str(), "UTF-8", "ISO-8859-1");
  if (std::string(inLatin1.text, strlen(inLatin1.text)) != latin1)
    fuzz::Fail("UTF-8 to ISO-8859-1 lost or changed characters it holds",
               std::to_string(latin1.size()) + " bytes expected, " + std::to_string(strlen(inLatin1.text)) +
                   " converted");
  const uint16_t* wide = ConvertUTF8ToUCS2(ts, text.c_str());
  std::vector<uint16_t> copy;
  for (const uint16_t* p = wide; *p != 0; p++) copy.push_back(*p);
  copy.push_back(0);
  if (std::string(ConvertUCS2ToUTF8(ts, copy.data())) != text) fuzz::Fail("UTF-8 through UTF-16 came back changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 3);
  const unsigned mode = input.selector;
  const std::string& first = input.fields[0];
  if (mode == kSignedDecimal) {
    SignedDecimal(first);
    return 0;
  }
  if (mode == kUrlDecode) {
    UrlDecode(first);
    return 0;
  }
  // format and byte sizes read the language module and the profile; the other modes
  // share the one context the process keeps.
  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = ctx.ts;
  try {
    switch (mode) {
      case kByteSize:
        (void)ParseByteSize(ts, first.c_str());
        break;
      case kNumberTexts:
        NumberTexts(ts, first);
        break;
      case kDates:
        Dates(ts, first);
        break;
      case kFormat:
        (void)format(ts, first.c_str(), input.fields.size() > 1 ? input.fields[1].c_str() : "");
        break;
      case kBase64:
        Base64(ts, first);
        break;
      case kCharset:
        Charsets(ts, input.fields);
        break;
      default:
        break;
    }
  } catch (const sstring&) {
    ctx.ClearError();
  }
  return 0;
}
