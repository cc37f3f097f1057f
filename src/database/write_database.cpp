#include "database/write_database.h"

#include <cstring>
#include <list>
#include <string>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/processed_files.h"

namespace {

// The name CFG text gives unnamed nodes (list elements, "{ ... }" items).
const char kUnnamedName[] = "uttl_int";
// Between paths in the older text form of processed_filenames.
const char kOldProcessedSeparator[] = "|!|";

ConfigNode* CurrentProfile(ThreadStruct* ts) { return ts->gs != nullptr ? ts->gs->currentProfile : nullptr; }

// Configuration files of the database are written with CR LF line ends: a line end
// without its CR gets one. The text between line ends is copied a line at a time (a
// byte at a time cost more than making the text, and it is made at every update).
std::string WithCRLFWriteDatabase(const char* text, size_t length) {
  std::string out;
  out.reserve(length + length / 16);
  size_t at = 0;
  while (at < length) {
    const void* found = memchr(text + at, '\n', length - at);
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : length;
    out.append(text + at, end - at);
    if (found == nullptr) break;
    if (end == 0 || text[end - 1] != '\r') out.push_back('\r');
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

std::string WithCRLFWriteDatabase(const sstring& text) {
  return WithCRLFWriteDatabase(text.text, static_cast<size_t>(text.length));
}

void WriteConfigurationFile(ThreadStruct* ts, const std::string& text, const sstring& path) {
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  WriteFileAtomically(ts, text.data(), static_cast<int64_t>(text.size()), path.text,
                      PermissionsPreference(ts, "database_file_permissions"), false);
}

void ForgetInfoNode(ThreadStruct* ts) {
  if (ts->databaseInfo != nullptr) delete_ConfigNode(ts, ts->databaseInfo);
  if (ts->databaseInfoBaseline != nullptr) delete_ConfigNode(ts, ts->databaseInfoBaseline);
  ts->databaseInfo = nullptr;
  ts->databaseInfoBaseline = nullptr;
  ts->databaseInfoLoaded = false;
}

// The information node and the defaulted paths of a thread belong to one profile; when
// the thread works on another one they are found afresh. Paths the thread set itself
// stay.
void SyncThreadProfile(ThreadStruct* ts) {
  ConfigNode* profile = CurrentProfile(ts);
  bool same = profile == ts->databaseInfoProfile &&
              (profile == nullptr || profile->incarnation == ts->databaseInfoProfileIncarnation);
  if (same) return;
  if (!ts->databaseInfoPathnameSet) ts->databaseInfoPathname = sstring();
  if (!ts->itemsDirectorySet) ts->itemsDirectory = sstring();
  ForgetInfoNode(ts);
  ts->databaseInfoProfile = profile;
  ts->databaseInfoProfileIncarnation = profile != nullptr ? profile->incarnation : 0;
}

ConfigNode* ChildWriteDatabase(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->FindDirectSubnode(ts, name, strlen(name));
}

// A node whose subnodes cannot be told apart by name (a list, or unnamed items).
bool HasAnonymousSubnodes(ConfigNode* node) {
  if (node->isList) return true;
  for (int64_t i = 0; i < node->SubnodeCount(); i++)
    if (strcmp(node->SubnodeAt(i)->GetName(), kUnnamedName) == 0) return true;
  return false;
}

// Same name, list mark, value and number of subnodes.
bool SameTreeShallow(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  if (strcmp(a->GetName(), b->GetName()) != 0 || a->isList != b->isList) return false;
  if (strcmp(a->GetStringValue(ts), b->GetStringValue(ts)) != 0) return false;
  return a->SubnodeCount() == b->SubnodeCount();
}

bool SameTree(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  if (!SameTreeShallow(ts, a, b)) return false;
  for (int64_t i = 0; i < a->SubnodeCount(); i++)
    if (!SameTree(ts, a->SubnodeAt(i), b->SubnodeAt(i))) return false;
  return true;
}

// Whether two nodes hold the same in every respect that a save merges or writes: names,
// values, group and list marks, and their subnodes in order.
bool IdenticalTree(ThreadStruct* ts, ConfigNode* a, ConfigNode* b) {
  if (a->isGroup != b->isGroup || !SameTreeShallow(ts, a, b)) return false;
  for (int64_t i = 0; i < a->SubnodeCount(); i++)
    if (!IdenticalTree(ts, a->SubnodeAt(i), b->SubnodeAt(i))) return false;
  return true;
}

void CopyOwnValue(ThreadStruct* ts, ConfigNode* target, ConfigNode* source) {
  target->AssignString(ts, source->GetStringValue(ts));
  target->isGroup = source->isGroup;
  target->isList = source->isList;
}

void ReplaceContent(ThreadStruct* ts, ConfigNode* target, ConfigNode* source) {
  target->DeleteAllSubnodes(ts);
  CopyOwnValue(ts, target, source);
  for (int64_t i = 0; i < source->SubnodeCount(); i++) target->AddSubnode(ts, source->SubnodeAt(i)->Clone(ts));
}

// Applies to target what changed from base to mine: values mine changed, subnodes mine
// added, and subnodes mine removed. What target holds besides stays.
void ApplyChanges(ThreadStruct* ts, ConfigNode* base, ConfigNode* mine, ConfigNode* target) {
  if (HasAnonymousSubnodes(base) || HasAnonymousSubnodes(mine) || HasAnonymousSubnodes(target)) {
    if (!SameTree(ts, base, mine)) ReplaceContent(ts, target, mine);
    return;
  }
  if (strcmp(base->GetStringValue(ts), mine->GetStringValue(ts)) != 0 || base->isGroup != mine->isGroup)
    CopyOwnValue(ts, target, mine);
  for (int64_t i = base->SubnodeCount() - 1; i >= 0; i--) {
    ConfigNode* removed = base->SubnodeAt(i);
    if (ChildWriteDatabase(ts, mine, removed->GetName()) != nullptr) continue;
    if (ConfigNode* held = ChildWriteDatabase(ts, target, removed->GetName())) target->DeleteNode(ts, held);
  }
  for (int64_t i = 0; i < mine->SubnodeCount(); i++) {
    ConfigNode* node = mine->SubnodeAt(i);
    ConfigNode* before = ChildWriteDatabase(ts, base, node->GetName());
    ConfigNode* held = ChildWriteDatabase(ts, target, node->GetName());
    if (before == nullptr) {
      // New in this thread: it replaces whatever the file has under that name.
      if (held != nullptr) target->DeleteNode(ts, held);
      target->AddSubnode(ts, node->Clone(ts));
    } else if (held == nullptr) {
      // Another writer removed it; it comes back only when this thread changed it.
      if (!SameTree(ts, before, node)) target->AddSubnode(ts, node->Clone(ts));
    } else {
      ApplyChanges(ts, before, node, held);
    }
  }
}

ConfigNode* NewInfoNode(ThreadStruct* ts) { return new_ConfigNode_named(ts, nullptr, "database_info"); }

// Reads the info file, when it exists, into node (the caller holds the lock); true when
// it existed. With bytes, the file's bytes as read are kept there.
bool ReadInfoFile(ThreadStruct* ts, ConfigNode* node, const sstring& path, sstring* bytes = nullptr) {
  if (!FileExists(ts, path)) return false;
  ReadConfigFileAtPath(ts, node, path, path.text, CFG_MODE_DATABASE_INFO, bytes);
  return true;
}

// processed_filenames as one text of paths between "|!|" becomes one true entry per
// path, named as the log sources name the files they record (so that they find them).
void ConvertOldProcessedFilenames(ThreadStruct* ts, ConfigNode* info) {
  ConfigNode* processed = ChildWriteDatabase(ts, info, "processed_filenames");
  if (processed == nullptr) return;
  sstring text(processed->GetStringValue(ts));
  if (text.IsEmpty() || strcmp(text.text, "_no_value") == 0) return;
  processed->AssignString(ts, "");
  processed->isGroup = true;
  std::list<sstring> paths;
  SplitByString(paths, text, sstring(kOldProcessedSeparator));
  for (const sstring& path : paths) {
    sstring name = EncodeProcessedFileName(path);
    if (name.IsEmpty()) continue;
    ConfigNode* entry = processed->GetSubnode(ts, name.text, false, false, true, false);
    entry->SetBoolValue(ts, true);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

sstring get_database_info_pathname(ThreadStruct* ts) {
  SyncThreadProfile(ts);
  if (ts->databaseInfoPathname.IsEmpty()) ts->databaseInfoPathname = get_main_database_directory(ts) + "info.cfg";
  return ts->databaseInfoPathname;
}

sstring get_items_directory(ThreadStruct* ts) {
  SyncThreadProfile(ts);
  if (ts->itemsDirectory.IsEmpty()) ts->itemsDirectory = get_main_database_directory(ts) + "items";
  return ts->itemsDirectory;
}

sstring get_erase_database_lock_pathname() {
  return JoinPath(JoinPath(get_log_analysis_info_directory(), "Locks"), "EraseDatabase.lock");
}

// ---------------------------------------------------------------------------
// The database information

DatabaseInfoHolder* GetDatabaseInfoHolder() {
  static DatabaseInfoHolder holder;
  return &holder;
}

void DatabaseInfoHolder::Load(ThreadStruct* ts) {
  SyncThreadProfile(ts);
  // 1. The node, with processed_filenames.
  if (ts->databaseInfo == nullptr) ts->databaseInfo = NewInfoNode(ts);
  ConfigNode* info = ts->databaseInfo;
  if (ChildWriteDatabase(ts, info, "processed_filenames") == nullptr)
    new_ConfigNode_child_with_value(ts, info, "processed_filenames", true, true, "");
  // 2. Nothing to read without a profile.
  if (CurrentProfile(ts) == nullptr) return;
  // 3. The file, read under its lock: once into the node, once as the base that a
  // later save compares the node with.
  sstring path = get_database_info_pathname(ts);
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  ConfigNode* baseline = NewInfoNode(ts);
  try {
    FileLock lock(ts, path + ".lock", true, false, true);
    ReadInfoFile(ts, info, path);
    ReadInfoFile(ts, baseline, path);
  } catch (...) {
    delete_ConfigNode(ts, baseline);
    throw;
  }
  if (ts->databaseInfoBaseline != nullptr) delete_ConfigNode(ts, ts->databaseInfoBaseline);
  ts->databaseInfoBaseline = baseline;
  // 4. The older form of processed_filenames.
  ConvertOldProcessedFilenames(ts, info);
  // 5.
  ts->databaseInfoLoaded = true;
}

ConfigNode* DatabaseInfoHolder::GetDatabaseInfoNode(ThreadStruct* ts) {
  SyncThreadProfile(ts);
  if (!ts->databaseInfoLoaded || ts->databaseInfo == nullptr) Load(ts);
  return ts->databaseInfo;
}

void DatabaseInfoHolder::Save(ThreadStruct* ts) {
  if (ts->databaseInfoDoNotSave) return;
  SyncThreadProfile(ts);
  if (!ts->databaseInfoLoaded || ts->databaseInfo == nullptr) Load(ts);
  ConfigNode* info = ts->databaseInfo;
  sstring path = get_database_info_pathname(ts);
  // Nothing changed since the thread last read or wrote the information: merged into the
  // file, its changes would leave the file's content as it is, so the file is not
  // written again. A file that is not there yet is written all the same (an update
  // expects its working copy to exist after a save).
  if (ts->databaseInfoBaseline != nullptr && IdenticalTree(ts, ts->databaseInfoBaseline, info) &&
      FileExists(ts, path))
    return;
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  ConfigNode* base = ts->databaseInfoBaseline != nullptr ? ts->databaseInfoBaseline : NewInfoNode(ts);
  ConfigNode* current = NewInfoNode(ts);
  try {
    // What the file holds now, with this thread's changes on top; written whole.
    FileLock lock(ts, path + ".lock", true, false, true);
    // The file is read once: its bytes are both the base of the merge and what the new
    // text is compared with.
    sstring held;
    bool exists = ReadInfoFile(ts, current, path, &held);
    ApplyChanges(ts, base, info, current);
    sstring text = current->ToConfigString(ts, sstring(), false, false);
    if (!text.EndsWithChar('\n')) text += "\n";
    std::string content = WithCRLFWriteDatabase(text);
    // Changes that leave the file's text as it is (a value set again, a group made
    // anew) need no new file.
    bool unchanged = exists && held.length == static_cast<int64_t>(content.size()) &&
                     memcmp(held.text, content.data(), content.size()) == 0;
    if (!unchanged) {
      if (ts->databaseInfoScratch && exists) {
        // A working copy (an update's): made anew from info.cfg when each update starts
        // and read by that update alone, so a crash that cut a write short loses
        // nothing. It is still replaced whole, but nothing waits for the disk.
        WriteScratchFile(ts, sstring(content.data(), static_cast<int64_t>(content.size())), path);
      } else {
        WriteConfigurationFile(ts, content, path);
      }
    }
  } catch (...) {
    delete_ConfigNode(ts, current);
    if (base != ts->databaseInfoBaseline) delete_ConfigNode(ts, base);
    throw;
  }
  delete_ConfigNode(ts, current);
  // From now on only later changes of this thread are its own.
  delete_ConfigNode(ts, base);
  ts->databaseInfoBaseline = info->Clone(ts);
}

void DatabaseInfoHolder::ClearCachedDateRange(ThreadStruct* ts) {
  ConfigNode* info = GetDatabaseInfoNode(ts);
  ConfigNode* range = ChildWriteDatabase(ts, info, "cached_date_range");
  if (range == nullptr) return;
  info->DeleteNode(ts, range);
  Save(ts);
}

void DatabaseInfoHolder::Forget(ThreadStruct* ts) { ForgetInfoNode(ts); }

// ---------------------------------------------------------------------------
// The configuration snapshot

namespace {

const char* const kSnapshotNodes[] = {"log.fields", "database.fields", "database.cross_reference_groups"};

sstring SnapshotPathname(ThreadStruct* ts) { return get_main_database_directory(ts) + "config"; }

}  // namespace

void write_database_config_snapshot(DatabaseInfoHolder* holder, ThreadStruct* ts) {
  ConfigNode* profile = CurrentProfile(ts);
  if (profile == nullptr) RAISE_INTERNAL_MISC(ts);
  std::string text = "config = {\n";
  for (const char* path : kSnapshotNodes) {
    ConfigNode* node = profile->GetSubnode(ts, path, false, true, false, true);
    // Written under a plain placeholder name, which then becomes the dotted path: as a
    // bare dotted name it reads back into the profile's node at that path.
    sstring rendered = node->ToConfigString(ts, sstring("  "), false, false, "snapshot_node");
    std::string part(rendered.text, static_cast<size_t>(rendered.length));
    const std::string placeholder = "  snapshot_node";
    if (part.compare(0, placeholder.size(), placeholder) != 0) RAISE_INTERNAL_MISC(ts);
    part.replace(0, placeholder.size(), std::string("  ") + path);
    text += part;
    if (part.empty() || part.back() != '\n') text += "\n";
  }
  text += "}\n";
  std::string content = WithCRLFWriteDatabase(text.data(), text.size());
  sstring path = SnapshotPathname(ts);
  // Every update saves the snapshot again; the same configuration needs no new file.
  if (!FileHoldsText(ts, path, content.data(), static_cast<int64_t>(content.size())))
    WriteConfigurationFile(ts, content, path);
}

bool load_database_config_snapshot(DatabaseInfoHolder* holder, ThreadStruct* ts) {
  ConfigNode* profile = CurrentProfile(ts);
  if (profile == nullptr) RAISE_INTERNAL_MISC(ts);
  sstring path = SnapshotPathname(ts);
  if (!FileExists(ts, path)) return false;
  // The database's groups replace the profile's; its fields join the profile's.
  profile->GetSubnode(ts, "database.cross_reference_groups", false, true, false, true)->DeleteAllSubnodes(ts);
  ReadConfigFileAtPath(ts, profile, path, path.text, CFG_MODE_NO_NAME_CHECK);
  localize_field_labels(ts);
  return true;
}

void save_database_config_and_info(ThreadStruct* ts) {
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  write_database_config_snapshot(holder, ts);
  holder->Save(ts);
}
