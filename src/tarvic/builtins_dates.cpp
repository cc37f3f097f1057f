// Date, time and math built-ins: the clocks, epoch seconds to and from date_time texts,
// the length of date/time items, random tokens and trigonometry (the normalisation of
// log dates and times belongs to the log formats: log/log_date_builtins.cpp). Seconds
// are 64-bit throughout, so dates after 2038 are real dates.

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_node.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// ---- Clocks ----

ConfigNode* builtin_now(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_int64_value_node(ts, platform::WallClockSeconds());
}

// Microseconds of the monotonic clock: only differences count, and it never wraps.
ConfigNode* builtin_now_us(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  return new_uint64_value_node(ts, static_cast<uint64_t>(MicrosecondClock()));
}

// The local time zone's offset from UTC at that moment, in seconds east of UTC,
// daylight saving time included where the zone has it.
int64_t LocalOffsetSeconds(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm fields;
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return static_cast<int64_t>(fields.tm_gmtoff);
}

// The current time shifted to the local wall clock: the zone's offset as it applies now,
// so the result follows the wall clock in summer as in winter.
ConfigNode* builtin_now_localzone(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  int64_t now = platform::WallClockSeconds();
  return new_int64_value_node(ts, now + LocalOffsetSeconds(now));
}

// ---- Tokens ----

// Fills the buffer from the operating system's random generator (OpenSSL's as a fallback);
// raises when neither can give bytes, rather than hand out a guessable token.
void SecureRandomBytes(ThreadStruct* ts, unsigned char* buffer, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    ssize_t n = getrandom(buffer + filled, length - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(n);
  }
  if (filled == length) return;
  if (RAND_bytes(buffer, static_cast<int>(length)) == 1) return;
  RAISE_MESSAGE(ts, "Internal: no random bytes are available for a token");
}

// 32 lower-case hexadecimal digits of 16 random bytes.
ConfigNode* builtin_get_token(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  unsigned char bytes[16];
  SecureRandomBytes(ts, bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  char text[33];
  for (size_t i = 0; i < sizeof bytes; i++) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  text[32] = 0;
  return new_string_value_node(ts, text);
}

// ---- Epoch seconds and date_time texts ----

ConfigNode* builtin_date_time_to_epoc(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard text(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  std::string value(text->GetStringValue(ts));
  // A text too short to be a date_time gives 0 (the day form included).
  if (value.size() < 20) return new_int64_value_node(ts, 0);
  return new_int64_value_node(ts, DateTimeToEpoch(ts, value.c_str()));
}

ConfigNode* builtin_date_time_duration(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard text(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  std::string value(text->GetStringValue(ts));
  return new_int64_value_node(ts, DateTimeBucketSeconds(value.c_str()));
}

ConfigNode* builtin_epoc_to_date_time(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard epoch(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  return new_string_value_node(ts, EpochToDateTime(ts, epoch->GetInt64Value(ts)));
}

// The local date_time of epoch seconds (daylight saving applied), in the C locale.
// Seconds the text form cannot hold (before 1970, or years past 9999) give the text of
// second 0, as the UTC form does.
ConfigNode* builtin_epoc_to_local_date_time(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard epoch(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  int64_t seconds = epoch->GetInt64Value(ts);
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char buffer[64];
  time_t t = static_cast<time_t>(seconds);
  struct tm fields;
  if (seconds < 0 || localtime_r(&t, &fields) == nullptr || fields.tm_year + 1900 > 9999 ||
      strftime_l(buffer, sizeof buffer, "%d/%b/%Y %H:%M:%S", &fields, cLocale) == 0) {
    return new_string_value_node(ts, kZeroDateTimeText);
  }
  return new_string_value_node(ts, buffer);
}

// ---- Trigonometry (radians) ----

template <double (*Function)(double)>
ConfigNode* builtin_trig(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard x(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  return new_float_value_node(ts, Function(x->GetFloatValue(ts)));
}

double Sine(double x) { return std::sin(x); }
double Cosine(double x) { return std::cos(x); }
double Tangent(double x) { return std::tan(x); }
double ArcSine(double x) { return std::asin(x); }
double ArcCosine(double x) { return std::acos(x); }
double ArcTangent(double x) { return std::atan(x); }

// atan2(x, y): x is the numerator, so atan2(1, 0) is pi/2.
ConfigNode* builtin_atan2(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard x(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  NodeGuard y(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  return new_float_value_node(ts, std::atan2(x->GetFloatValue(ts), y->GetFloatValue(ts)));
}

}  // namespace

void RegisterDateBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_now] = builtin_now;
  slots[kTarvic_now_us] = builtin_now_us;
  slots[kTarvic_now_localzone] = builtin_now_localzone;
  slots[kTarvic_get_token] = builtin_get_token;
  slots[kTarvic_date_time_to_epoc] = builtin_date_time_to_epoc;
  slots[kTarvic_date_time_duration] = builtin_date_time_duration;
  slots[kTarvic_epoc_to_date_time] = builtin_epoc_to_date_time;
  slots[kTarvic_epoc_to_local_date_time] = builtin_epoc_to_local_date_time;
  slots[kTarvic_sin] = builtin_trig<Sine>;
  slots[kTarvic_cos] = builtin_trig<Cosine>;
  slots[kTarvic_tan] = builtin_trig<Tangent>;
  slots[kTarvic_asin] = builtin_trig<ArcSine>;
  slots[kTarvic_acos] = builtin_trig<ArcCosine>;
  slots[kTarvic_atan] = builtin_trig<ArcTangent>;
  slots[kTarvic_atan2] = builtin_atan2;
}
