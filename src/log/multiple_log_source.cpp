#include "log/multiple_log_source.h"

#include "config/config_access.h"
#include "config/globals_struct.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"
#include "log/log_source_services.h"

MultipleLogSource::MultipleLogSource(ThreadStruct* t, std::vector<LogSource*> list, bool skipSeenData)
    : LogSource(t), children(std::move(list)) {
  read_state.skip_seen_data = skipSeenData;
  current_index = 0;
  current = children.empty() ? nullptr : children[0];
  // Each child shows its own progress step.
  no_progress = true;
}

MultipleLogSource::~MultipleLogSource() {
  for (LogSource* child : children) delete child;
}

void MultipleLogSource::Open() {
  current_index = 0;
  current = children.empty() ? nullptr : children[0];
  ShowMatches();
  if (current != nullptr) current->Open();
  closed = false;
}

int64_t MultipleLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  for (;;) {
    if (current == nullptr || current_index >= children.size()) return 0;
    // The child's own raw layer (held bytes, byte-order marks, end of its data) works
    // on this source's read state.
    int64_t n = current->ReadRaw(state, buffer, length);
    if (n > 0) return n;
    // A skip never moves on to the next child.
    if (state->skipping) return 0;
    if (!current->closed) current->Close();
    current_index++;
    if (current_index >= children.size()) return 0;
    current = children[current_index];
    const LogSourceServices& services = GetLogSourceServices();
    if (services.resetSourcePositionCounters != nullptr) services.resetSourcePositionCounters(ts);
    // The next child's data starts afresh: the last file of the child before gets its
    // own count, and data of a child that has no files of its own (a command, standard
    // input) is never counted into it.
    state->StartFile();
    state->log_filename = sstring();
    current->Open();
  }
}

void MultipleLogSource::Close() {
  if (current != nullptr && !current->closed) current->Close();
  closed = true;
}

void MultipleLogSource::ShowMatches() {
  // The lists are collected afresh each time, so opening twice lists every file once.
  matches.clear();
  const LogSourceServices& services = GetLogSourceServices();
  bool meter = ts->progressMeter != nullptr;
  if (meter) {
    if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr) config_set_string(ts, ts->gs->volatileRoot, "param1", "");
    if (services.startStep != nullptr) services.startStep(ts, "scanning_log_source", 1);
    if (services.setCurrentStepDescription != nullptr)
      services.setCurrentStepDescription(ts, sstring(ExpandLangExpression(ts, "$lang_stats.progress.scanning_log_source")));
  }
  for (LogSource* child : children) {
    child->no_progress = true;
    if (child->OpenListsMatches()) {
      child->Open();
      for (const sstring& match : child->matches) matches.push_back(match);
      child->Close();
    } else {
      // A source without files lists the text that stands for its data.
      child->matches.clear();
      child->ShowMatches();
      for (const sstring& match : child->matches) matches.push_back(match);
    }
    child->no_progress = false;
  }
  if (meter && services.finishStep != nullptr) services.finishStep(ts, "scanning_log_source");
}

sstring MultipleLogSource::GetReadingMessage() {
  sstring message;
  for (size_t i = 0; i < children.size(); i++) {
    if (i > 0) message += "; ";
    message += children[i]->GetReadingMessage();
  }
  return message;
}

int64_t MultipleLogSource::RescanFiles() {
  int64_t newest = 0;
  for (LogSource* child : children) {
    int64_t time = child->RescanFiles();
    if (time > newest) newest = time;
  }
  return newest;
}

sstring MultipleLogSource::GetProgressLabel() {
  return current != nullptr ? current->GetProgressLabel() : sstring();
}

const char* MultipleLogSource::GetCurrentFileName() {
  return current != nullptr ? current->GetCurrentFileName() : "";
}

double MultipleLogSource::GetTotalSize() {
  double total = 0;
  for (LogSource* child : children) {
    double size = child->GetTotalSize();
    if (size == -1) return -1;
    total += size;
  }
  return total;
}

bool MultipleLogSource::HasMoreData() {
  if (current == nullptr) return false;
  if (current->HasMoreData()) return true;
  for (LogSource* child : children) {
    if (child->HasMoreData()) return true;
  }
  return false;
}

bool MultipleLogSource::IsLocalFileSource() {
  for (LogSource* child : children) {
    if (!child->IsLocalFileSource()) return false;
  }
  return true;
}

std::vector<sstring>& MultipleLogSource::GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct* t) {
  for (LogSource* child : children) child->GetLocalPathnames(pathnames, t);
  return pathnames;
}

int64_t MultipleLogSource::SkipInCurrentChild(LogReadState* state, int64_t count) {
  return current != nullptr ? current->SkipPreviouslySeenData(state, count) : 0;
}
