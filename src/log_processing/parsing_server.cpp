// The parsing server: a QuorlinCL process that listens on one port, serves one master
// at a time, parses what it is sent with the ordinary log-reading pipeline and answers
// each request with the records of the accepted entries (see parsing_server_protocol.h).
#include "log_processing/parsing_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/text_bytes.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database_field_info.h"
#include "database/super_items.h"
#include "log/date_hour_key.h"
#include "log/derived_web_fields.h"
#include "log/log_entry.h"
#include "log/log_entry_inline.h"
#include "log/log_fields_info.h"
#include "log/log_source.h"
#include "log/log_source_factory.h"
#include "log/multiple_log_source.h"
#include "log/processed_files.h"
#include "log_processing/dns_lookup_queue.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server_gate.h"
#include "log_processing/parsing_server_protocol.h"
#include "net/get_hostname.h"
#include "net/networking.h"
#include "net/server_response.h"
#include "net/unix_socket.h"

void InitProcessLogs(ThreadStruct* ts);

namespace {

void AppendNumber(std::string& out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// Item texts cross the wire one per line: LF and "%" are encoded, and the master decodes
// them, so the item it stores is the one a one-process build stores.
void AppendItemText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "%0A";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
}

// Whole writes on the connection; a failed one ends the connection with an error.
void Send(ThreadStruct* ts, PISocket* socket, const std::string& text) {
  if (!socket->WriteBytes(ts, text.data(), static_cast<int64_t>(text.size()), false))
    RAISE_MESSAGE(ts, "The parsing server could not write to its connection");
}

void SendLine(ThreadStruct* ts, PISocket* socket, const std::string& text) { Send(ts, socket, text + "\r\n"); }

// A text for a reply line: its line ends become blanks.
std::string OneLine(const sstring& text) {
  std::string line;
  for (const char* p = text.text; *p != 0; p++) line += (*p == '\r' || *p == '\n') ? ' ' : *p;
  return line;
}

// The local log files of the profile: the only files a master may hand over by name.
bool IsProfileLogFile(ThreadStruct* ts, const sstring& pathname) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr || pathname.IsEmpty()) return false;
  ConfigNode* sourceNode = gs->currentProfile->GetSubnode(ts, "log.source", false, false, false, false);
  if (sourceNode == nullptr) return false;
  std::unique_ptr<LogSource> source(CreateLogSource(ts, sourceNode, false));
  if (source == nullptr) return false;
  source->GetTotalSize();  // lists the files
  std::vector<sstring> pathnames;
  source->GetLocalPathnames(pathnames, ts);
  for (const sstring& p : pathnames)
    if (p == pathname) return true;
  return false;
}

// Reads exactly length bytes of a request's data; fewer end the connection with an error.
void ReadExactly(ThreadStruct* ts, PISocket* socket, char* buffer, int64_t length) {
  int64_t got = length == 0 ? 0 : socket->ReadBytes(ts, buffer, length);
  if (got != length)
    RAISE_ESCAPED_MESSAGE(ts, "The parsing server received " + std::to_string(got) + " of the " +
                                  std::to_string(length) + " announced bytes of log data");
}

struct Buffer {
  char* data = nullptr;
  ~Buffer() {
    if (data != nullptr) MM_FREE(data);
  }
};

}  // namespace

ParsingServer::ParsingServer(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t n = fields != nullptr ? fields->GetNumberOfFields() : 0;
  cachingItemnums.resize(static_cast<size_t>(n));
  maxItemnums.assign(static_cast<size_t>(n), 0);
  itemsEpoch.assign(static_cast<size_t>(n), 0);
}

namespace {

// A group has at most this many members; a source text longer than this is derived
// on every line; a group keeps the answers of at most this many texts, and starts over
// when its texts longer than a slot holds would pass this many bytes.
constexpr size_t kMostDerivedMembers = ParsingServer::DerivedGroup::kMostMembers;
constexpr size_t kLongestDerivedKey = 2048;
// A large log brings tens of thousands of hosts, pages and referrers: a record whose text
// the thread's answers no longer hold goes to the load's shared answers and numbers each
// member's value again, waiting on memory several times over, so the answers hold as many
// texts as a one-process build's (two megabytes of slots a group).
constexpr size_t kMostDerivedAnswers = 16384;
constexpr size_t kMostDerivedKeyBytes = size_t{1} << 20;
constexpr size_t kFirstDerivedSlots = 256;
// The post-processed mark of a key made of a date_time text's date and hour.
constexpr uint8_t kHourKeyMark = 2;

// A source text's hash, its post-processed flag mixed in.
uint64_t DerivedKeyHash(const char* text, size_t length, uint8_t processed) {
  return RecentTextHash(text, length) ^ processed;
}

}  // namespace

