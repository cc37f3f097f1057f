/*
 * Records in the profile database which files have been read and decides, from that record and the
 * profile's options, whether a file is passed over. Marking and looking up both turn the pathname
 * into a node name with EncodeProcessedFileName, so the encoding must stay the same for existing
 * records to be found. The database information and the global date are reached through function
 * pointers of LogSourceServices; where one is null, nothing is recorded, found or set.
 */
#include "log/processed_files.h"

#include <regex.h>

#include <ostream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/mutex.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_source.h"
#include "log/log_source_services.h"

namespace {

int SourcesDebugCategory() {
  static const int category = DebugCategoryOfLetter('l');
  return category;
}

// The profile's option log.processing.<name>, or null when it is not set.
ConfigNode* ProcessingOptionProcessedFiles(ThreadStruct* ts, const char* name) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return nullptr;
  std::string path = std::string("log.processing.") + name;
  return profile->GetSubnode(ts, path.c_str(), false, false);
}

// Lookups pass create as false, so that asking about a file does not add the group; marking passes
// true. Null means there is no database information, which the callers treat as nothing recorded.
ConfigNode* ProcessedFilenamesNode(ThreadStruct* ts, bool create) {
  const LogSourceServices& services = GetLogSourceServices();
  ConfigNode* info = services.getDatabaseInfoNode != nullptr ? services.getDatabaseInfoNode(ts) : nullptr;
  if (info == nullptr) return nullptr;
  return info->GetSubnode(ts, "processed_filenames", false, false, create, false);
}

}  // namespace

sstring EncodeProcessedFileName(const sstring& pathname) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(pathname.length) * 2);
  for (int64_t i = 0; i < pathname.length; i++) {
    // The byte must be unsigned: as a negative char, a byte above 127 would give a negative index
    // into kHex.
    unsigned char c = static_cast<unsigned char>(pathname.text[i]);
    // "X" is escaped too, so an "X" in the result always starts an escape and two pathnames cannot
    // meet in one name. Dots must go as well, because GetSubnode reads them as path separators.
    // "/logs/aX.txt" becomes "X2flogsX2faX58X2etxt".
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z' && c != 'X') || (c >= '0' && c <= '9');
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('X');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return sstring(out.c_str());
}

bool IsFileAlreadyProcessed(ThreadStruct* ts, const sstring& pathname) {
  ConfigNode* processed = ProcessedFilenamesNode(ts, false);
  bool found = false;
  if (processed != nullptr) {
    sstring name = EncodeProcessedFileName(pathname);
    found = processed->GetSubnode(ts, name.text, false, false, false, false) != nullptr;
  }
  if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory())) {
    *debug << "Checking if the file '" << pathname.text << "' has already been processed: " << (found ? "yes" : "no")
           << "\n";
  }
  return found;
}

void MarkFileAsProcessed(ThreadStruct* ts, const sstring& pathname, LogReadState* state) {
  if (state->bytes_read == 0) {
    if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
      *debug << "Not marking as processed: " << pathname.text << " because it is 0-length\n";
    return;
  }
  if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
    *debug << "Marking as processed: " << pathname.text << "\n";
  ConfigNode* processed = ProcessedFilenamesNode(ts, true);
  if (processed == nullptr) return;
  sstring name = EncodeProcessedFileName(pathname);
  // The node is requested with create, and a file marked again leads to the same name, so it does
  // not get a second entry. Lookups test only that the node exists, not its value.
  ConfigNode* entry = processed->GetSubnode(ts, name.text, false, false, true, false);
  entry->nodeType = CONFIG_NODE_BOOL;
  entry->SetBoolValue(ts, true);
  entry->MarkModified(ts);
}

// Two tests can each cause a skip. The name test does not return at once: the expression is still
// evaluated for a file already found by name, and it can add a skip but not take one back.
bool ShouldSkipLogFile(LogSource* source, ThreadStruct* ts, LogReadState* state, const sstring& pathname) {
  if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
    *debug << "Considering skipping file '" << pathname.text << "'\n";
  if (ts->gs == nullptr || ts->gs->currentProfile == nullptr) {
    if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
      *debug << "No profile; not skipping file '" << pathname.text << "'\n";
    return false;
  }
  bool skip = false;
  ConfigNode* byName = ProcessingOptionProcessedFiles(ts, "skip_processed_filenames_on_update");
  // The lookup stands last, so the database information is asked only when the option is on and
  // this is an update.
  if (byName != nullptr && byName->GetBoolValue(ts) && state->skip_seen_data && IsFileAlreadyProcessed(ts, pathname)) {
    if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
      *debug << "Skipping already-processed file by pathname: " << pathname.text << "\n";
    skip = true;
  }

  ConfigNode* expression = ProcessingOptionProcessedFiles(ts, "skip_file_expression");
  if (expression == nullptr) return skip;
  sstring expressionText(expression->GetStringValue(ts));
  if (expressionText.IsEmpty()) return skip;
  // The expression is compiled once per source, so a later change of the option does not reach a
  // source that already holds its code. The prefix reads volatile.pathname at each evaluation,
  // which lets the same code serve every file.
  if (source->skip_expression == nullptr) {
    sstring code = sstring("string pathname = volatile.pathname; ") + expressionText;
    source->skip_expression = new_string_value_node(ts, code.text);
    source->skip_expression->SetName(ts, "skip_file_expression");
  }
  // Must be set before the evaluation, or the expression would see the pathname of an earlier
  // file.
  if (ts->gs->volatileRoot != nullptr) config_set_sstring(ts, ts->gs->volatileRoot, "pathname", pathname);
  ConfigNode* result = ts->EvaluateCode(source->skip_expression);
  // No result counts as false. The result node belongs to this method, so its value is read before
  // the node is deleted.
  bool answer = result != nullptr && result->GetBoolValue(ts);
  if (result != nullptr) delete_ConfigNode(ts, result);
  if (answer) {
    if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
      *debug << "Skip expression result true; skipping '" << pathname.text << "'\n";
    return true;
  }
  if (std::ostream* debug = ts->DebugLine(SourcesDebugCategory()))
    *debug << "Skip expression result false; not skipping '" << pathname.text << "'\n";
  return skip;
}

void ExtractGlobalDateFromFilename(ThreadStruct* ts, const sstring& fileName) {
  const LogSourceServices& services = GetLogSourceServices();
  if (services.globalDateFilenameExpression == nullptr) return;
  const regex_t* expression = services.globalDateFilenameExpression(ts);
  if (expression == nullptr) return;
  regmatch_t match[2];
  int status;
  {
    // The lock is held for the match alone; the same mutex guards the regular expression calls of
    // the skip checksums.
    MutexLockHolder hold(regexMutex);
    status = regexec(expression, fileName.text, 2, match, 0);
  }
  // A failing match counts as no match; so does an expression without a group.
  if (status != 0 || match[1].rm_so < 0) return;
  // rm_so and rm_eo are the start and the end, past the last character, of the first group. With
  // the expression "ex([0-9]+)" and the name "ex010203.log" they are 2 and 8, so the date text is
  // "010203".
  std::string date(fileName.text + match[1].rm_so, static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
  if (services.setGlobalDate != nullptr) services.setGlobalDate(ts, sstring(date.c_str()));
}
