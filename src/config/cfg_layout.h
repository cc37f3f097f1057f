// Saving a node over the configuration file it came from without losing what people
// wrote there: comments, blank lines, order and indentation stay for everything the node
// did not change. A changed value is replaced where it stands, a removed entry goes with
// its line, a new one is added before the closing bracket of its group, and an entry
// whose form changed (a leaf become a group, a changed list) is written anew in place.
#pragma once

#include <string>

class ThreadStruct;
class ConfigNode;

// The file's text changed to hold node (whose name the file's one top-level entry must
// carry). False when the text cannot be followed that way (it does not parse, holds
// more than that entry, or the result would not read back as node): the caller then
// writes node's own text. Nothing is raised.
bool RewriteConfigTextKeepingLayout(ThreadStruct* ts, const std::string& fileText, ConfigNode* node,
                                    std::string& result);
