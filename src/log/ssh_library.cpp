// libssh, loaded when the program first reads a log over SFTP rather than at start-up
// (see core/shared_library.h): the functions the program calls are defined here with the
// declarations of <libssh/libssh.h> and <libssh/sftp.h> and forward to the library.
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its headers.
constinit LazySharedLibrary sshLibrary{"libssh.so.4", "SSH library"};

}  // namespace

// Defines one forwarding function per libssh call, all bound to the same sshLibrary object. Each
// entry names the library, the return type, the function, its parameter list in parentheses and
// then the bare argument names in the same order; sftp_read, for example, passes on file, buf and
// count, while ssh_new takes (void) and passes (). Return and parameter types have to agree with
// the libssh headers included above, since those already declare the functions. A libssh function
// newly called by the program needs its own entry here, and the list is kept in alphabetical
// order.
QUORLIN_LAZY_FUNCTION(sshLibrary, void, sftp_attributes_free, (sftp_attributes file), (file))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, sftp_close, (sftp_file file), (file))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, sftp_closedir, (sftp_dir dir), (dir))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, sftp_dir_eof, (sftp_dir dir), (dir))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, sftp_free, (sftp_session sftp), (sftp))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, sftp_get_error, (sftp_session sftp), (sftp))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, sftp_init, (sftp_session sftp), (sftp))
QUORLIN_LAZY_FUNCTION(sshLibrary, sftp_session, sftp_new, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, sftp_file, sftp_open,
                      (sftp_session session, const char *file, int accesstype, mode_t mode),
                      (session, file, accesstype, mode))
QUORLIN_LAZY_FUNCTION(sshLibrary, sftp_dir, sftp_opendir, (sftp_session session, const char *path), (session, path))
QUORLIN_LAZY_FUNCTION(sshLibrary, ssize_t, sftp_read, (sftp_file file, void *buf, size_t count), (file, buf, count))
QUORLIN_LAZY_FUNCTION(sshLibrary, sftp_attributes, sftp_readdir, (sftp_session session, sftp_dir dir), (session, dir))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, ssh_clean_pubkey_hash, (unsigned char **hash), (hash))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_connect, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, ssh_disconnect, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, ssh_free, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, const char *, ssh_get_error, (void *error), (error))
QUORLIN_LAZY_FUNCTION(sshLibrary, char *, ssh_get_fingerprint_hash,
                      (enum ssh_publickey_hash_type type, unsigned char *hash, size_t len), (type, hash, len))
QUORLIN_LAZY_FUNCTION(sshLibrary, char *, ssh_get_issue_banner, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_get_publickey_hash,
                      (const ssh_key key, enum ssh_publickey_hash_type type, unsigned char **hash, size_t *hlen),
                      (key, type, hash, hlen))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_get_server_publickey, (ssh_session session, ssh_key *key), (session, key))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_is_connected, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, ssh_key_free, (ssh_key key), (key))
QUORLIN_LAZY_FUNCTION(sshLibrary, ssh_session, ssh_new, (void), ())
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_options_set,
                      (ssh_session session, enum ssh_options_e type, const void *value), (session, type, value))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_session_export_known_hosts_entry,
                      (ssh_session session, char **pentry_string), (session, pentry_string))
QUORLIN_LAZY_FUNCTION(sshLibrary, enum ssh_known_hosts_e, ssh_session_is_known_server, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, void, ssh_string_free_char, (char *s), (s))
QUORLIN_LAZY_FUNCTION(sshLibrary, const char *, ssh_string_get_char, (ssh_string str), (str))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_userauth_kbdint,
                      (ssh_session session, const char *user, const char *submethods), (session, user, submethods))
QUORLIN_LAZY_FUNCTION(sshLibrary, const char *, ssh_userauth_kbdint_getinstruction, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, const char *, ssh_userauth_kbdint_getname, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_userauth_kbdint_getnprompts, (ssh_session session), (session))
QUORLIN_LAZY_FUNCTION(sshLibrary, const char *, ssh_userauth_kbdint_getprompt,
                      (ssh_session session, unsigned int i, char *echo), (session, i, echo))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_userauth_kbdint_setanswer,
                      (ssh_session session, unsigned int i, const char *answer), (session, i, answer))
QUORLIN_LAZY_FUNCTION(sshLibrary, int, ssh_userauth_password,
                      (ssh_session session, const char *username, const char *password), (session, username, password))
