// Finding the data directory VedIvuzidarInfo at start-up.
//
// Searched relative to the working directory (which main sets to the executable's
// folder): the folder "VedIvuzidarInfo" there (renamed from its old name "QuorlinInfo"
// when only that exists) when it can be written; else the pointer file
// "VedIvuzidarInfoDirLoc" (then "/etc/quorlin/VedIvuzidarInfoDirLoc"), whose text names
// the folder; else "/etc/quorlin/VedIvuzidarInfo", then "/var/quorlin/VedIvuzidarInfo"
// (whose default profile lies in its profiles folder). As a last resort the folder is
// made in the working directory (mode 0750, never world-writable). Once found, or once
// "-laid" named it, later searches return at once.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Whether the data directory is known (found, or given with -laid).
bool is_log_analysis_info_directory_known();
void set_log_analysis_info_directory_known(bool known);

// The -laid option: the data directory is the path given, the default profile its
// default_profile.cfg, and no search follows.
void set_log_analysis_info_directory_from_option(ThreadStruct* ts, const sstring& path);

// The search (see above). With raiseOnFailure, a search that ends without a folder
// raises ERROR_INTERNAL_MISC.
void find_log_analysis_info_directory(ThreadStruct* ts, bool raiseOnFailure);

// Creates an empty file at the default profile's path when none is there, with
// security.default_profile_permissions.
void ensure_default_profile_exists(ThreadStruct* ts);

// Creates the folder (mode 0750) when nothing exists at the path; one trailing "/" is
// ignored; an empty path does nothing; failures are silent.
void make_directory_if_missing(const sstring& path);