void ParsingServer::PlanDerivedGroups(ThreadStruct* ts) {
  std::vector<DerivedGroup> planned;
  // Parsing threads only: a server numbers its items afresh for every request, which
  // would leave every answer behind.
  if (binaryRecords && keepItemsBytes > 0 && !processLogs) {
    LogFieldsInfo* info = get_log_fields_info(ts);
    const int64_t logFields = info->GetNumberOfFields();
    // A log field that another database field reads too is worked out as always.
    const std::vector<int> readers = DatabaseFieldReadersOfLogFields(ts, logFields);
    for (size_t k = 0; k < recordPlan.size(); k++) {
      const RecordField& f = recordPlan[k];
      if (f.type == DATABASE_FIELD_TYPE_INT || f.type == DATABASE_FIELD_TYPE_FLOAT ||
          f.type == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING || f.type == DATABASE_FIELD_TYPE_UNIQUE)
        continue;
      if (f.dateTime || f.logFieldNum < 0 || f.logFieldNum >= logFields ||
          readers[static_cast<size_t>(f.logFieldNum)] != 1)
        continue;
      const int64_t source = info->SourceOfDerivedField(f.logFieldNum);
      if (source < 0 || source == f.logFieldNum) continue;
      DerivedGroup* group = nullptr;
      for (DerivedGroup& g : planned)
        if (g.sourceLogField == source) group = &g;
      if (group == nullptr) {
        planned.emplace_back();
        group = &planned.back();
        group->sourceLogField = source;
      }
      if (group->places.size() >= kMostDerivedMembers) continue;
      if (info->GetRule(f.logFieldNum) == LogFieldRule::kLocation) group->readsAddress = true;
      group->places.push_back(k);
      group->logFields.push_back(f.logFieldNum);
    }
    // The fields derived from the date and time are answered only when they are the hour
    // and the weekday, keyed by the stored text's date and hour: any other reads the
    // whole text, which changes from second to second.
    if (info->dateTime >= 0) {
      for (size_t g = 0; g < planned.size(); g++) {
        if (planned[g].sourceLogField != info->dateTime) continue;
        bool hourly = true;
        for (int64_t n : planned[g].logFields) {
          const LogFieldRule rule = info->GetRule(n);
          hourly = hourly && (rule == LogFieldRule::kHourOfDay || rule == LogFieldRule::kDayOfWeek);
        }
        if (hourly)
          planned[g].hourKeyed = true;
        else
          planned.erase(planned.begin() + static_cast<std::ptrdiff_t>(g));
        break;
      }
    }
    // The agent's browser reads the spider field too (a filter may set it): the agent's
    // answers follow from its text alone only while the spider is a member, left unset
    // until the group answers.
    if (info->agent >= 0 && info->spider >= 0) {
      for (size_t g = 0; g < planned.size(); g++) {
        if (planned[g].sourceLogField != info->agent) continue;
        bool spiderMember = false;
        for (int64_t n : planned[g].logFields) spiderMember = spiderMember || n == info->spider;
        if (!spiderMember) planned.erase(planned.begin() + static_cast<std::ptrdiff_t>(g));
        break;
      }
    }
  }
  // The source's own number follows from its text too, as its post-processing does (the
  // text is then never post-processed on a record the group answers); a page's does not
  // when the screen fields may read a query into it.
  if (!planned.empty()) {
    LogFieldsInfo* info = get_log_fields_info(ts);
    const std::vector<int> readers = DatabaseFieldReadersOfLogFields(ts, info->GetNumberOfFields());
    const bool screen = info->screenDepth >= 0 || info->screenDimensions >= 0;
    for (DerivedGroup& g : planned) {
      if (g.hourKeyed || (g.sourceLogField == info->page && screen && info->query >= 0)) continue;
      for (size_t k = 0; k < recordPlan.size() && g.places.size() < kMostDerivedMembers; k++) {
        const RecordField& f = recordPlan[k];
        if (f.logFieldNum != g.sourceLogField || f.dateTime || f.type == DATABASE_FIELD_TYPE_INT ||
            f.type == DATABASE_FIELD_TYPE_FLOAT || f.type == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING ||
            f.type == DATABASE_FIELD_TYPE_UNIQUE || readers[static_cast<size_t>(f.logFieldNum)] != 1)
          continue;
        g.places.push_back(k);
        g.logFields.push_back(f.logFieldNum);
      }
    }
  }
  bool same = planned.size() == derivedGroups.size();
  for (size_t g = 0; same && g < planned.size(); g++)
    same = planned[g].sourceLogField == derivedGroups[g].sourceLogField &&
           planned[g].hourKeyed == derivedGroups[g].hourKeyed && planned[g].readsAddress == derivedGroups[g].readsAddress &&
           planned[g].places == derivedGroups[g].places && planned[g].logFields == derivedGroups[g].logFields;
  if (!same) {
    derivedGroups = std::move(planned);
    deferredLogFields.clear();
    for (const DerivedGroup& g : derivedGroups)
      for (int64_t n : g.logFields) {
        // The source is read as always on a record the group does not answer.
        if (n == g.sourceLogField) continue;
        if (deferredLogFields.size() <= static_cast<size_t>(n)) deferredLogFields.resize(static_cast<size_t>(n) + 1, 0);
        deferredLogFields[static_cast<size_t>(n)] = 1;
      }
  }
  // The load's other threads publish what they derive for groups of the same members.
  for (DerivedGroup& g : derivedGroups) {
    g.shared = nullptr;
    if (sharedAnswers == nullptr) continue;
    std::vector<int64_t> databaseFields;
    for (size_t place : g.places) databaseFields.push_back(recordPlan[place].databaseFieldNum);
    g.shared = sharedAnswers->TableFor(g.sourceLogField, g.hourKeyed, g.logFields, databaseFields);
  }
  // Answers are numbers of the members' items: items numbered afresh void them.
  for (DerivedGroup& g : derivedGroups) {
    std::vector<uint64_t> epochs;
    for (size_t place : g.places)
      epochs.push_back(itemsEpoch[static_cast<size_t>(recordPlan[place].databaseFieldNum)]);
    if (epochs != g.epochs || !g.answers.Started()) {
      g.answers.Start(kFirstDerivedSlots, kMostDerivedAnswers, kMostDerivedKeyBytes);
      g.epochs = std::move(epochs);
    }
  }
  groupAnswers.assign(recordPlan.size(), 0);
  recordNumbers.assign(recordPlan.size(), 0);
}

