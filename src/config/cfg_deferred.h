// Configuration files whose entries are built when first asked for.
//
// A language module's files are large (lang_messages.cfg holds every message of the
// program) and a run reads a handful of their entries. Such a file is still read and
// checked whole when its node is loaded, at the same point as before; when its text is in
// the plain form the shipped files use, its top-level entries are kept as text and each is
// built, by the general builder from its own tokens, the first time a lookup names it.
// Any other text is built whole at once by the general reader, so that every error it can
// raise is raised where it was.
//
// The plain form: "<the node's name> = {", then entries, then "}" and nothing but blanks
// and comments after it. An entry is "name = value", "name ;", "name = { ... }" or
// "name = [ ... ]", its name a bare word without a dot that is not "value", "inherit" or
// the placeholder of unnamed nodes, and no two entries of the file share a name. Inside
// groups the same holds; a list holds values, groups and lists. Values are bare words or
// quoted texts (double, single or back quotes, with escapes). Tokens are separated by
// blanks; nothing nests deeper than kPlainCfgDepth. Built by the general builder, such a text can raise no error: the
// check of the form is the check of the whole file.
//
// While entries wait, the node is unloaded with file type CONFIG_FILE_CFG_DEFERRED. Every
// reader that loads an unloaded node before walking it (iteration, counts, dumps, writing,
// saving, copies) builds all the rest first, in the file's order; a lookup of one name
// (ConfigNode::ResolveSubnodePath) builds that entry alone. Both run under the tree lock
// when the tree is shared, as loading does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ThreadStruct;
class ConfigNode;

// Groups and lists nested deeper than this (below the file's node) take the general reader.
constexpr int kPlainCfgDepth = 64;

// One top-level entry of a plain text: its name, and the bytes of the entry (from its
// name to the end of its value).
struct PlainCfgEntry {
  size_t nameStart;
  size_t nameLength;
  size_t start;
  size_t end;
};

// True when text is in the plain form with expectedName as its first name; entries then
// get its top-level entries in order.
bool ScanPlainCfgText(const std::string& text, const char* expectedName, std::vector<PlainCfgEntry>* entries);

// Loading builds a file whole unless the load was started by a lookup of one name
// (ConfigNode::ResolveSubnodePath), which is ready for entries that wait: every other
// caller of Load may walk the node at once. The lookup allows it for the node it loads,
// Load passes the allowance on to the stand-in it reads into, and the file reader takes
// it; the allowance is the calling thread's, for that node alone, and taking it ends it.
void AllowCfgDeferralFor(ConfigNode* node);
bool TakeCfgDeferralAllowance(ConfigNode* node);

// Keeps text for node (an empty node being loaded) when it is plain: the node becomes a
// group of file type CONFIG_FILE_CFG_DEFERRED and true is returned. Otherwise nothing is
// done and false is returned.
bool DeferPlainCfgText(ThreadStruct* ts, ConfigNode* node, std::string&& text, const char* sourceName,
                       int32_t mode);
// Builds the waiting entry of that name of node (a CONFIG_FILE_CFG_DEFERRED node) when
// the file has one and it is not built yet. False when node has no waiting entries at all
// (it is then to be loaded as any unloaded node).
bool BuildDeferredCfgEntry(ThreadStruct* ts, ConfigNode* node, const char* name, size_t length);
// Builds every entry still waiting, puts the file's entries in the file's order before any
// other subnode, and makes node an ordinary loaded node of file type CONFIG_FILE_CFG.
void BuildAllDeferredCfgEntries(ThreadStruct* ts, ConfigNode* node);
// Hands the waiting entries of from (the stand-in a load reads into) to to.
void MoveDeferredCfgEntries(ConfigNode* from, ConfigNode* to);
// Forgets the waiting entries of node (freed or unloaded).
void DropDeferredCfgEntries(ConfigNode* node);
// The number of nodes with entries waiting (for tests).
size_t DeferredCfgFileCount();
