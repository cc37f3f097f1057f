/*
 * Replaces dotted-quad addresses in log entry fields with host names while several DNS lookups run
 * at once. LookUpIPNumbersOfEntry walks an entry's fields and parks the entry at the first address
 * the IP cache lacks, on a new lookup or on one already pending for that number.
 * CheckPendingDNSLookups ends lookups by answer, failure or time-out and moves their entries to
 * the ready set. WaitForPendingDNSLookups examines those again, until no field is left and the
 * entry is accepted. The queue belongs to the thread; a caller that reads no more lines must
 * finish or discard it.
 */
#include "log_processing/dns_lookup_queue.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log_processing/log_processing_services.h"
#include "log_processing/log_reading.h"
#include "net/dns_client.h"
#include "net/get_hostname.h"
#include "net/ip_number_cache.h"
#include "net/pisocket.h"
#include "net/unix_socket.h"

namespace {

// One lookup in flight: the entry that started it, its socket (null when it could not
// be started), the number and its text, and when it started (monotonic microseconds, so
// that an answer that comes just after a wall-clock second turns is not taken for a
// time-out, and a clock change times nothing out).
struct PendingLookup {
  // Not owned by the lookup: the entry must stay alive until the lookup is finished or discarded.
  LogEntry* entry = nullptr;
  // Owned, but this struct has no destructor, so whoever removes a lookup from the list must
  // delete its socket.
  PISocket* socket = nullptr;
  int64_t ipNumber = 0;
  // Serves as the cache key, and as the host name when the lookup fails.
  std::string ipText;
  int64_t start = 0;
};

// Work state of one thread. The destructor frees the sockets only; entries still queued are
// released by DiscardPendingDNSLookups.
struct DNSLookupQueue {
  std::list<PendingLookup> pending;
  // Entries to be examined again, lowest pointer first.
  std::set<LogEntry*> ready;
  ~DNSLookupQueue() {
    for (PendingLookup& lookup : pending) delete lookup.socket;
  }
};

// Host names this long or longer are replaced by this text.
constexpr size_t kMaximumHostname = 200;
const char kOverlongHostname[] = "(mint)";

// With create false a thread that never looked anything up gets null, so callers that only ask
// must test for it. The thread struct holds the queue as void, which is why the deleter casts it
// back.
DNSLookupQueue* Queue(ThreadStruct* ts, bool create) {
  if (ts->dnsLookupQueue == nullptr) {
    if (!create) return nullptr;
    ts->dnsLookupQueue = std::shared_ptr<void>(new DNSLookupQueue(), [](void* queue) {
      delete static_cast<DNSLookupQueue*>(queue);
    });
  }
  return static_cast<DNSLookupQueue*>(ts->dnsLookupQueue.get());
}

int Categoryn() {
  static const int category = DebugCategoryOfLetter('n');
  return category;
}
int CategoryN() {
  static const int category = DebugCategoryOfLetter('N');
  return category;
}

ConfigNode* NetworkSetting(ThreadStruct* ts, const char* name) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) return nullptr;
  return profile->GetSubnode(ts, (std::string("network.") + name).c_str(), false, false);
}
// The fallback applies only when there is no profile or no such setting; a configured 0 is
// returned as 0.
int64_t IntegerSetting(ThreadStruct* ts, const char* name, int64_t fallback) {
  ConfigNode* node = NetworkSetting(ts, name);
  return node != nullptr ? node->GetIntValue(ts) : fallback;
}

// Keeps the numeric address of the host field, cut to the size of the array and always terminated.
void CopyHostIPText(LogEntry* entry, const char* text) {
  const size_t length = std::min(strlen(text), sizeof(entry->ipNumberAsRead) - 1);
  memcpy(entry->ipNumberAsRead, text, length);
  entry->ipNumberAsRead[length] = 0;
}

int64_t HostField(ThreadStruct* ts) { return get_log_fields_info(ts)->host; }

// Waits up to the given milliseconds until one of the lookup sockets has data.
void WaitForAnswers(DNSLookupQueue* queue, int milliseconds) {
  std::vector<struct pollfd> fds;
  for (const PendingLookup& lookup : queue->pending) {
    auto* socket = dynamic_cast<UnixSocket*>(lookup.socket);
    if (socket == nullptr || socket->socketid < 0) return;  // finished at the next check
    fds.push_back({socket->socketid, POLLIN, 0});
  }
  // With no sockets poll would simply sleep for the whole time.
  if (fds.empty()) return;
  poll(fds.data(), fds.size(), milliseconds);
}