void ParsingServer::AnswerDerivedGroups(ThreadStruct* ts, LogEntry* entry) {
  for (DerivedGroup& g : derivedGroups) {
    g.pending = false;
    for (size_t place : g.places) groupAnswers[place] = 0;
    // A member set already (by a filter, say) keeps its text: the group is derived.
    const int64_t source = g.sourceLogField;
    bool keyed = true;
    for (int64_t n : g.logFields) keyed = keyed && (n == source || !entry->IsFieldSet(n));
    g.rowHourKey = false;
    if (keyed && g.readsAddress) {
      // A host whose name was looked up is located by its address, not by its text.
      if (entry->ipNumberAsRead[0] != 0) {
        keyed = false;
      } else {
        // Another database file, or none (the option is read as the look-up reads it),
        // answers otherwise; so may answers started afresh on any thread.
        const void* handle = GeoIPHandle(ts, GeoIPKind::kCity);
        const uint64_t resets = LocationAnswerResets();
        if (handle != g.locationHandle || resets != g.locationResets) {
          g.answers.Drop();
          g.locationHandle = handle;
          g.locationResets = resets;
        }
      }
    }
    if (keyed) {
      entry->EnsureFieldCapacity(ts, source);
      // The date_time text is read as stored: the hour and weekday rules read that one
      // (the record reads it too), and the raw text may not hold the date at all.
      if (g.hourKeyed)
        entry->GetFieldValue(ts, source);
      else if (!entry->IsFieldSet(source))
        entry->ComputeField(ts, source);
      keyed = entry->IsFieldSet(source) && entry->FieldLength(source) <= kLongestDerivedKey;
    }
    if (keyed) {
      const char* text = entry->values[source];
      size_t length = entry->FieldLength(source);
      uint8_t processed = entry->postProcessedFlags[source];
      // A text of the stored shape is keyed by its date and hour, marked so that it never
      // matches a whole text of the same bytes.
      if (g.hourKeyed && HasStoredTimeTail(text, length)) {
        length = kStoredDateHourBytes;
        processed |= kHourKeyMark;
        g.rowHourKey = true;
      }
      // The previous answer's text needs no hash.
      const DerivedGroup::Numbers* known = nullptr;
      if (const auto* previous = g.answers.Previous(text, length, processed)) known = &previous->answer;
      uint64_t hash = 0;
      if (known == nullptr) {
        hash = DerivedKeyHash(text, length, processed);
        const int64_t at = g.answers.Find(hash, text, length, processed);
        if (at >= 0) known = &g.answers.SlotAt(static_cast<size_t>(at)).answer;
      }
      if (known != nullptr) {
        for (size_t m = 0; m < g.places.size(); m++) groupAnswers[g.places[m]] = known->numbers[m];
        continue;
      }
      // Another thread may have derived this text already: its values are numbered here.
      if (g.Sharing() && TakeSharedAnswer(ts, g, hash, text, length, processed)) continue;
      g.rowSlot = g.answers.Claim(hash, text, length, processed);
    }
    // Derived and normalized here, as the hierarchy step would have; the answers are
    // kept only when every member follows from the source's text alone.
    bool fromSource = true;
    for (int64_t n : g.logFields)
      if (n != source) fromSource = entry->NormalizeDerivedField(ts, n) && fromSource;
    // A key of a date and hour keeps answers only where the rules read it by position.
    if (g.rowHourKey && !IsPositionReadDateHour(entry->values[source])) fromSource = false;
    g.pending = keyed && fromSource;
  }
}

void ParsingServer::KeepDerivedGroupAnswers() {
  for (DerivedGroup& g : derivedGroups) {
    if (!g.pending) continue;
    g.pending = false;
    DerivedGroup::Numbers& answer = g.answers.AnswerAt(g.rowSlot);
    for (size_t m = 0; m < g.places.size(); m++) answer.numbers[m] = recordNumbers[g.places[m]];
    g.answers.Fill(g.rowSlot);
    if (g.Sharing()) PublishDerivedAnswer(g);
  }
}

void ParsingServer::PublishDerivedAnswer(DerivedGroup& g) {
  // The values the members' numbers stand for, as this thread's dictionaries hold them.
  const DerivedGroup::Numbers& answer = g.answers.AnswerAt(g.rowSlot);
  std::string_view values[kMostDerivedMembers];
  for (size_t m = 0; m < g.places.size(); m++) {
    const RecordField& plan = recordPlan[g.places[m]];
    values[m] = cachingItemnums[static_cast<size_t>(plan.databaseFieldNum)].ValueOf(answer.numbers[m]);
  }
  const auto& slot = g.answers.SlotAt(g.rowSlot);
  g.shared->Publish(slot.hash, g.answers.TextOf(g.rowSlot), slot.length, slot.mark, values, g.places.size());
}

bool ParsingServer::TakeSharedAnswer(ThreadStruct* ts, DerivedGroup& g, uint64_t hash, const char* text,
                                     size_t length, uint8_t mark) {
  const SharedDerivedAnswers::Answer* found = g.shared->Find(hash, text, length, mark);
  if (found == nullptr || found->Members() != g.places.size()) return false;
  const SharedDerivedAnswers::Answer& shared = *found;
  // Each value is numbered as the record would number it had it been derived here: found
  // in the field's dictionary, or added with its stored text. The thread keeps the numbers
  // as its own answer.
  const size_t slot = g.answers.Claim(hash, text, length, mark);
  DerivedGroup::Numbers& answer = g.answers.AnswerAt(slot);
  for (size_t m = 0; m < g.places.size(); m++) {
    const RecordField& plan = recordPlan[g.places[m]];
    LocalItems& items = cachingItemnums[static_cast<size_t>(plan.databaseFieldNum)];
    const std::string_view value = shared.Value(m);
    const uint64_t valueHash = RecentTextHash(value.data(), value.size());
    int64_t num = items.Find(value, valueHash);
    if (num == 0) num = AddNewValue(ts, plan, items, value, valueHash, value.data());
    answer.numbers[m] = num;
    groupAnswers[g.places[m]] = num;
  }
  g.answers.Fill(slot);
  return true;
}

int64_t ParsingServer::AddNewValue(ThreadStruct* ts, const RecordField& plan, LocalItems& items, std::string_view key,
                                   uint64_t hash, const char* text) {
  if (items.Count() >= static_cast<int64_t>(UINT32_MAX))
    RAISE_MESSAGE(ts, "A field has more distinct values than one parsing request can number");
  const char* stored = text;
  if (plan.normalized) {
    stored = GetSuperItems(ts, plan.databaseFieldNum, text)->GetCurrent();
    if (stored == nullptr) stored = "";
  }
  return items.Add(key, hash, stored);
}

