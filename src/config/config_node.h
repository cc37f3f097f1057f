// ConfigNode: the one record every tree of the system is built from: the configuration
// (the VedIvuzidarInfo folder as it loads), the command line, the volatile working tree,
// every Tarvic value and every Tarvic code tree. A node has a name, a typed value, an
// ordered list of subnodes and flags that tie it to the file it came from, to lazy
// loading and to saving.
//
// Nodes are never made with new/delete: each thread context keeps a pool (blocks of
// 10000 nodes from the memory manager plus a free list), so creating a node is a pop and
// freeing one a push. Use new_ConfigNode_named and its kin to make nodes and
// delete_ConfigNode (or DeleteNode on the parent) to free them.
//
// Sharing between threads. The trees under a globals object are shared by the threads
// that use it (web-server workers later), and several "reads" change a node: lazy
// loading, folder probes that add nodes, building the name lookup map, the text of a
// numeric value kept in longValue, default-file restores. Every such operation runs
// under the globals object's recursive tree lock (GlobalsStruct::configTreeLock) once
// the tree is shared (GlobalsStruct::ShareConfigTree, called before a second thread
// starts using the tree). While the tree is not shared the lock is skipped, so a
// single-threaded run pays one flag test per operation. While shared, the text of a
// numeric value is returned as a temporary string of the calling thread instead of the
// node's own buffer, so two readers never overwrite each other's result. Iteration with
// FirstSubnode/NextSubnode uses the node's one shared position and is not safe on a
// shared node; walks that may run on several threads use SubnodeCount/SubnodeAt with a
// local index (every walk inside this code does, so no internal walk disturbs a
// caller's FirstSubnode/NextSubnode loop). Full names are not cached while the tree is
// shared (each caller gets a temporary string).
//
// Lifetime and ownership of pool memory. A node belongs to the pool block it was carved
// from, and a block to the context that carves from it (its owner). A node always goes
// back to its owner: onto the owner's free list when the owner frees it, onto the
// owner's queue of returned nodes (under a process-wide lock) when another context frees
// it; the owner takes the queued nodes back when it needs a new block and when it ends.
// So a context's free list holds only its own nodes, and when the context ends it knows
// exactly which of its blocks are wholly free. Those go to a process-wide list of spare
// blocks that the next context needing a block takes before it asks the memory manager,
// so contexts that come and go (one per connection thread) reuse the same memory. A
// block with nodes still in use when its owner ends (trees that outlive the context: a
// globals object's configuration built by its first context, nodes a worker added to a
// shared tree, values handed to another thread) stays where it is and keeps working; it
// counts its nodes in use and becomes spare when the last of them is freed. Block memory
// is never given back to the memory manager, so a pointer to a node that has been freed
// still reads a node with `deleted` set or with a new incarnation, as the checks of
// stale references expect. The long texts (fstrings) of nodes that outlive their context
// outlive it too (ThreadStruct::FreeFstringBlocks keeps the records still in use).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fstring.h"
#include "core/sstring.h"
#include "config/subnode_lists.h"

class ThreadStruct;
struct EvaluationFlags;
class GlobalsStruct;
class Table;
class ConfigNode;
class ConfigNodeCache;
class CfgParsingContext;

// Node types (the nodeType field). A setter never changes the type; it converts its
// argument into the type the node has.
enum ConfigNodeType : uint32_t {
  CONFIG_NODE_STRING = 1,
  CONFIG_NODE_BOOL = 2,
  CONFIG_NODE_INT = 3,
  CONFIG_NODE_UINT = 4,
  CONFIG_NODE_INT64 = 5,
  CONFIG_NODE_UINT64 = 6,
  CONFIG_NODE_FLOAT = 7,
  CONFIG_NODE_TABLE = 8,
  CONFIG_NODE_DATA = 9,
  CONFIG_NODE_NODE = 10,
};

// Where an unloaded node's content comes from (the fileType field).
enum ConfigFileType : uint32_t {
  CONFIG_FILE_NONE = 0,       // built in memory
  CONFIG_FILE_DIRECTORY = 1,  // a folder of the data directory
  CONFIG_FILE_CFV = 2,        // a .cfv value file
  CONFIG_FILE_CFG = 3,        // a .cfg configuration file
  // A .cfg file read and checked whole whose top-level entries are built when first
  // asked for (config/cfg_deferred.h); loading it builds the rest.
  CONFIG_FILE_CFG_DEFERRED = 4,
  // Code whose tree is built when first read (a subroutine's body that was checked at its
  // definition); loading builds it through the hook the code's layer installs
  // (SetDeferredCodeHooks).
  CONFIG_FILE_DEFERRED_CODE = 5,
};

