// The start and end of networking in a process.
#pragma once

// Shuts networking down at the end of main. Linux sockets need no library shut-down,
// so this only marks the place where the process stops using the network.
void CleanupNetworking();
