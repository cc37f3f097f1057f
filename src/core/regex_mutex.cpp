#include "core/regex_mutex.h"

// Never set to no-locking: regular-expression work is always serialised.
Mutex regexMutex;
