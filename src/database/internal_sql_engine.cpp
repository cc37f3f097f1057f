/*
 * Keeps one process-wide parser pointer in an atomic, through which statement texts are parsed.
 */
#include "database/internal_sql_engine.h"

#include <atomic>

#include "core/pending_services.h"

namespace {

std::atomic<InternalSQLParser> installedParser{nullptr};

}  // namespace

InternalSQLStatement* ParseInternalSQLStatement(ThreadStruct* ts, const char* text) {
  // Loaded once, so the null check and the call use the same pointer despite a concurrent
  // exchange.
  InternalSQLParser parser = installedParser.load(std::memory_order_acquire);
  if (parser == nullptr) RaiseServiceNotAvailable(ts, "The SSQL engine");
  return parser(ts, text);
}

InternalSQLParser SetInternalSQLParser(InternalSQLParser parser) {
  return installedParser.exchange(parser, std::memory_order_acq_rel);
}
