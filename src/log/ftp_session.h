// FTPSession: an FTP client (RFC 959) for the FTP log source. It logs in with USER and
// PASS, transfers in image type, opens a fresh data connection for every listing and
// file (passive with PASV, or active with PORT), reads Unix-style and DOS-style LIST
// output, and retrieves files with RETR.
//
// What the server says is not trusted further than the conversation needs: a passive
// data connection goes to the address the control connection is connected to (only
// the port is taken from the PASV reply), an active one is accepted only from that
// address and within the time-out, and a transfer counts as complete only when the
// server closed the data connection and then confirmed the transfer with a 2xx reply.
// The password is never traced.
#pragma once

#include <cstdint>

#include "log/file_transfer_session.h"

class UnixSocket;

class FTPSession : public FileTransferSession {
 public:
  // Connects and logs in at once (errors leave the constructor).
  FTPSession(ThreadStruct* ts, const sstring& host, const sstring& username, const sstring& password, bool passive);
  // Releases the connections without talking to the server; Close ends the session
  // properly.
  ~FTPSession() override;

  void Connect(ThreadStruct* ts) override;
  void ListDirectory(ConfigNode* result) override;
  void ChangeDirectory(const sstring& directory) override;
  bool OpenFile(const sstring& pathname) override;
  int64_t Read(char* buffer, int64_t size) override;
  void CloseFile() override;
  void Close() override;

  UnixSocket* controlSocket = nullptr;
  UnixSocket* dataSocket = nullptr;
  // The listening socket of an active-mode data connection; -1 when none.
  int listeningSocket = -1;
  bool foundEOF = false;
  bool passive;
  // The directory changed to, as a path from the login directory (or from "/").
  sstring currentDirectory;
  // The reply that ends the current data transfer has been read.
  bool transferReplyRead = false;
  uint16_t port = 21;
  // Seconds a read from either connection, and the wait for an active-mode data
  // connection, may take.
  int64_t timeoutSeconds = 60;
  // The addresses of the control connection: the server's and this side's.
  sstring peerAddress;
  sstring localAddress;

 private:
  // Sends the command and its CR LF; shown is what the debug line shows.
  void SendCommand(const sstring& command, const char* shown = nullptr);
  sstring Expect(const char* e1, const char* e2 = nullptr, const char* e3 = nullptr, const char* e4 = nullptr);
  void SetUpDataConnection();
  void OpenPassiveDataConnection();
  void OpenActiveDataConnection();
  void AcceptDataConnection();
  void CloseDataSocket();
  void CloseListeningSocket();
  // Reads the 2xx reply that confirms the transfer (anything else raises).
  void ReadTransferReply();
  [[noreturn]] void RaiseTransferFailed(const char* reasonKey);
  // The file being read, for messages.
  sstring openPathname;
  bool fileOpen = false;
};

// What LIST sent, as entries of the folder currentDirectory (see ListDirectory): each line
// of Unix style ("drwxr-xr-x 2 user group 4096 Jan  5 12:34 logs") or DOS style
// ("01-05-20  12:34PM  <DIR>  logs") that names a file or a folder; other lines ("total
// 12", links, blank lines) are passed over. Returns the count appended.
int64_t ParseFTPListing(ThreadStruct* ts, const sstring& listing, const sstring& currentDirectory, ConfigNode* result);
