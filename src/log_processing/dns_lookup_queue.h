// The reverse-DNS lookup queue of log reading. With the profile's
// network.look_up_ip_numbers on, every log field of an entry that holds a dotted IPv4
// address gets the host name that reverse DNS gives for it before the entry is
// accepted. An entry whose addresses are all in the IP-number cache is accepted at
// once; an entry with an uncached address starts a lookup and waits, while the reading
// loop goes on with the next lines. At most network.maximum_simultaneous_dns_lookups
// (+1) lookups are in flight; an entry that needs an address already being looked up
// waits for that lookup instead of starting another one. Each check reads the answers
// that have come, gives up on lookups older than network.dns_timeout seconds (the field
// then keeps its address), stores every outcome in the cache, and sends the entries
// whose fields are all done on to acceptance.
//
// Everything here belongs to the reading thread (the queue lives in its context).
#pragma once

#include <cstdint>

class ThreadStruct;
class LogEntry;

// Resolves the entry's IP fields from the cache, or starts (or joins) a lookup and
// leaves the entry waiting (its fieldBeingResolved is then the field); accepts the entry
// once every field is done.
void LookUpIPNumbersOfEntry(ThreadStruct* ts, LogEntry* entry);
// Reads the answers that have arrived and finishes timed-out lookups; never waits.
void CheckPendingDNSLookups(ThreadStruct* ts);
// CheckPendingDNSLookups, then passes every entry it released on to
// LookUpIPNumbersOfEntry. Does not wait for lookups still in flight.
void WaitForPendingDNSLookups(ThreadStruct* ts);
// True when lookups are in flight or entries wait to be examined again.
bool DNSLookupsPending(ThreadStruct* ts);
// Waits until every lookup has finished (answered or timed out) and every waiting
// entry has been accepted. Waits on the lookup sockets rather than spinning.
void FinishPendingDNSLookups(ThreadStruct* ts);
// Drops the lookups in flight (after a failed read): sockets closed, waiting entries
// back to the pool.
void DiscardPendingDNSLookups(ThreadStruct* ts);
// Lookups in flight now.
int64_t PendingDNSLookupCount(ThreadStruct* ts);
// Installs LookUpIPNumbersOfEntry as the log processing's lookup service.
void InstallDNSLookupQueue();
