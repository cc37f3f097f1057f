// FileTransferSession: a logged-in connection to a remote file server, through which the
// FTP log source walks directories and downloads log files and the Tarvic built-in
// get_log_source_directory_contents lists a remote directory. FTPSession (ftp_session.h)
// and SFTPSession (sftp_session.h) are the two kinds.
//
// A session belongs to the thread that made it; nothing in it is locked.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

class FileTransferSession {
 public:
  FileTransferSession(ThreadStruct* ts, const sstring& host, const sstring& username, const sstring& password);
  virtual ~FileTransferSession();
  FileTransferSession(const FileTransferSession&) = delete;
  FileTransferSession& operator=(const FileTransferSession&) = delete;

  // Connects and logs in (the constructors of the kinds call it).
  virtual void Connect(ThreadStruct* ts) = 0;
  // Appends one entry node per entry of the current directory to result, named "0",
  // "1", ... in listing order, each holding label (the name as listed), pathname (the
  // current directory + "/" + name), is_directory (bool), type ("directory" or "file")
  // and file_size (int).
  virtual void ListDirectory(ConfigNode* result) = 0;
  virtual void ChangeDirectory(const sstring& directory) = 0;
  // Starts reading the file; true when the server refused it (no error is raised then).
  virtual bool OpenFile(const sstring& pathname) = 0;
  // Up to size bytes of the open file; 0 at its end. A transfer that fails before the
  // end raises.
  virtual int64_t Read(char* buffer, int64_t size) = 0;
  virtual void CloseFile() = 0;
  // Ends the session.
  virtual void Close() = 0;

  ThreadStruct* owner;
  // The server as given, "<name>" or "<name>:<port>"; connecting leaves only the name.
  sstring host;
  sstring username;
  // In clear text, as the server needs it; never written to a log or a message.
  sstring password;
};

// Cuts a port written after the first ":" of host off it and returns it: decimal digits
// after optional blanks (reading stops at the first other character; none give 0),
// taken modulo 65536. defaultPort when host has no ":".
uint16_t SplitHostAndPort(sstring& host, uint16_t defaultPort);

// The directory after a change from current to directory, as a path from the same
// origin as current: an absolute directory (or any directory while current is empty)
// replaces it, "." keeps it, ".." goes up one level ("/" stays "/"), and any other
// relative directory is joined to it.
sstring ResolveRemoteDirectory(const sstring& current, const sstring& directory);

// Whether pathname lies inside directory (or is it), compared by whole path components;
// *rest gets what follows directory, without the "/" between.
bool IsRemotePathUnder(const sstring& pathname, const sstring& directory, sstring* rest);

// Appends the entry node "<index>" described at ListDirectory to result.
void AppendDirectoryEntry(ThreadStruct* ts, ConfigNode* result, int64_t index, const sstring& label,
                          const sstring& pathname, bool isDirectory, int64_t fileSize);
