// The session statistics elements: the sessions overview (totals, visits per user, the
// largest number of sessions open at once), the session-path tree and the page paths of
// one page. They read the session columns of the main table that the element's query
// information names, restricted by the report's filter. Bodies of Database and
// SQLDatabase members are in report_sessions.cpp.
#pragma once

#include <cstdint>

class ThreadStruct;
class Table;

// The deepest session path that is expanded: a session longer than that cannot be
// followed page by page.
constexpr int64_t kMaxSessionPathDepth = 500;

// The largest number of sessions open at one moment in a table of the int columns
// date_time (seconds) and is_login (1 for a login, 0 for a logout): its rows sorted by
// time, the logins of a second before its logouts, and counted from 0. Sorts the table.
int64_t GetMaximumConcurrentSessions(ThreadStruct* ts, Table* loginsAndLogouts);