void ParsingServer::BeginRequest(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t n = fields->GetNumberOfFields();
  // Made anew for every request (a process_logs request before this one leaves nothing),
  // unless a parsing thread keeps the last request's, which stay within their bound.
  // What is kept counts the master's map of each kept item too (one number per item).
  size_t kept = 0;
  for (const LocalItems& items : cachingItemnums)
    kept += items.Bytes() + (items.used ? static_cast<size_t>(items.Count()) * sizeof(int64_t) : 0);
  const bool keepable =
      keepItemsBytes > 0 && itemsKept && !processLogs && static_cast<int64_t>(cachingItemnums.size()) == n;
  const bool keep = keepable && kept <= keepItemsBytes;
  itemsKept = false;
  itemsRestarted = !keep;
  itemsRestartedAtBound = keepable && !keep;
  fieldsRenumbered = 0;
  const int64_t lastRecords = numRecords;
  if (!keep) {
    cachingItemnums.assign(static_cast<size_t>(n), LocalItems());
    maxItemnums.assign(static_cast<size_t>(n), 0);
  }
  if (static_cast<int64_t>(itemsEpoch.size()) != n) itemsEpoch.resize(static_cast<size_t>(n), 0);
  if (!keep)
    for (uint64_t& epoch : itemsEpoch) epoch++;
  recordPlan.clear();
  recordWidth = 2;
  if (!processLogs) {
    for (int64_t i = 0; i < n; i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
      int32_t type = field->GetType(ts);
      if (field->IsMainTableField(ts)) {
        RecordField plan;
        plan.databaseFieldNum = i;
        plan.logFieldNum = GetLogFieldIndexOfDatabaseField(ts, i);
        plan.type = type;
        plan.dateTime = plan.logFieldNum >= 0 && IsDateTimeLogField(ts, plan.logFieldNum);
        plan.normalized = type != DATABASE_FIELD_TYPE_UNIQUE && field->IsNormalized(ts);
        plan.bits = field->GetSingleValueIntegerBits(ts);
        recordPlan.push_back(plan);
        recordWidth += plan.dateTime ? 2 : 1;
      }
      if (type == DATABASE_FIELD_TYPE_INT || type == DATABASE_FIELD_TYPE_FLOAT) continue;
      LocalItems& items = cachingItemnums[static_cast<size_t>(i)];
      // A field whose last block brought mostly values it had not seen (a time to the
      // second) gains nothing from what it keeps, which would only grow: it is numbered
      // afresh for each block.
      if (keep && items.used && (items.Count() - items.countAtBegin) * 4 <= lastRecords * 3) {
        items.countAtBegin = items.Count();
        continue;
      }
      if (keep && items.used) fieldsRenumbered++;
      items.Begin();
      itemsEpoch[static_cast<size_t>(i)]++;
      items.countAtBegin = items.Count();
      maxItemnums[static_cast<size_t>(i)] = 0;
    }
  }
  PlanDerivedGroups(ts);
  recordText.clear();
  numRecords = 0;
  warnings.clear();
}

void ParsingServer::LocalItems::Begin() {
  *this = LocalItems();
  used = true;
  slots.assign(1024, Slot());
  // Item 1 is the empty text, listed whenever the field has items; no value finds it.
  valueEnds.push_back(0);
  textEnds.push_back(0);
  texts.push_back('\0');
}

std::string_view ParsingServer::LocalItems::Value(int64_t number) const {
  size_t end = valueEnds[static_cast<size_t>(number - 1)];
  size_t start = number > 1 ? valueEnds[static_cast<size_t>(number - 2)] : 0;
  return std::string_view(values.data() + start, end - start);
}

std::string_view ParsingServer::LocalItems::Text(int64_t number) const {
  // Each text is followed by a NUL.
  const int64_t k = number - handedOver;
  size_t end = textEnds[static_cast<size_t>(k - 1)];
  size_t start = k > 1 ? textEnds[static_cast<size_t>(k - 2)] + 1 : 0;
  return std::string_view(texts.data() + start, end - start);
}

void ParsingServer::LocalItems::TakeTexts(int64_t count, ParsedItems& out) {
  out.first = handedOver + 1;
  out.count = count > handedOver ? count : handedOver;
  out.texts.clear();
  out.ends.clear();
  if (count <= handedOver) return;
  const size_t taken = static_cast<size_t>(count - handedOver);
  if (taken >= textEnds.size()) {
    out.texts.swap(texts);
    out.ends.swap(textEnds);
  } else {
    // Items past count were numbered but no record names them yet: they stay for a
    // later block, their texts moved to the front.
    const size_t cut = textEnds[taken - 1] + 1;
    out.texts.assign(texts, 0, cut);
    out.ends.assign(textEnds.begin(), textEnds.begin() + static_cast<std::ptrdiff_t>(taken));
    texts.erase(0, cut);
    textEnds.erase(textEnds.begin(), textEnds.begin() + static_cast<std::ptrdiff_t>(taken));
    for (size_t& end : textEnds) end -= cut;
  }
  handedOver = count;
}

size_t ParsingServer::LocalItems::Bytes() const {
  return values.capacity() + texts.capacity() + (valueEnds.capacity() + textEnds.capacity()) * sizeof(size_t) +
         slots.capacity() * sizeof(Slot);
}

int64_t ParsingServer::LocalItems::Find(std::string_view value, uint64_t hash) const {
  const size_t mask = slots.size() - 1;
  const uint32_t check = static_cast<uint32_t>(hash);
  for (size_t i = check & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.number == 0) return 0;
    if (slot.check == check && valueEnds[slot.number - 1] - slot.start == value.size() &&
        SameBytes(values.data() + slot.start, value.data(), value.size()))
      return slot.number;
  }
}

int64_t ParsingServer::LocalItems::Add(std::string_view value, uint64_t hash, std::string_view stored) {
  const size_t start = values.size();
  values.append(value);
  valueEnds.push_back(values.size());
  texts.append(stored);
  textEnds.push_back(texts.size());
  texts.push_back('\0');
  const int64_t number = Count();
  if (static_cast<size_t>(number) * 2 > slots.size()) Grow();
  const size_t mask = slots.size() - 1;
  const uint32_t check = static_cast<uint32_t>(hash);
  size_t i = check & mask;
  while (slots[i].number != 0) i = (i + 1) & mask;
  slots[i] = Slot{check, static_cast<uint32_t>(number), start};
  return number;
}

void ParsingServer::LocalItems::Grow() {
  std::vector<Slot> old;
  old.swap(slots);
  slots.assign(old.size() * 2, Slot());
  const size_t mask = slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.number == 0) continue;
    size_t i = slot.check & mask;
    while (slots[i].number != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
}

