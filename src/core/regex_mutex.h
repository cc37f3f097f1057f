// The one process-wide lock of regular-expression work: every compile, match and free of
// a compiled expression that the system serialises holds it for that call only.
#pragma once

#include "core/mutex.h"

extern Mutex regexMutex;