// The hooks of deferred code (CONFIG_FILE_DEFERRED_CODE): build fills the node with its
// tree and makes it an ordinary loaded node; drop forgets what the node waited with (it is
// freed, or emptied). Installed once, by the layer that parses code.
using DeferredCodeBuild = void (*)(ThreadStruct* ts, ConfigNode* node);
using DeferredCodeDrop = void (*)(ConfigNode* node);
void SetDeferredCodeHooks(DeferredCodeBuild build, DeferredCodeDrop drop);

// Names and values of up to this many characters live inside the node.
constexpr size_t kConfigNodeInlineText = 32;
// Nodes per pool block.
constexpr int64_t kConfigNodeBlockSize = 10000;
// A node with at least this many subnodes is searched through its lookup map.
constexpr size_t kConfigNodeLookupMapThreshold = 100;

// The value record of a data node. The text is always followed by a NUL.
struct Data {
  char* dataText = nullptr;
  int64_t dataLength = 0;

  // Replaces the text (through the memory manager, "allocating Data buffer").
  void SetText(ThreadStruct* ts, const char* text);
  // The same for length bytes that may hold NULs.
  void SetBytes(ThreadStruct* ts, const char* bytes, int64_t length);
};

// Index of a large node's subnodes by name: an open-addressed table of the subnodes
// themselves, keyed by their names (hash, length and bytes), so that building it and
// looking a name up allocate nothing per entry. A subnode renamed, removed or moved
// drops its parent's table (it is rebuilt on demand), so the names it holds stay the
// ones it was filled with. Of several subnodes of one name the one inserted last wins.
class ConfigLookupMap {
 public:
  // Room for n entries without growing.
  void reserve(size_t n);
  // Enters node under its name, replacing the node of the same name if there is one.
  void insert_or_assign(ConfigNode* node);
  // The node of that name, or null.
  ConfigNode* find(const char* name, size_t length, uint32_t hash) const;

 private:
  struct Slot {
    uint32_t hash;
    uint32_t length;
    ConfigNode* node;  // null: free
  };
  void Grow(size_t capacity);
  std::vector<Slot> slots;
  size_t used = 0;
};

// One entry of a node's subnode index.
struct ConfigSubnodeKey {
  uint32_t hash;
  uint32_t length;
  ConfigNode* node;
};

// The stored value; which member is live follows nodeType.
union ConfigValueWord {
  const char* text;  // string: points into shortValue or longValue
  int64_t i;         // bool, int, int64
  uint64_t u;        // uint, uint64
  double f;          // float
  Table* table;      // table (not owned)
  Data* data;        // data (not owned)
};

