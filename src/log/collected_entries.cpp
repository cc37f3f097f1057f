#include "log/collected_entries.h"

// Nothing is collected until the log reader exists.
void ExpireCollectedEntries(ThreadStruct* /*ts*/, bool /*expireAll*/, bool /*forceAdd*/) {}