namespace {

// Numbers are read as a one-process build reads them (acceptance has rejected an entry
// whose value does not read); the master checks the column's width. The entry's check
// read most integers already, at the column's width: a text that fits it reads the same
// at any width.
inline int64_t ReadIntegerCell(ThreadStruct* ts, LogEntry* entry, int64_t logFieldNum, int bits, const char* text) {
  int64_t value = 0;
  if ((logFieldNum < 0 || !entry->TakeReadInteger(text, entry->FieldLength(logFieldNum), bits, value)) &&
      !ParseLogInteger(text, 64, value))
    RAISE_ESCAPED_MESSAGE(ts, std::string("Unreadable number '") + text + "'");
  return value;
}

inline double ReadFloatCell(ThreadStruct* ts, const char* text) {
  double value = 0;
  if (!ParseLogFloat(text, value)) RAISE_ESCAPED_MESSAGE(ts, std::string("Unreadable number '") + text + "'");
  return value;
}

// The number the record's derived group answered for field k, or 0 where it gave none.
// An answered field's text is never worked out: its number raises the field's largest
// and is the record's number for the group's answers to keep.
inline int64_t TakeGroupAnswer(const int64_t* answers, int64_t* numbers, int64_t* maxima, int64_t databaseFieldNum,
                               size_t k) {
  const int64_t num = answers[k];
  if (num > 0) {
    int64_t& max = maxima[databaseFieldNum];
    if (num > max) max = num;
    numbers[k] = num;
  }
  return num;
}

}  // namespace

inline int64_t ParsingServer::NumberOfValue(ThreadStruct* ts, const RecordField& plan, LogEntry* entry,
                                            const char* text) {
  LocalItems& items = cachingItemnums[static_cast<size_t>(plan.databaseFieldNum)];
  // The value with its whole length: a value that holds a NUL stores the text before
  // it, which the master numbers once.
  std::string_view key(text, plan.logFieldNum < 0 ? strlen(text) : entry->FieldLength(plan.logFieldNum));
  int64_t num;
  if (items.IsPrevious(key)) {
    num = items.previousNumber;
  } else {
    const uint64_t hash = RecentTextHash(key.data(), key.size());
    num = items.Find(key, hash);
    if (num == 0) num = AddNewValue(ts, plan, items, key, hash, text);
    items.previousNumber = num;
  }
  int64_t& max = maxItemnums[static_cast<size_t>(plan.databaseFieldNum)];
  if (num > max) max = num;
  return num;
}

template <bool kGrouped>
void ParsingServer::AddRecordCells(ThreadStruct* ts, LogEntry* entry) {
  // A record is laid out as the row it becomes: two cells for the master's load order
  // and rebuild mark, then the fields' cells. The master (or its storing thread) maps
  // its numbers in place, and the block's rows reach the store without being copied.
  // The record's room is made at once and its cells written in order. Every array the
  // loop reads is sized when the request begins and none of them changes while a record
  // is laid out, so each is read through one pointer taken here.
  const size_t at = recordCells.size();
  recordCells.resize(at + recordWidth);
  int64_t* cell = recordCells.data() + at + 2;
  const RecordField* const plans = recordPlan.data();
  const size_t fields = recordPlan.size();
  const int64_t* const answers = groupAnswers.data();
  int64_t* const numbers = recordNumbers.data();
  int64_t* const maxima = maxItemnums.data();
  for (size_t k = 0; k < fields; k++) {
    const RecordField& plan = plans[k];
    if constexpr (kGrouped) {
      const int64_t num = TakeGroupAnswer(answers, numbers, maxima, plan.databaseFieldNum, k);
      if (num > 0) {
        *cell++ = num;
        continue;
      }
    }
    // The values a one-process build stores: the raw text of the field's log field.
    const char* text = plan.logFieldNum < 0 ? "unknown" : entry->RowFieldValue(ts, plan.logFieldNum);
    if (text == nullptr) text = "";
    if (plan.dateTime) *cell++ = DateTimeToEpoch(ts, text);
    switch (plan.type) {
      case DATABASE_FIELD_TYPE_INT:
        *cell++ = ReadIntegerCell(ts, entry, plan.logFieldNum, plan.bits, text);
        break;
      case DATABASE_FIELD_TYPE_FLOAT: {
        const double value = ReadFloatCell(ts, text);
        int64_t bits;
        memcpy(&bits, &value, sizeof(bits));
        *cell++ = bits;
        break;
      }
      case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
        *cell++ = static_cast<int64_t>(recordStrings.size());
        recordStrings.append(text);
        recordStrings.push_back('\0');
        break;
      default: {
        const int64_t num = NumberOfValue(ts, plan, entry, text);
        if constexpr (kGrouped) numbers[k] = num;
        *cell++ = num;
        break;
      }
    }
  }
}

void ParsingServer::AddRecord(ThreadStruct* ts, LogEntry* entry) {
  if (processLogs) return;
  const bool grouped = !derivedGroups.empty();
  if (grouped) AnswerDerivedGroups(ts, entry);
  if (binaryRecords) {
    if (grouped) {
      AddRecordCells<true>(ts, entry);
      KeepDerivedGroupAnswers();
    } else {
      AddRecordCells<false>(ts, entry);
    }
    numRecords++;
    return;
  }
  // The text form (a parsing server's answer over its connection): the same values as
  // the cells above, tab-separated, a line a record.
  bool first = true;
  for (size_t k = 0; k < recordPlan.size(); k++) {
    const RecordField& plan = recordPlan[k];
    if (!first) recordText += '\t';
    first = false;
    if (grouped) {
      const int64_t num = TakeGroupAnswer(groupAnswers.data(), recordNumbers.data(), maxItemnums.data(),
                                          plan.databaseFieldNum, k);
      if (num > 0) {
        AppendNumber(recordText, num);
        continue;
      }
    }
    const char* text = plan.logFieldNum < 0 ? "unknown" : entry->RowFieldValue(ts, plan.logFieldNum);
    if (text == nullptr) text = "";
    if (plan.dateTime) {
      AppendNumber(recordText, DateTimeToEpoch(ts, text));
      recordText += '\t';
    }
    switch (plan.type) {
      case DATABASE_FIELD_TYPE_INT:
        AppendNumber(recordText, ReadIntegerCell(ts, entry, plan.logFieldNum, plan.bits, text));
        break;
      case DATABASE_FIELD_TYPE_FLOAT: {
        // Enough digits that the master reads back the very same double.
        char number[64];
        snprintf(number, sizeof(number), "%.17g", ReadFloatCell(ts, text));
        recordText += number;
        break;
      }
      case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
        AppendPercentEncodedValue(recordText, text);
        break;
      default: {
        const int64_t num = NumberOfValue(ts, plan, entry, text);
        if (grouped) recordNumbers[k] = num;
        AppendNumber(recordText, num);
        break;
      }
    }
  }
  if (grouped) KeepDerivedGroupAnswers();
  recordText += '\n';
  numRecords++;
}