// The hash kept in ConfigNode::nameHash. It only tells names apart before their bytes
// are compared, and it is computed whenever a node is named or a subnode is looked up,
// mostly for short words: so it reads the name eight bytes at a time, and a rest of one
// to seven bytes in at most two reads.
inline uint32_t ConfigNameHashOf(const char* name, size_t length) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = length * kMultiplier;
  const char* end = name + length;
  while (end - name >= 8) {
    uint64_t word;
    memcpy(&word, name, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
    name += 8;
  }
  const size_t rest = static_cast<size_t>(end - name);
  uint64_t last = 0;
  if (rest >= 4) {
    uint32_t first4;
    uint32_t last4;
    memcpy(&first4, name, 4);
    memcpy(&last4, end - 4, 4);
    last = (static_cast<uint64_t>(first4) << 32) | last4;
  } else if (rest > 0) {
    last = (static_cast<uint64_t>(static_cast<unsigned char>(name[0])) << 16) |
           (static_cast<uint64_t>(static_cast<unsigned char>(name[rest / 2])) << 8) |
           static_cast<unsigned char>(end[-1]);
  }
  h = (h ^ last) * kMultiplier;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Generation stamps. One process-wide counter hands them out, so a cache refreshed on
// one thread is judged correctly against a change made on another. A change of a node
// or of anything below it renews the node's stamp and its ancestors'; stamps never
// decrease towards the root (a node's stamp is at most its parent's).
//
// Renewing must leave the node and every ancestor with a stamp that differs from (is
// larger than) any value a reader may have recorded. Walking up to the root on every
// change would cost the depth of the tree each time and make growing a deep tree
// quadratic, so readers declare what they have seen instead: every load of a node's
// stamp through NodeGeneration::load (or its conversion) and every NextGenerationStamp
// notes the value as observed. A stamp above the observed mark has been seen by nobody,
// and neither have the stamps of its ancestors, which are at least as large: a renewal
// walks up only until it meets such a stamp, and gives the nodes it passed that stamp.

// A new stamp for a reader to record (the time of a cache's refresh); noted as observed.
uint64_t NextGenerationStamp();
// The value the next stamp will have (no stamp is taken).
uint64_t PeekGenerationStamp();

// The largest stamp a reader may have recorded; only grows.
extern std::atomic<uint64_t> configGenerationObserved;
void NoteGenerationObservedSlow(uint64_t stamp);
inline void NoteGenerationObserved(uint64_t stamp) {
  if (configGenerationObserved.load(std::memory_order_relaxed) < stamp) NoteGenerationObservedSlow(stamp);
}

// A node's generation stamp. Reading it through load (or the conversion) notes the value
// as observed, as a reader that records or compares it must; the tree's own bookkeeping
// uses Peek and Set.
class NodeGeneration {
 public:
  uint64_t load(std::memory_order order = std::memory_order_seq_cst) const {
    uint64_t stamp = value.load(order);
    NoteGenerationObserved(stamp);
    return stamp;
  }
  operator uint64_t() const { return load(); }
  uint64_t Peek() const { return value.load(std::memory_order_acquire); }
  void Set(uint64_t stamp) { value.store(stamp, std::memory_order_release); }

 private:
  std::atomic<uint64_t> value{0};
};

// Pool memory: a block of nodes with its owner (defined with the pool).
struct ConfigNodeBlock;

// ConfigTreeLockHolder (config/config_tree_lock.h) holds the globals object's tree lock
// for a scope when the tree is shared between threads.

// The seam to the data directory. Lazy loading, the folder probes of a lookup, the
// restoring of default files and the removal of a deleted profile's files are done by
// the loader that the data-directory code installs with SetConfigTreeLoader. Without a
// loader, Load only marks a node loaded, probes find nothing, nothing is restored and
// no file is touched.
class ConfigTreeLoader {
 public:
  virtual ~ConfigTreeLoader() = default;
  // Fills node from its folder or file. The node given is a stand-in for the unloaded
  // one: same name, parent and file type, loaded flag set, but not in the parent's list;
  // ConfigNode::Load moves what was read into the real node only when this returns.
  virtual void Load(ThreadStruct* ts, ConfigNode* node) = 0;
  // A name missing from a folder node (or the root): finds a subfolder, a ".cfv" file or
  // a ".cfg" file (with its ".cfga" overlay) of that name, adds the node to parent
  // without marking anything modified and returns it; null when there is none.
  virtual ConfigNode* ProbeDataFolder(ThreadStruct* ts, ConfigNode* parent, const char* name) = 0;
  // A required name missing after the probe: copies the default file for it into the
  // data directory when there is one ("default_profile", "preferences", "spiders" under
  // the root, "ldap" under login_plugins). True when a file was put in place.
  virtual bool RestoreDefaultFile(ThreadStruct* ts, ConfigNode* parent, const char* name) = 0;
  // A profile node is being deleted: removes the file(s) it was loaded from (".cfg" and
  // ".cfga") and its database folder. The profile's name comes from outside: it is
  // checked (no separator, no "..", no NUL) and every path must stay inside its folder;
  // the folder is removed without following symbolic links.
  virtual void DeleteProfileFiles(ThreadStruct* ts, ConfigNode* profile) = 0;
  // The names in parent's folder (a folder node's) as one listing finds them now, those
  // beginning with "." left out: what ProbeDataFolder could find for many names at once.
  // False where this loader has no such folder or it cannot be listed.
  virtual bool ListDataFolder(ThreadStruct*, ConfigNode*, std::unordered_set<std::string>&) { return false; }
};

// Installs the loader (process-wide; null removes it) and returns the previous one.
ConfigTreeLoader* SetConfigTreeLoader(ConfigTreeLoader* loader);
ConfigTreeLoader* GetConfigTreeLoader();

// A plain record without virtual operations. Reading one tree from several threads is
// safe once its globals object shares the tree: every operation that changes a node
// while reading (lazy load, folder probe, lookup indexes, number texts, full-name
// cache) runs under the globals object's tree lock, as the comment at the top of this
// file explains; FirstSubnode/NextSubnode is the one exception.
class alignas(64) ConfigNode {
 public:
  // The fields every lookup step reads come first, so that a step touches one cache
  // line of a node (nodes are aligned to cache lines in the pool blocks).
  ConfigNode* parentNode = nullptr;
  // Subnodes in order (owned); null until the first add. Changed only through
  // AddSubnode, RemoveSubnode, ReplaceSubnode, DeleteAllSubnodes and DeleteNode, which
  // keep the name indexes below in step.
  SubnodeList* nodes = nullptr;
  // Name hash, name length and node of each subnode, in list order: a small node is
  // scanned through this array, touching only the subnode whose key matches. Built by
  // lookup, kept in step by AddSubnode and dropped with the lookup map by every other
  // change of nodes (subnodeKeyCount then no longer equals the number of subnodes).
  ConfigSubnodeKey* subnodeKeys = nullptr;
  uint32_t subnodeKeyCount = 0;
  uint32_t subnodeKeyCapacity = 0;
  ConfigLookupMap* lookupMap = nullptr;
  const char* nameText = shortName;  // shortName or the text of longName
  // Length and hash of the name, kept by SetName.
  uint32_t nameLength = 0;
  uint32_t nameHash = ConfigNameHashOf("", 0);
  uint32_t nodeType = CONFIG_NODE_STRING;
  bool loaded = true;
  bool deleted = false;
  bool isList = false;  // written as "[...]" rather than "{...}"
  bool isModified = false;

  // The rest is ordered to leave no padding, so that a node fills four cache lines, not
  // five: a template's parse builds its code trees from many thousands of nodes, and each
  // page of a new pool block costs a page fault when first touched.
  ConfigNodeBlock* poolBlock = nullptr;  // the block holding the node; never changes
  fstring* longValue = nullptr;  // long string text, or the last text of a number
  ConfigValueWord valueWord = {nullptr};
  // Target of a node-type value (not owned), with the target's incarnation when the
  // reference was made; read it through ReferencedNode, which finds a target that has
  // been freed since (its memory perhaps already holding another node) to be none.
  ConfigNode* nodeValue = nullptr;
  uint64_t nodeValueIncarnation = 0;
  // Counts the uses of the node's memory (renewed each time the pool hands it out): a
  // reference made during an earlier use no longer names it.
  uint64_t incarnation = 0;
  // Stamp of creation, last MarkModified or last change at or below the node.
  NodeGeneration generation;
  fstring* longName = nullptr;
  fstring* fullName = nullptr;  // cached dotted full name
  // The full-name epoch when fullName was computed; the cache is current while the
  // process-wide epoch still has that value (a rename or move of a node with subnodes
  // starts a new epoch, so a rename costs nothing however large the subtree).
  uint64_t fullNameEpoch = 0;
  ConfigNode* sourceNode = nullptr;
  ConfigNodeCache* cache = nullptr;  // owned
  // The caches (of code nodes) that hold this node as their resolved target; each knows
  // its place in the list, so registering and removing one costs the same however many
  // there are.
  std::vector<ConfigNodeCache*>* referrers = nullptr;
  ConfigNode* scopeNode = nullptr;
  int32_t sourceLine = -1;
  uint32_t iterationIndex = 0;  // the node's one FirstSubnode/NextSubnode position
  char shortValue[kConfigNodeInlineText + 1] = {0};
  char shortName[kConfigNodeInlineText + 1] = {0};
  uint8_t fileType = CONFIG_FILE_NONE;  // a ConfigFileType
  bool notOwnedByParent = false;
  // The string value was read from a text as a bare number or truth value ("7", "-1",
  // "true"), the form the writer gives a value the program sets as a number or bool:
  // written back bare when asked (CFG_WRITE_AS_READ), so that a file read and written
  // unchanged keeps its text. Any text stored since clears it.
  bool valueReadBare = false;
  // Set on a node whose code caches, or those of a node below it, may hold a variable
  // resolution; always set on every ancestor of a node on which it is set (see
  // MarkResolutionsBelow), so a walk that clears resolutions skips any subtree whose
  // root lacks it.
  std::atomic<bool> resolutionsBelow{false};
  // ---- CFG text (config/cfg_format.cpp) ----
  // Read as a group ("{ ... }"): written as a group even while it has no subnodes.
  bool isGroup = false;
  // ---- end of CFG text ----

  ConfigNode() = default;
  ~ConfigNode();
  ConfigNode(const ConfigNode&) = delete;
  ConfigNode& operator=(const ConfigNode&) = delete;

  // ---- Record and pool ----
  void Reinitialize(ThreadStruct* ts);
  // Sets the name; the cached full names of the node and of its descendants no longer
  // hold.
  void SetName(ThreadStruct* ts, const char* name);
  void SetName(ThreadStruct* ts, const char* name, size_t length);
  // Puts a name of at most kConfigNodeInlineText bytes in the node's own text: what
  // SetName stores for such a name, without the lock or the parent's indexes, for a node
  // no other thread can reach yet and that has no parent.
  void StoreInlineName(const char* name, size_t length);
  const char* GetName() const { return nameText; }
  // The dotted full name (the root's is empty); valid until the node or an ancestor is
  // renamed or moved.
  const char* GetFullName(ThreadStruct* ts);
  bool IsUnderRoot(ThreadStruct* ts) const;
  // Data directory + full name with "." turned into "/" + ".cfv".
  sstring GetCfvPathname(ThreadStruct* ts);
  // Where the node's text came from, for messages: the .cfv path for the root and for
  // nodes whose parent is under the root, the full name otherwise.
  sstring GetFilePathname(ThreadStruct* ts);
  Data* GetData(ThreadStruct* ts);
  // The node a node-type value refers to; null when it refers to nothing, or to a node
  // that has been freed since the reference was made.
  ConfigNode* ReferencedNode() const {
    if (nodeValue == nullptr || nodeValue->deleted || nodeValue->incarnation != nodeValueIncarnation) return nullptr;
    return nodeValue;
  }
  // Registers a cache (of a code node) that resolved to this node, so that freeing this
  // node tells it (ForgetResolvedNode); a cache is registered with one node at a time,
  // and registering it again elsewhere moves it. RemoveReferrer takes it out again (the
  // cache does so when it is destroyed or re-resolved). Both are constant-time.
  void AddReferrer(ThreadStruct* ts, ConfigNodeCache* holder);
  void RemoveReferrer(ConfigNodeCache* holder);

  // ---- Lookup ----
  // Looks path up below this node (dotted names, "*." deep search, "root." on the root,
  // leading "." for the parent, "lang_" redirection). reportError raises the lookup
  // error on a miss; createMissing creates missing nodes (empty, loaded, not modified).
  ConfigNode* GetSubnode(ThreadStruct* ts, const char* path, bool deep = false,
                         bool reportError = true, bool createMissing = false,
                         bool redirect = true);
  ConfigNode* GetSubnode(ThreadStruct* ts, const sstring& path, bool deep = false,
                         bool reportError = true, bool createMissing = false,
                         bool redirect = true) {
    return GetSubnode(ts, path.text, deep, reportError, createMissing, redirect);
  }
  // The worker behind GetSubnode for a path of length bytes (not necessarily
  // NUL-terminated).
  ConfigNode* ResolveSubnodePath(ThreadStruct* ts, const char* path, size_t length, bool deep,
                                 bool reportError, bool createMissing, bool redirect);
  bool SubnodeExists(ThreadStruct* ts, const char* path);
  // For many plain names asked of one folder node in a row: the names in its data folder
  // as one listing finds them now (ConfigTreeLoader::ListDataFolder); false where the
  // node is no loaded folder node whose lookups stay on it, or nothing was listed.
  bool ListDataFolderNames(ThreadStruct* ts, std::unordered_set<std::string>& names);
  // SubnodeExists for one of those names: a name with no subnode here, and which the
  // listing lacks as a folder, a ".cfv" and a ".cfg" file, is one the lookup's own probe
  // of the folder would not have found at the listing's moment, so it is not probed
  // again. Null folderNames (or a name that is no plain one) asks SubnodeExists.
  bool PlainSubnodeExists(ThreadStruct* ts, const char* name, const std::unordered_set<std::string>* folderNames);
  // The direct subnode of that name, without loading, probing or redirection; null when
  // there is none (the lookup map is built when the node is large enough).
  ConfigNode* FindDirectSubnode(ThreadStruct* ts, const char* name, size_t length) {
    return FindDirectSubnode(ts, name, length, ConfigNameHashOf(name, length));
  }
  // The same, for a caller that asks several nodes for one name: hash is
  // ConfigNameHashOf(name, length), computed once by the caller.
  ConfigNode* FindDirectSubnode(ThreadStruct* ts, const char* name, size_t length, uint32_t hash);

  // ---- Subnodes and iteration ----
  int64_t NumNodes(ThreadStruct* ts);  // loads first
  ConfigNode* GetSubnodeByNumber(ThreadStruct* ts, int64_t index);  // loads first
  ConfigNode* FirstSubnode(ThreadStruct* ts);  // loads; uses iterationIndex
  ConfigNode* NextSubnode(ThreadStruct* ts);
  // Local-index access that neither loads nor touches iterationIndex.
  int64_t SubnodeCount() const { return nodes == nullptr ? 0 : static_cast<int64_t>(nodes->size()); }
  ConfigNode* SubnodeAt(int64_t index) const { return (*nodes)[static_cast<size_t>(index)]; }

  // ---- Changing the tree ----
  void AddSubnode(ThreadStruct* ts, ConfigNode* child, ConfigNode* before = nullptr,
                  ConfigNode* after = nullptr, bool markModified = false);
  void RemoveSubnode(ThreadStruct* ts, ConfigNode* child);
  void ReplaceSubnode(ThreadStruct* ts, ConfigNode* oldNode, ConfigNode* newNode);
  void DeleteAllSubnodes(ThreadStruct* ts);
  void Unload(ThreadStruct* ts);
  // Reads an unloaded node through the installed loader; nothing when loaded. A read
  // that raises leaves the node as it was (unloaded, nothing added), so the next access
  // reads it again from the start.
  void Load(ThreadStruct* ts);
  // Frees a subnode (for a subnode of profiles, also the profile's files).
  void DeleteNode(ThreadStruct* ts, ConfigNode* child);
  void MarkModified(ThreadStruct* ts, bool markParents = true, bool markSubnodes = false);
  void ClearModified(ThreadStruct* ts, bool recursive);
  // Gives the node and its ancestors a new generation stamp without marking anything
  // modified, so option caches above it see a value change.
  void TouchGeneration();
  void ResetLookupMap();
  void DeleteLookupMap();

  // ---- Values (config_access.cpp) ----
  const char* GetStringValue(ThreadStruct* ts);
  const char* GetValue(ThreadStruct* ts) { return GetStringValue(ts); }
  bool GetBoolValue(ThreadStruct* ts);
  int64_t GetIntValue(ThreadStruct* ts);
  uint64_t GetUIntValue(ThreadStruct* ts);
  int64_t GetInt64Value(ThreadStruct* ts);
  uint64_t GetUInt64Value(ThreadStruct* ts);
  uint64_t GetUnsignedValue(ThreadStruct* ts) { return GetUInt64Value(ts); }
  double GetFloatValue(ThreadStruct* ts);
  Table* GetTableValue(ThreadStruct* ts);
  ConfigNode* GetNodeValue(ThreadStruct* ts);
  int64_t GetByteSizeValue(ThreadStruct* ts);
  int64_t GetOctalValue(ThreadStruct* ts);

  void SetStringValue(ThreadStruct* ts, const char* text);
  void SetBoolValue(ThreadStruct* ts, bool flag);
  void SetIntValue(ThreadStruct* ts, int64_t n);
  void SetInt64Value(ThreadStruct* ts, int64_t n);
  void SetUIntValue(ThreadStruct* ts, uint64_t n);
  void SetUInt64Value(ThreadStruct* ts, uint64_t n);
  void SetFloatValue(ThreadStruct* ts, double x);
  void SetTableValue(ThreadStruct* ts, Table* table);
  void SetDataValue(ThreadStruct* ts, Data* data);
  void SetNodeValue(ThreadStruct* ts, ConfigNode* node);
  // Makes the node a string node holding text, whatever its type was.
  void AssignString(ThreadStruct* ts, const char* text);

  ConfigNode* SetSubnodeString(ThreadStruct* ts, const char* path, const char* text);
  ConfigNode* SetSubnodeBool(ThreadStruct* ts, const char* path, bool flag);
  ConfigNode* SetSubnodeInt64(ThreadStruct* ts, const char* path, int64_t n);
  ConfigNode* SetSubnodeFloat(ThreadStruct* ts, const char* path, double x);
  ConfigNode* SetSubnodeTable(ThreadStruct* ts, const char* path, Table* table);
  ConfigNode* SetSubnodeData(ThreadStruct* ts, const char* path, Data* data);
  ConfigNode* SetSubnodeNode(ThreadStruct* ts, const char* path, ConfigNode* node);
  const char* GetSubnodeString(ThreadStruct* ts, const char* path);

  void CopyValueFrom(ThreadStruct* ts, ConfigNode* source);
  ConfigNode* Clone(ThreadStruct* ts);
  void UrlDecodeValue(ThreadStruct* ts);

  // ---- CFG text (config/cfg_format.cpp) ----
  // Builds this node from the tokens at position onward and leaves position after the
  // last token used; nameConsumed: the node is an unnamed list element.
  void BuildFromTokens(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                       int64_t& position, int32_t mode, bool nameConsumed);
  // The node as CFG text in a new fstring the caller releases. indent may be null;
  // nameOverride null writes the node's own name; optionBits are CfgWriteOption bits.
  fstring* WriteConfigText(ThreadStruct* ts, fstring* indent, bool onlyModified,
                           bool includeDescriptions, const char* nameOverride,
                           uint32_t optionBits);
  sstring ToConfigString(ThreadStruct* ts, const sstring& indent = sstring(),
                         bool onlyModified = false, bool includeDescriptions = true,
                         const char* nameOverride = nullptr, uint32_t optionBits = 0);
  // ---- end of CFG text ----

  // ---- Data directory (config/read_config_file.cpp) ----
  // Writes the node as CFG text (every node, without descriptions, CR LF after the last
  // line) to data directory + full name as a path + ".cfg", atomically; missing folders
  // are made with security.database_directory_permissions.
  void SaveToFile(ThreadStruct* ts);
  // ---- end of data directory ----

  // ---- Tarvic evaluation (tarvic/config_node_evaluate.cpp) ----
  // Evaluates this code node after clearing the loop-control flags; with expand, the
  // result's text is expanded (variable references, embedded code). A new result node
  // that the caller frees.
  ConfigNode* Evaluate(ThreadStruct* ts, bool asStatements = false, bool expand = false);
  // Evaluates with the caller's flags record; loop-control flags are left as they are.
  ConfigNode* EvaluateWithFlags(ThreadStruct* ts, EvaluationFlags* flags);
  // ---- end of Tarvic evaluation ----

  // Internal: stores text as the string value (inline or in longValue).
  void StoreText(ThreadStruct* ts, const char* text, size_t length);

 private:
  ConfigNode* LookupName(ThreadStruct* ts, const char* name, size_t length, bool deep,
                         bool reportError, bool createMissing, bool redirect, bool mayRestore);
  // AddSubnode's every case, under the tree lock AddSubnode holds; AddSubnode itself
  // takes the plain append at the end.
  void AddSubnodeLocked(ThreadStruct* ts, ConfigNode* child, ConfigNode* before, ConfigNode* after,
                        bool markModified);
  void BuildLookupMap();
  void ReserveSubnodeKeys(size_t count);
  // The node's place in the tree changed (renamed, or moved with AddSubnode or
  // ReplaceSubnode): its cached full name, and those below it, no longer hold.
  void InvalidateFullNames();
  // CFG builder steps after the name and for the value part.
  void BuildAfterName(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count,
                      int64_t& position, int32_t mode);
  // Takes the value token at position as the node's string, noting its bare form.
  void AssignReadValue(ThreadStruct* ts, CfgParsingContext* tokens, int64_t position);
  void BuildValue(ThreadStruct* ts, CfgParsingContext* tokens, int64_t count, int64_t& position,
                  int32_t mode);
};
// Four cache lines a node (see the order of the fields).
static_assert(sizeof(ConfigNode) == 256, "a configuration node fills four cache lines");

// ---- Pool and constructors ----
// The header at the start of each pool block's memory, followed by the nodes from the
// next aligned address on. A context's blocks are listed in its nodeBlocks.
struct ConfigNodeBlock {
  ConfigNode* first = nullptr;
  int64_t count = 0;
  // The context carving from the block; null once that context has ended (the block is
  // then spare, or orphaned while nodes in it are still in use). Changed only under the
  // pool lock; the owner itself reads it without the lock.
  std::atomic<ThreadStruct*> owner{nullptr};
  // An orphaned block's nodes still in use (under the pool lock).
  int64_t nodesInUse = 0;
  // Nodes are built when first carved, not when the block is made: a short run uses a
  // small part of its first block, and building all of them up front touched every page
  // of it. The nodes below this index are built (they are carved in order from 0).
  int64_t constructed = 0;
};
// Ends ts's use of the node pool when its context ends (the context's destructor calls
// it before the context's fstrings go): takes back the nodes returned to it, puts each
// of its wholly free blocks on the spare list and leaves the others to the nodes still in
// use in them. The node texts of free nodes go back to their owners first.
void ReleaseConfigNodePool(ThreadStruct* ts);

// Figures of the process's node pool.
struct ConfigNodePoolStatistics {
  int64_t blocks = 0;          // blocks taken from the memory manager (never given back)
  int64_t spareBlocks = 0;     // wholly free blocks waiting for a context that needs one
  int64_t orphanedBlocks = 0;  // blocks of ended contexts that still hold nodes in use
};
ConfigNodePoolStatistics GetConfigNodePoolStatistics();

// Sets resolutionsBelow on the node and its ancestors (up to the first one that has it,
// whose ancestors have it too).
void MarkResolutionsBelow(ConfigNode* node);

// A node from ts's pool, reinitialized; name and value are left for the caller to set.
ConfigNode* new_ConfigNode(ThreadStruct* ts);
// Frees node and its owned subnodes (not detaching it from its parent: detach first or
// use DeleteNode). Each goes back to the pool of the context that owns its block.
void delete_ConfigNode(ThreadStruct* ts, ConfigNode* node);
ConfigNode* new_ConfigNode_child(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                 bool loaded, bool addToParent);
ConfigNode* new_ConfigNode_child_with_value(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                            bool loaded, bool addToParent, const char* text);
// The same with the lengths of name and text given (for callers that know them, such as
// the parser with its fixed names).
ConfigNode* new_ConfigNode_child_with_value(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                            size_t nameLength, bool loaded, bool addToParent,
                                            const char* text, size_t textLength);
// A loaded string node whose parentNode names parent (may be null), not added to it.
ConfigNode* new_ConfigNode_named(ThreadStruct* ts, ConfigNode* parent, const char* name);
ConfigNode* new_ConfigNode_named(ThreadStruct* ts, ConfigNode* parent, const char* name,
                                 size_t length);
// A name the code itself writes, for many nodes: its length and hash are worked out once.
// Never empty, and short enough to be stored in the node.
struct PreparedNodeName {
  const char* text;
  uint32_t length;
  uint32_t hash;
  explicit PreparedNodeName(const char* name)
      : text(name), length(static_cast<uint32_t>(strlen(name))), hash(ConfigNameHashOf(name, strlen(name))) {}
};
// new_ConfigNode_child_with_value(ts, parent, name, true, parent != nullptr, text) with
// the name prepared (the parser's fixed names): the same node, holding text as a string,
// loaded, and the last subnode of parent when parent is given, appended as AddSubnode
// appends.
ConfigNode* new_ConfigNode_prepared(ThreadStruct* ts, ConfigNode* parent, const PreparedNodeName& name,
                                    const char* text, size_t textLength);
// A parentless string node "untitled" that takes ownership of buffer as its value.
ConfigNode* new_ConfigNode_from_buffer(ThreadStruct* ts, fstring* buffer);
// Finds the node at path from the root (the lookup error when missing) and deletes it
// from its parent.
void delete_node_by_path(ThreadStruct* ts, const char* path);

// ---- Values as parentless nodes ----
ConfigNode* new_string_value_node(ThreadStruct* ts, const char* text);
ConfigNode* new_bool_value_node(ThreadStruct* ts, bool flag);
ConfigNode* new_int_value_node(ThreadStruct* ts, int64_t n);
ConfigNode* new_int64_value_node(ThreadStruct* ts, int64_t n);
ConfigNode* new_uint64_value_node(ThreadStruct* ts, uint64_t n);
ConfigNode* new_float_value_node(ThreadStruct* ts, double x);
ConfigNode* new_table_value_node(ThreadStruct* ts, Table* table);
ConfigNode* new_data_value_node(ThreadStruct* ts, Data* data);
ConfigNode* new_node_value_node(ThreadStruct* ts, ConfigNode* node);
// A value node of the source's type and value (a uint source gives an int node).
ConfigNode* new_value_node_copy(ThreadStruct* ts, ConfigNode* node);
