// The lists of subnodes that AddSubnode gives a node on its first subnode: carved from
// slabs, a thread's own while it runs, its unused rest passed on to the next thread when
// it ends. A list is never given back (the node keeps it through the pool).
#pragma once

#include <cstdint>
#include <vector>

class ConfigNode;

// A new empty list.
std::vector<ConfigNode*>* NewSubnodeList();
// How many slabs the process has taken.
int64_t SubnodeListSlabCount();