void ParsingServer::TakeRecords(ThreadStruct* ts, ParsedBlock& parsed) {
  parsed.binary = true;
  parsed.records = numRecords;
  parsed.cells.swap(recordCells);
  parsed.strings.swap(recordStrings);
  recordCells.clear();
  recordStrings.clear();
  BoundCells(parsed);
  parsed.itemsRestarted = itemsRestarted;
  parsed.itemsRestartedAtBound = itemsRestartedAtBound;
  parsed.fieldsRenumbered = fieldsRenumbered;
  if (processLogs) {
    parsed.items.clear();
    return;
  }
  // A failed request leaves dictionaries that no master has seen whole.
  const bool keep = keepItemsBytes > 0 && !parsed.failed;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  // The item lists a result given back holds take this block's texts, and their room
  // goes to the texts the fields gather next (TakeTexts swaps them).
  size_t listed = 0;
  for (int64_t i = 0; i < fields->GetNumberOfFields() && i < static_cast<int64_t>(cachingItemnums.size()); i++) {
    LocalItems& items = cachingItemnums[static_cast<size_t>(i)];
    if (!items.used) continue;
    if (listed == parsed.items.size()) parsed.items.emplace_back();
    ParsedItems& out = parsed.items[listed++];
    out.databaseFieldNum = i;
    items.TakeTexts(maxItemnums[static_cast<size_t>(i)], out);
    if (!keep) items = LocalItems();
  }
  parsed.items.resize(listed);
  itemsKept = keep;
}

namespace {

// The least and greatest of each of perRecord cells over rows rows of width cells (the
// record's cells after the first two), into lowest and highest as they are.
inline void BoundRows(const int64_t* cells, size_t width, int64_t rows, size_t perRecord, int64_t* lowest,
                      int64_t* highest) {
  const int64_t* row = cells + 2;
  for (int64_t r = 0; r < rows; r++, row += width)
    for (size_t k = 0; k < perRecord; k++) {
      lowest[k] = row[k] < lowest[k] ? row[k] : lowest[k];
      highest[k] = row[k] > highest[k] ? row[k] : highest[k];
    }
}

// The same loop, where a record's cells are compared four at a time.
__attribute__((target("avx2"))) void BoundRowsAvx2(const int64_t* cells, size_t width, int64_t rows,
                                                   size_t perRecord, int64_t* lowest, int64_t* highest) {
  BoundRows(cells, width, rows, perRecord, lowest, highest);
}

}  // namespace

void ParsingServer::BoundCells(ParsedBlock& parsed) const {
  parsed.cellLowest.clear();
  parsed.cellHighest.clear();
  const size_t width = recordWidth;
  if (width < 2 || parsed.records <= 0 || parsed.cells.size() != width * static_cast<size_t>(parsed.records)) return;
  const size_t perRecord = width - 2;
  parsed.cellLowest.assign(perRecord, INT64_MAX);
  parsed.cellHighest.assign(perRecord, INT64_MIN);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? BoundRowsAvx2 : BoundRows)(parsed.cells.data(), width, parsed.records, perRecord, parsed.cellLowest.data(),
                                     parsed.cellHighest.data());
}

std::string ParsingServer::BuildBody(ThreadStruct* ts) {
  std::string body;
  if (processLogs) {
    recordText.clear();
    return body;
  }
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  for (int64_t i = 0; i < fields->GetNumberOfFields() && i < static_cast<int64_t>(cachingItemnums.size()); i++) {
    LocalItems& items = cachingItemnums[static_cast<size_t>(i)];
    if (!items.used) continue;
    body += fields->GetFieldInfo(ts, i)->GetName(ts).text;
    body += '\n';
    int64_t max = maxItemnums[static_cast<size_t>(i)];
    for (int64_t j = 1; j <= max; j++) {
      AppendNumber(body, j);
      body += '=';
      AppendItemText(body, items.Text(j));
      body += '\n';
    }
    body += "items end\n";
    items = LocalItems();
  }
  body += "all itemnums end\n";
  body += recordText;
  body += "records end\n";
  recordText.clear();
  recordText.shrink_to_fit();
  return body;
}

int OpenParsingServerSocket(ParsingServer* server, ThreadStruct* ts, const sstring& hostname, int port) {
  InitializeNetworking(ts);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (IsDottedQuad(hostname.text)) {
    if (inet_pton(AF_INET, hostname.text, &address.sin_addr) != 1) RAISE_MESSAGE(ts, "$lang_messages.ERROR_RESOLVING_HOSTNAME2");
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostname.text, nullptr, &hints, &found) != 0 || found == nullptr)
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_RESOLVING_HOSTNAME2");
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  linger lingerOption{1, 10};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 3) != 0) {
    int error = errno;
    close(fd);
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Parsing server can't bind to socket on " << hostname.text << ":" << port << " (" << strerror(error)
           << ")\n";
    return -1;
  }
  if (port == 0) {
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) server->port = ntohs(address.sin_port);
  }
  return fd;
}

