// The log-source factory: a profile's log.source node (one subnode per log source entry,
// each with a type and the keys of that type) becomes the LogSource that the log reader
// reads. CreateLogSource always hands back one MultipleLogSource over the enabled
// entries; CreateLogSourceFromNode builds the source of one entry.
//
// Entry keys by type (required unless marked optional):
//   local       pathname, process_subdirectories, pattern_is_regular_expression,
//               file_mask (optional: the pattern, pathname then being the folder)
//   subprocess  directory
//   command     command
//   odbc        query, server.dsn, server.username, server.password, server.type,
//               server.database_name
//   stdin       (none)
//   ftp, sftp   hostname (or an "ftp://" / "sftp://" URL), username, password, pathname,
//               pattern_is_regular_expression, use_passive, process_subdirectories and
//               file_mask (optional)
//   http        hostname (or an "http://" URL), pathname
//   all         disabled (optional): true leaves the entry out
// The subprocess source never skips seen data; every other source gets the skip flag.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class LogSource;
class MultipleLogSource;

// A MultipleLogSource over the enabled entries of the node, each child's part_number
// being its entry's position (disabled entries counted), or -1 when the node has one
// entry, as the build declares its reading steps; null when the node has no entries. The
// skip flag becomes every source's skip_seen_data. A failing entry fails the whole call,
// and nothing built before it is left behind.
MultipleLogSource* CreateLogSource(ThreadStruct* ts, ConfigNode* logSourceNode, bool skipSeenData);

// The source of one entry, owned by the caller. A local pathname holding "{=" and "=}" is
// expanded as expression text only when the entry comes from the profile's
// configuration (fromConfiguration): an entry built from anything else (a file name
// handed over by another process) is taken literally.
LogSource* CreateLogSourceFromNode(ThreadStruct* ts, ConfigNode* entry, bool skipSeenData,
                                   bool fromConfiguration = false);

// The maker of an "odbc" entry's source, from the entry's server.dsn, server.username,
// server.password (stored form), server.type, server.database_name and query. The
// source reads through the SQL back ends, which sit above the log sources and install
// the maker at start-up; until then an "odbc" entry raises "Internal: the ODBC log
// source is not available yet".
using ODBCLogSourceMaker = LogSource* (*)(ThreadStruct* ts, const sstring (&values)[6], bool skipSeenData);
void SetODBCLogSourceMaker(ODBCLogSourceMaker maker);

// A local entry's folder and file mask: with a file mask, the pathname is the folder;
// otherwise the pathname (a "/" added when it names an existing folder) is split after
// its last "/", a name without one lying in ".". An empty mask is "*". Backslashes of a
// pathname written on Windows count as "/", except inside a regular-expression mask.
void SplitLocalLogPathname(ThreadStruct* ts, const sstring& pathname, const sstring& fileMask,
                           bool patternIsRegularExpression, sstring* directory, sstring* pattern);

// A remote entry's folder and file mask: with a file mask, the pathname is the folder;
// otherwise one trailing "/" is dropped and the rest split at its last "/" (no "/": the
// folder "."). An empty folder is "/".
void SplitRemoteLogPathname(const sstring& pathname, const sstring& fileMask, sstring* directory, sstring* pattern);

// An entry's server, account and path given as one URL, split.
struct LogSourceURLParts {
  sstring type;      // "ftp", "sftp" or "http"
  sstring hostname;  // "host" or "host:port"
  sstring username;
  sstring password;
  sstring pathname;
};

// Splits a URL "ftp://", "sftp://" or "http://" [user:password@] host[:port] [/path].
// Parts the URL does not give keep the entry's values (hostname and pathname required,
// username and password empty when absent); a URL with neither user part nor path only
// sets the host. Without a user part the account is the anonymous one ("ftp" and
// preferences network.anonymous_ftp_password). An "http://" path always begins with
// "/". The entry itself is not changed, so that a password from a URL never lands in a
// saved profile. Messages show a URL with its user part masked.
LogSourceURLParts ParseLogSourceURL(ThreadStruct* ts, ConfigNode* entry, const sstring& url);

// The URL with the user part (between "://" and the last "@") replaced by "****".
sstring MaskURLUserInfo(const sstring& url);
