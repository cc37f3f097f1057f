// Log-format detection: which formats of the library (the root node log_formats) fit a
// sample of log data.
//
// Whoever starts a detection makes an empty matched list (autodetectCandidates of the
// globals object) and lets the log reader hand it the first lines of the data, one at a
// time, counting them in the thread's autodetectLineNumber. Each line is tried against
// every format whose autodetect_lines reaches that line number; a format that fits is
// appended to the matched list once, so the list is ordered by first match (earlier
// lines first, then the order of log_formats), except that the most specific formats
// come first: every format that fits comes before the broad formats that fit (those that
// cover a whole family of logs), and those before the catch-all formats, whose names hold
// "(Generic)" and which leave the list as soon as any other format fits the data too.
#pragma once

#include <boost/regex.hpp>

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ThreadStruct;
class ConfigNode;

// One format of the library and its test.
struct FormatCandidate {
  std::string name;         // the node name under log_formats
  std::string label;        // log.format.format_label
  std::string logDataType;  // log.miscellaneous.log_data_type
  // The test: a POSIX extended regular expression (log.format.autodetect_regular_expression),
  // or else Tarvic code (log.format.autodetect_expression) that reads
  // volatile.log_data_line and is true for a line of the format. The code stays in
  // the format's own node, parsed once into the node's expression cache.
  bool byRegularExpression = true;
  std::shared_ptr<const boost::regex> regularExpression;
  // Cheap first tests, worked out once, so that most lines of other formats are told
  // apart without a search. For an expression anchored at the line's start: the bytes a
  // line that it matches can begin with (byte 0 for the empty line), as the matcher itself
  // answers (firstBytesKnown false for an expression that may match elsewhere). For any
  // expression: a text that every match holds (empty when none is known), and the texts
  // that every match holds in this order, apart (the required text among them).
  bool firstBytesKnown = false;
  std::bitset<256> firstBytes;
  std::string requiredText;
  std::vector<std::string> requiredRuns;
  ConfigNode* expressionNode = nullptr;
  uint64_t expressionNodeIncarnation = 0;
  // The format is tried on the sample lines numbered 0 to this.
  int64_t autodetectLines = 10;
  // A broad format (log.format.autodetect_broad) fits a whole family of logs, such as
  // any syslog or any W3C file; one of that family that fits the data too is preferred.
  bool broad = false;
};

// Every usable format of log_formats, in order; made once per globals object.
class LogFormatCandidates {
 public:
  std::vector<FormatCandidate> formats;
  int64_t maxAutodetectLines = 0;
};

// The formats the sample matched, in the order of their first match.
class MatchedLogFormats {
 public:
  std::vector<FormatCandidate> formats;
};

// Tries every format on one sample line (the thread's autodetectLineNumber is its
// number) and adds those that fit to the matched list, which must exist. The list of
// formats is made on the first call for a globals object; a format that cannot be used
// (no test, no label or data type, a regular expression that does not compile) is left
// out of it with a warning naming it, and detection goes on with the others.
void AutodetectLogFormat(ThreadStruct* ts, const char* line);

// The matched list for a new detection: made empty, replacing any other.
MatchedLogFormats* StartLogFormatDetection(ThreadStruct* ts);

// Whether the line fits a format tested by a regular expression, as detection asks it:
// the cheap first tests, then the search.
bool LineFitsRegularExpression(const FormatCandidate& candidate, const char* line);
