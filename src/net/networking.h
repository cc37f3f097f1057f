// The start and end of networking in a process.
#pragma once

class ThreadStruct;

// Marks networking as started. Linux sockets need no library start-up, so this never
// fails; it stays the one place a platform that needs one would start it.
void InitializeNetworking(ThreadStruct* ts);

// Shuts networking down at the end of main: frees the IP-number cache. Linux sockets
// need no library shut-down.
void CleanupNetworking();
