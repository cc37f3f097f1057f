// The self-update of an installation that its user unpacked into a folder of their own:
// the program beside its VedIvuzidarInfo folder, both writable by the user who runs the
// update and owned by that user. An installation of the system's package manager (a
// program that the dpkg database lists), one that belongs to another user, or a program
// made read-only is refused with a message that says so; it is updated through the
// package manager or by its owner.
//
// The update server is the preference miscellaneous.update_server: "https://<host>[:<port>]",
// or plain "http://" only for a server on this machine (loopback). It serves, below
// "/download/quorlin/<version>/": "VedIvuzidarInfo/checksums.cfg" (the group `checksums`,
// one group per file with `pathname`, below VedIvuzidarInfo with "/", and `checksum`,
// the MD5 of the file as 32 hexadecimal digits), "VedIvuzidarInfo/<pathname>" for each
// file, "quorlin_<arch>" (the program for the platform) and "quorlin_<arch>.sha256"
// (its SHA-256 in hexadecimal, as sha256sum writes it); and "/production-version", the
// version installed when command_line.update_to_version gives none.
//
// Two phases, one process each. The first (the running program) downloads into
// VedIvuzidarInfo/update every data file whose MD5 differs from the list, and the new
// program, and verifies each against its checksum; a file that does not match, or a
// listed path that is not a plain file path inside VedIvuzidarInfo, ends the update
// before anything is replaced. It then starts the new program for the second phase and
// waits for it, holding Locks/update_phase.lock all along (a second update waits). The
// second phase (the new program, which thus shows that it runs) checks the downloads
// again, writes each replacement beside its target, and only when all are written asks
// the running system to stop (IPC/Updating, IPC/Terminate), renames them into place
// (the old data files kept as "<file>.bak", the old program as "<program>.bak", for
// going back) and asks for the restart (IPC/Restart, which the service acts on).
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The action handler (both phases; volatile.update_phase tells them apart).
void update_installation(ThreadStruct* ts);

// A pathname of the checksum list that names a file inside VedIvuzidarInfo: names
// joined by "/", none empty, none beginning with "." (so no ".."), no "\" or control
// characters, not below the folder "update" the downloads go to.
bool IsUpdatePathnameSafe(const sstring& pathname);

// A version or platform name: letters, digits, ".", "-" and "_", not beginning with
// ".", at most 64 characters.
bool IsPlainUpdateName(const sstring& name);

// True when a "*.list" file of the package manager's folder (dpkg's info folder) names
// the path as a file it installed.
bool IsListedByPackageManager(const sstring& path, const sstring& infoFolder);

// The digest of the file's bytes as lowercase hexadecimal: "md5" or "sha256". Raises
// ERROR_READ_FILE_MSG when the file cannot be read.
sstring FileDigestHex(ThreadStruct* ts, const sstring& path, const char* algorithm);

// Raises the refusal when the program at executable (with the data directory) is no
// installation this user can update (see the comment at the top); returns otherwise.
void CheckInstallationCanBeUpdated(ThreadStruct* ts, const sstring& executable, const sstring& dataDirectory,
                                   const sstring& packageInfoFolder);