void RunParsingServer(ParsingServer* server, ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  server->hostname = sstring(config_get_string(ts, gs->commandLine, "parsing_server_hostname"));
  server->port = static_cast<int>(config_get_int(ts, gs->commandLine, "parsing_server_port"));

  int listening = -1;
  for (int failures = 0;;) {
    if (std::ostream* out = ParsingServerDebug(ts))
      *out << "Establishing listening socket on " << server->hostname.text << ":" << server->port << "\n";
    try {
      listening = OpenParsingServerSocket(server, ts, server->hostname, server->port);
      std::ostream* out = listening < 0 ? ParsingServerDebug(ts) : nullptr;
      if (out != nullptr)
        *out << "FAILED to establish listening socket on " << server->hostname.text << ":" << server->port << "\n";
    } catch (const sstring& error) {
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "FAILED to establish listening socket on " << server->hostname.text << ":" << server->port << " ("
             << error.text << ")\n";
      ts->ClearError();
      listening = -1;
    }
    if (listening >= 0) {
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Established listening socket " << listening << " on " << server->hostname.text << ":"
             << server->port << "\n";
      break;
    }
    if (++failures >= 10000)
      RAISE_MESSAGE(ts, "Tried 10000 different ports for the parsing server, and couldn't bind to any of them!");
    server->port++;
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Retrying with port " << server->port << "\n";
  }
  struct ListeningSocket {
    int fd;
    ~ListeningSocket() { close(fd); }
  } holder{listening};

  // Connections are greeted and authenticated on a thread of their own from now on.
  ParsingServerGateSettings gateSettings;
  gateSettings.token = server->token.text;
  gateSettings.deadlineMilliseconds = ParsingServerAuthenticationTimeout(ts);
  gateSettings.maximumLineLength = ConfiguredMaximumLineLength(ts);
  ParsingServerGate gate(listening, gateSettings);
  if (!gate.Started()) RAISE_MESSAGE(ts, "The parsing server could not start taking connections");

  ConfigNode* portFileNode = gs->volatileRoot->GetSubnode(ts, "parsing_server_port_filename", false, false, false, false);
  if (portFileNode == nullptr)
    portFileNode = config_set_string(ts, gs->volatileRoot, "parsing_server_port_filename", "ManualParsingServerPort");
  sstring portFile(portFileNode->GetStringValue(ts));
  if (!IsSafeFileName(portFile.text)) RAISE_MESSAGE(ts, "The parsing server's port file must be a plain file name");
  WriteIPCFileLine(ts, portFile, DecimalText(server->port));
  WriteIPCFileLine(ts, portFile + ".done", sstring("DONE"));

  while (!server->quitRequested) {
    int connection = gate.NextConnection(1000);
    for (const std::string& event : gate.TakeEvents())
      if (std::ostream* out = ParsingServerDebug(ts)) *out << event << "\n";
    if (connection < 0) {
      // A spawned server whose master is gone ends: its master would never come back.
      CheckMasterProcessAlive();
      continue;
    }
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Got connection; connectionSocketID=" << connection << "\n";
    HandleParsingServerConnection(server, ts, new UnixSocket(ts, connection, false));
    if (server->spawned) break;
  }
}

void HandleParsingServerConnection(ParsingServer* server, ThreadStruct* ts, PISocket* connection) {
  std::unique_ptr<PISocket> socket(connection);
  // A master may think for a long time between requests (reading a large compressed
  // file, merging other servers' results).
  socket->timeout = 24 * 3600;
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "Handling parsing server connection\n";

  // The gate has greeted the master and taken its token.
  InitializeLogReading(ts, true, false);
  ParsingServerInfo info;
  bool haveInfo = false;
  while (true) {
    sstring line = socket->ReadLine();
    ParsingServerRequest request = ClassifyParsingServerRequest(line, socket->remoteClose && line.IsEmpty());
    if (request.kind == ParsingServerRequestKind::kQuit || request.kind == ParsingServerRequestKind::kGoodbye) {
      const bool quit = request.kind == ParsingServerRequestKind::kQuit;
      if (socket->remoteClose) {
        if (std::ostream* out = ParsingServerDebug(ts, 'U'))
          *out << "Got unexpected remote close on socket; treating it as a GOODBYE\n";
      } else if (std::ostream* out = ParsingServerDebug(ts)) {
        *out << (quit ? "Got QUIT message; exiting\n" : "Got GOODBYE message; closing connection\n");
      }
      FinishLogReading(ts, false, false);
      if (!socket->remoteClose)
        SendLine(ts, socket.get(), quit ? "200 Ok; quitting [" + std::to_string(getpid()) + "]" : "200 Goodbye");
      socket->Close();
      if (quit) server->quitRequested = true;
      return;
    }
    if (request.kind == ParsingServerRequestKind::kInvalid)
      RAISE_ESCAPED_MESSAGE(ts, std::string("Expected 'LOG {N}'; got '") + line.text + "'");

    std::unique_ptr<LogSource> fileSource;
    Buffer block;
    int64_t length = 0;
    bool blockHasFormatLines = false;
    if (request.kind == ParsingServerRequestKind::kLogAt) {
      // Only the profile's own log files: a name from the wire never opens anything else.
      if (!IsProfileLogFile(ts, request.pathname))
        RAISE_ESCAPED_MESSAGE(ts, std::string("The parsing server reads only the profile's log files; refused '") +
                                      request.pathname.text + "'");
      ConfigNode* entry = new_ConfigNode_named(ts, nullptr, "file");
      struct EntryHolder {
        ThreadStruct* ts;
        ConfigNode* node;
        ~EntryHolder() { delete_ConfigNode(ts, node); }
      } entryHolder{ts, entry};
      config_set_string(ts, entry, "type", "local");
      config_set_sstring(ts, entry, "pathname", request.pathname);
      config_set_bool(ts, entry, "process_subdirectories", false);
      config_set_bool(ts, entry, "pattern_is_regular_expression", false);
      ExtractGlobalDateFromFilename(ts, request.pathname);
      fileSource.reset(CreateLogSourceFromNode(ts, entry, false, false));
    } else {
      length = request.length;
      if (std::ostream* out = ParsingServerDebug(ts))
        *out << "Reading " << length << " bytes of log data from socket\n";
      block.data =
          static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(length + kBlockTailBytes), "allocating log buffer"));
      memset(block.data + length, 0, static_cast<size_t>(kBlockTailBytes));
      if (request.hasInfo) {
        info = DecodeParsingServerInfo(ts, request.info);
        haveInfo = true;
        if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "infoAsString=" << request.info.text << "\n";
        ApplyParsingServerInfo(server, ts, info);
      }
      blockHasFormatLines = haveInfo && info.formatLineCount > 0;
      if (haveInfo) ts->logDataIsCSV = info.logDataIsCSV;
      SendLine(ts, socket.get(), "200 Ok; waiting for log data");
      ReadExactly(ts, socket.get(), block.data, length);
      block.data[length] = 0;
      if (std::ostream* out = ParsingServerDebug(ts)) *out << "Read " << length << " bytes of log data.\n";
    }

    ParsedBlock parsed;
    ParseRequest(server, ts, fileSource.release(), block.data, length, length + kBlockTailBytes, blockHasFormatLines,
                 parsed);
    if (parsed.failed) {
      std::cout << "#### ERROR IN PARSING SERVER PARSING: " << parsed.error.text << "\n";
      SendLine(ts, socket.get(), "ERROR " + OneLine(parsed.error));
      std::cout << "Sent ERROR message\n";
      std::cout.flush();
    }
    // The request's rejected lines are reported by the master as its own.
    for (const sstring& warning : parsed.warnings) SendLine(ts, socket.get(), "WARNING " + OneLine(warning));
    SendLine(ts, socket.get(),
             "PARSED " + std::to_string(parsed.body.size()) + " " + std::to_string(parsed.lines) + " " +
                 std::to_string(parsed.rawBytes) + " " + std::to_string(parsed.dataBytes));
    ReadExpectedServerResponse(ts, socket.get(), "SPS", true, "200");
    Send(ts, socket.get(), parsed.body);
    if (std::ostream* out = ParsingServerDebug(ts)) *out << "Waiting for 200 Parsed Data Received\n";
    ReadExpectedServerResponse(ts, socket.get(), "SPS", true, "200");
    SendLine(ts, socket.get(), "200 Parse cycle complete");
  }
}