// The lookup has its outcome: its entry's field gets the host name, the cache learns it,
// and the entry and those waiting for the same number are examined again.
void FinishLookup(ThreadStruct* ts, DNSLookupQueue* queue, std::list<PendingLookup>::iterator it,
                  const std::string& hostname) {
  // Taken out before the erase, which destroys the list element. The socket pointer is merely
  // copied, so it is deleted here once.
  PendingLookup lookup = std::move(*it);
  queue->pending.erase(it);
  delete lookup.socket;
  LogEntry* entry = lookup.entry;
  // A failed lookup arrives with the address itself as hostname, so the cache then answers that
  // address with its own text.
  AddHostnameToIPCacheByText(ts, lookup.ipText.c_str(), hostname.c_str());
  if (entry->waitingEntries != nullptr) {
    // Waiting entries get no name here. Their field stays unresolved, and the next examination
    // finds the name in the cache.
    for (auto w = entry->waitingEntries->rbegin(); w != entry->waitingEntries->rend(); ++w) {
      (*w)->fieldBeingResolved = -1;
      queue->ready.insert(*w);
    }
    entry->waitingEntries->clear();
  }
  const int64_t field = entry->fieldBeingResolved;
  entry->SetFieldChecked(ts, field, hostname.c_str());
  // After a failure the field still holds an address; the flag keeps it from being looked up
  // again.
  entry->resolvedFlags[field] = 1;
  entry->fieldBeingResolved = -1;
  queue->ready.insert(entry);
}

}  // namespace

// Counts lookups in flight, not the entries waiting on them or ready to be examined.
int64_t PendingDNSLookupCount(ThreadStruct* ts) {
  DNSLookupQueue* queue = Queue(ts, false);
  return queue != nullptr ? static_cast<int64_t>(queue->pending.size()) : 0;
}

// Ready entries count too, since they have not been accepted yet.
bool DNSLookupsPending(ThreadStruct* ts) {
  DNSLookupQueue* queue = Queue(ts, false);
  return queue != nullptr && (!queue->pending.empty() || !queue->ready.empty());
}

void LookUpIPNumbersOfEntry(ThreadStruct* ts, LogEntry* entry) {
  // An entry already parked on a lookup must not be queued a second time.
  if (entry->fieldBeingResolved != -1) return;
  const int64_t fields = GetNumberOfLogFields(ts);
  for (int64_t i = 0; i < fields; i++) {
    // Lets a later call resume: if field 2 was pending, fields 0 to 2 are now flagged and the walk
    // goes on at 3.
    if (entry->resolvedFlags[i]) continue;
    // Set before any lookup starts, because FinishLookup reads from it which field receives the
    // name.
    entry->fieldBeingResolved = i;
    const char* value = entry->GetFieldValue(ts, i);
    // Only a plain address: a looser text would read as another address's number.
    if (IsDottedQuad(value)) {
      const std::string text(value);
      const char* cached = LookUpIPNumberInCache(ts, text.c_str());
      if (cached != nullptr) {
        const std::string name(cached);
        if (i == HostField(ts)) CopyHostIPText(entry, text.c_str());
        entry->SetFieldChecked(ts, i, name.c_str());
      } else {
        DNSLookupQueue* queue = Queue(ts, true);
        const int64_t number = IPNumberToInteger(ts, text.c_str());
        for (PendingLookup& lookup : queue->pending) {
          // One lookup serves all entries with the same number; this one is parked on the entry
          // that started it.
          if (lookup.ipNumber != number) continue;
          if (lookup.entry->waitingEntries == nullptr) lookup.entry->waitingEntries = new std::vector<LogEntry*>();
          lookup.entry->waitingEntries->push_back(entry);
          return;
        }
        // A negative bound counts as 0 (one lookup at a time), so the wait always ends.
        auto bound = [ts]() { return std::max<int64_t>(0, IntegerSetting(ts, "maximum_simultaneous_dns_lookups", 10)); };
        // With the default of 10, a new lookup waits only while 11 or more are pending. Each check
        // may move other entries to the ready set, but examines none of them.
        while (static_cast<int64_t>(queue->pending.size()) > bound()) {
          CheckPendingDNSLookups(ts);
          if (static_cast<int64_t>(queue->pending.size()) > bound()) WaitForAnswers(queue, 50);
        }
        PendingLookup lookup;
        lookup.entry = entry;
        lookup.ipNumber = number;
        lookup.ipText = text;
        // A null socket is queued as well; the next check finishes it with the address as name.
        lookup.socket = StartDNSLookup(ts, text.c_str());
        lookup.start = MicrosecondClock();
        queue->pending.push_back(std::move(lookup));
        return;
      }
    }
    entry->resolvedFlags[i] = 1;
    entry->fieldBeingResolved = -1;
  }
  // Reached only when every field is flagged, whether in one call or after several.
  AcceptLogEntry(ts, entry);
}

