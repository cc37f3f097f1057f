// Where a profile's database keeps its files, the thread's own names for the main table
// and its information files, the database information node (database_info, kept in
// info.cfg) and the snapshot of the configuration the database was built with.
//
//   <database directory>           database.options.server.database_directory, else
//                                  Databases/<profile>/ in the data directory
//     main/                        the Database object's directory
//       info.cfg, info.cfg.lock    the database information and its lock file
//       config                     the configuration snapshot
//       items/<field>/             the item dictionaries
//
// Each thread holds its own information node, loaded on first use and written back
// under the info file's exclusive lock. A save re-reads the file and writes only what
// the thread changed since it last read or wrote it, merged into the file's content,
// so that processes writing the same database keep each other's changes. Files are
// replaced atomically (temporary file, fsync, rename).
#pragma once

#include "config/database_paths.h"
#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The thread's database information file (main directory + "info.cfg" unless the thread
// set another).
sstring get_database_info_pathname(ThreadStruct* ts);
// The thread's items folder (main directory + "items" unless the thread set another).
sstring get_items_directory(ThreadStruct* ts);
// Locks/EraseDatabase.lock in the data directory.
sstring get_erase_database_lock_pathname();

class DatabaseInfoHolder {
 public:
  // Reads the info file into the thread's node (made when missing, with an empty
  // processed_filenames). Without a profile the node stays unloaded. An older
  // processed_filenames text ("|!|" between paths) becomes one true entry per path.
  void Load(ThreadStruct* ts);
  // The thread's node, loaded first when it is not.
  ConfigNode* GetDatabaseInfoNode(ThreadStruct* ts);
  // Writes what the thread changed into the info file (nothing when the thread is
  // marked not to save). A save that would leave the file's text as it is writes
  // nothing; a missing file is always written. A working copy that the thread set as
  // scratch (an update's) is replaced whole without waiting for the disk: every update
  // makes it anew from info.cfg, so no crash needs it.
  void Save(ThreadStruct* ts);
  // Removes cached_date_range and saves; nothing when the node has none.
  void ClearCachedDateRange(ThreadStruct* ts);
  // Drops the thread's node unsaved: the info file changed under it (erased, replaced
  // by an import or by an update's commit); the next use reads the file again.
  void Forget(ThreadStruct* ts);
};

// The process's holder.
DatabaseInfoHolder* GetDatabaseInfoHolder();

// Writes the snapshot: a group "config" holding copies of the profile's log.fields,
// database.fields and database.cross_reference_groups (each must exist).
void write_database_config_snapshot(DatabaseInfoHolder* holder, ThreadStruct* ts);
// Applies an existing snapshot to the profile: its cross-reference groups replace the
// profile's, its fields join or replace the profile's. True when there was one.
bool load_database_config_snapshot(DatabaseInfoHolder* holder, ThreadStruct* ts);
// The snapshot, then the database information.
void save_database_config_and_info(ThreadStruct* ts);