void ApplyParsingServerInfo(ParsingServer* server, ThreadStruct* ts, const ParsingServerInfo& info) {
  GlobalsStruct* gs = ts->gs;
  config_set_sstring(ts, gs->volatileRoot, "processing_log_filename", info.pathname);
  ts->currentLogPathname = info.pathname;
  server->processLogs = info.hasAction && info.action == "process_logs";
  if (info.hasOutputFile && !info.outputFile.IsEmpty()) {
    // A name from the wire never chooses a folder.
    if (!IsSafeFileName(info.outputFile.text))
      RAISE_ESCAPED_MESSAGE(ts, std::string("The parsing server writes only to a plain file name; refused '") +
                                    info.outputFile.text + "'");
    sstring name = ServerOutputFileName(info.outputFile, info.servernum);
    config_set_sstring(ts, gs->commandLine, "output_file", name);
    if (std::ostream* out = ParsingServerDebug(ts, 'U'))
      *out << "Parsing server using output_file=" << name.text << "\n";
  }
  if (server->processLogs && !ts->processLogsInitialized) InitProcessLogs(ts);
  if (std::ostream* out = ParsingServerDebug(ts, 'U'))
    *out << "process_logs from info: " << server->processLogs << "\n";
  ExtractGlobalDateFromFilename(ts, info.pathname);
  // The master's date where the block begins, whichever server parsed the line that set
  // it.
  if (info.hasGlobalDate) gs->globalDate = info.globalDate;
}

void ParseRequest(ParsingServer* server, ThreadStruct* ts, LogSource* file, char* data, int64_t length,
                  int64_t room, bool blockHasFormatLines, ParsedBlock& parsed) {
  GlobalsStruct* gs = ts->gs;
  std::unique_ptr<LogSource> fileSource(file);
  // The parse cycle; an error is reported to the master, which then ends the exchange.
  server->BeginRequest(ts);
  gs->buildingDatabase = true;
  gs->logLinesProcessed = 0;
  gs->rawLogBytesRead = 0;
  gs->logBytesRead = 0;
  parsed.failed = false;
  try {
    if (fileSource != nullptr) {
      ReadLog(ts, fileSource.release(), true, false, false);
    } else {
      if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "Parsing log data in parsing server\n";
      // The block's lines are read where they lie, while it is parsed; an entry held past
      // its line (a look-up) copies it, so none holds a line of the block after this.
      InPlaceLineRegion regionBefore;
      SetInPlaceLineRegion(data, data + room);
      char* cursor = data;
      char* lineStart = data;
      char* dataEnd = data + length;
      char lastCharacter = 0;
      bool inQuotes = false;
      // A CSV title row is awaited only among the format lines in front of a block; a
      // block without them goes on with data lines. The lines in front of it are counted
      // for this block alone, as a read counts them for its file.
      int64_t lineNumber = blockHasFormatLines ? 0 : 1;
      ts->csvTitleRowPending = blockHasFormatLines;
      ts->csvLinesBeforeTitleRow = 0;
      ProcessLogBlock(ts, data, cursor, dataEnd, lineStart, length, lastCharacter, false, lineNumber, inQuotes);
      // A block handed as read may end with a CR LF, whose LF is left: no line of its
      // own, as at the end of a read.
      bool textLeft = false;
      for (const char* p = lineStart; p < dataEnd && !textLeft; p++) textLeft = *p != '\r' && *p != '\n';
      if (textLeft) {
        *dataEnd = 0;
        ProcessLogBlock(ts, data, cursor, dataEnd + 1, lineStart, 1, lastCharacter, false, lineNumber, inQuotes);
      }
      if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "DONE parsing log data in parsing server\n";
    }
    // Every entry still waiting for a host name belongs to this request's records: the
    // reply goes out only when the last lookup has its answer (or has timed out).
    FinishPendingDNSLookups(ts);
  } catch (const sstring& error) {
    parsed.failed = true;
    parsed.error = error;
    DiscardPendingDNSLookups(ts);
    ts->ClearError();
  }
  if (server->binaryRecords) {
    server->TakeRecords(ts, parsed);
  } else {
    parsed.body = server->BuildBody(ts);
  }
  parsed.warnings.swap(server->warnings);
  server->warnings.clear();
  parsed.lines = gs->logLinesProcessed;
  parsed.rawBytes = gs->rawLogBytesRead;
  parsed.dataBytes = gs->logBytesRead;
}

void StartParsingServerAction(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_PROFILE_SPECIFIED");
  auto server = std::make_unique<ParsingServer>(ts);
  // A spawned server's token comes from its master through the environment; a server
  // started by hand uses the profile's shared secret, and none at all starts no server.
  const char* spawnedToken = getenv(kParsingServerTokenVariable);
  if (spawnedToken != nullptr && *spawnedToken != 0) {
    server->token = sstring(spawnedToken);
    server->spawned = true;
    unsetenv(kParsingServerTokenVariable);
  } else {
    ConfigNode* secret =
        gs->currentProfile->GetSubnode(ts, "log.processing.distributed.server_secret", false, false, false, false);
    if (secret != nullptr) server->token = sstring(secret->GetStringValue(ts));
  }
  if (server->token.IsEmpty())
    RAISE_MESSAGE(ts,
                  "A parsing server needs a secret shared with its master: set "
                  "log.processing.distributed.server_secret in the profile");
  ts->parsingServer = server.release();
  RunParsingServer(ts->parsingServer, ts);
}