void CheckPendingDNSLookups(ThreadStruct* ts) {
  const int64_t now = MicrosecondClock();
  DNSLookupQueue* queue = Queue(ts, false);
  if (queue == nullptr || queue->pending.empty()) return;
  if (std::ostream* out = ts->DebugLine(CategoryN())) *out << "Checking pending DNS queries\n";
  // In seconds: the default 5 lets a lookup run for 5,000,000 microseconds.
  const int64_t timeout = IntegerSetting(ts, "dns_timeout", 5);
  for (auto it = queue->pending.begin(); it != queue->pending.end();) {
    // Copied because FinishLookup erases the element, and the address is still traced afterwards.
    const std::string ip = it->ipText;
    std::string hostname;
    if (it->socket == nullptr) {
      if (std::ostream* out = ts->DebugLine(CategoryN())) *out << "No socket for " << ip << " lookup; failed.\n";
      hostname = ip;
    } else if (it->socket->DataAvailableForReading()) {
      if (std::ostream* out = ts->DebugLine(CategoryN())) *out << "Data available for " << ip << "\n";
      const char* name = ReadDNSResponse(ts, it->socket);
      if (name != nullptr) {
        // The host field is about to be overwritten with the name, so its address is saved first.
        if (it->entry->fieldBeingResolved == HostField(ts)) CopyHostIPText(it->entry, ip.c_str());
        // A name of 199 characters is kept, one of 200 is replaced.
        hostname = strlen(name) >= kMaximumHostname ? std::string(kOverlongHostname) : std::string(name);
        if (std::ostream* out = ts->DebugLine(Categoryn())) *out << "Resolved " << ip << " as " << hostname << "\n";
      } else {
        hostname = ip;
        if (std::ostream* out = ts->DebugLine(Categoryn())) *out << "DNS Lookup of " << ip << " failed\n";
      }
    } else if (now - it->start < timeout * 1000000) {
      ++it;
      continue;
    } else {
      hostname = ip;
      if (std::ostream* out = ts->DebugLine(Categoryn())) *out << "DNS lookup of " << ip << " timed out\n";
    }
    // FinishLookup invalidates the iterator, so the successor is taken first.
    auto next = std::next(it);
    FinishLookup(ts, queue, it, hostname);
    if (std::ostream* out = ts->DebugLine(CategoryN())) *out << "Added " << ip << " to the IP cache\n";
    it = next;
  }
  if (std::ostream* out = ts->DebugLine(CategoryN())) *out << "Done checking pending DNS queries\n";
}

// Makes one check and examines what is ready, without waiting for the remaining answers; it blocks
// only if an examination has to start a lookup while too many are pending.
void WaitForPendingDNSLookups(ThreadStruct* ts) {
  CheckPendingDNSLookups(ts);
  DNSLookupQueue* queue = Queue(ts, false);
  if (queue == nullptr) return;
  // The set is read afresh each time, as an examination can add entries to it.
  while (!queue->ready.empty()) {
    LogEntry* entry = *queue->ready.begin();
    queue->ready.erase(queue->ready.begin());
    LookUpIPNumbersOfEntry(ts, entry);
  }
}

// Returns when every queued entry is through. An examined entry may start a lookup for its next
// address, so both containers have to be empty; time-outs bound each lookup.
void FinishPendingDNSLookups(ThreadStruct* ts) {
  DNSLookupQueue* queue = Queue(ts, false);
  if (queue == nullptr) return;
  while (!queue->pending.empty() || !queue->ready.empty()) {
    WaitForPendingDNSLookups(ts);
    // Wait for an answer (or the next second of the time-outs) instead of spinning.
    if (!queue->pending.empty() && queue->ready.empty()) WaitForAnswers(queue, 100);
  }
}

// Drops all lookups without accepting their entries or setting any field.
void DiscardPendingDNSLookups(ThreadStruct* ts) {
  DNSLookupQueue* queue = Queue(ts, false);
  if (queue == nullptr) return;
  // Entries are gathered first and released after both containers are cleared, so the queue never
  // points at a released entry.
  std::vector<LogEntry*> entries(queue->ready.begin(), queue->ready.end());
  for (PendingLookup& lookup : queue->pending) {
    delete lookup.socket;
    lookup.socket = nullptr;
    entries.push_back(lookup.entry);
    if (lookup.entry->waitingEntries != nullptr) {
      entries.insert(entries.end(), lookup.entry->waitingEntries->begin(), lookup.entry->waitingEntries->end());
      lookup.entry->waitingEntries->clear();
    }
  }
  queue->pending.clear();
  queue->ready.clear();
  for (LogEntry* entry : entries) {
    entry->fieldBeingResolved = -1;
    // Entries held by the collected map stay with it and are only unmarked.
    if (!entry->heldByCollectedMap) ReleaseLogEntry(ts, entry);
  }
}

// Fills the slot only when it is empty, so a lookup function set earlier stays. The services are
// changed in a copy, which takes effect when it is set back.
void InstallDNSLookupQueue() {
  LogProcessingServices services = GetLogProcessingServices();
  if (services.lookUpIPNumbersOfEntry == nullptr) services.lookUpIPNumbersOfEntry = LookUpIPNumbersOfEntry;
  SetLogProcessingServices(services);
}
