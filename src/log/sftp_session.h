// SFTPSession: the file-transfer session for servers reached over SSH (libssh). It logs
// in with the password, answering keyboard-interactive "Password:" prompts with it,
// and works through the SFTP subsystem.
//
// The server must prove it is the one met before: its host key is looked up in the
// known-hosts file (SSHKnownHostsPath). A key different from the recorded one is always
// refused. A server not yet recorded is refused too, unless the current profile's
// network.accept_new_ssh_host_keys is true; its key is then recorded, and from then on
// it must keep it.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstdint>

#include "log/file_transfer_session.h"

class SFTPSession : public FileTransferSession {
 public:
  // Connects and logs in at once (errors leave the constructor).
  SFTPSession(ThreadStruct* ts, const sstring& host, const sstring& username, const sstring& password);
  // Ends the SSH connection when Close has not.
  ~SFTPSession() override;

  void Connect(ThreadStruct* ts) override;
  void ListDirectory(ConfigNode* result) override;
  // Only remembered: the server sees the folder when it is listed.
  void ChangeDirectory(const sstring& directory) override;
  // The pathname exactly as given.
  bool OpenFile(const sstring& pathname) override;
  int64_t Read(char* buffer, int64_t size) override;
  void CloseFile() override;
  // Ends the SFTP channel and the SSH connection.
  void Close() override;

  ssh_session sshSession = nullptr;
  sftp_session sftpSession = nullptr;
  sftp_file sftpFile = nullptr;
  uint32_t port = 22;
  sstring currentDirectory;
  // Seconds the connection and each exchange with the server may take.
  int64_t timeoutSeconds = 60;

 private:
  void CheckHostKey(ThreadStruct* ts);
  void Authenticate(ThreadStruct* ts);
  // "SHA256:..." of the server's host key; "" when it cannot be had.
  sstring HostKeyFingerprint();
  // The libssh error text of the session, ready for a message.
  sstring SessionError();
  void Release();
};

// The known-hosts file SFTP servers are checked against: the preference
// network.ssh_known_hosts_file when it is set, else "ssh_known_hosts" in the data
// directory.
sstring SSHKnownHostsPath(ThreadStruct* ts);
