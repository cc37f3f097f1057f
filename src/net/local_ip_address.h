// The machine's own address: the first non-loopback IPv4 address of its interfaces,
// or "127.0.0.1" when there is none.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

sstring GetLocalIPAddress(ThreadStruct* ts);
