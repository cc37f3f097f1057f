// Who is asking: the authentication of web requests.
//
// A request is accepted when its client address is a trusted host, when it carries a
// user name and password from the login form that check out, or when it carries the
// cookie of a login session that is still in use. Passwords are checked against the
// users records of the configuration (a salted PBKDF2-HMAC-SHA256 hash in
// password_hash; an old MD5 password_checksum is accepted once and replaced by a hash)
// or, when security.authentication_command_line is set, by running that command.
//
// A login session is the file auth_sessions/<id>.cfg of the data directory (owner-only
// folder, file 0600) with the user name, the times, the session's form token and the
// credentials generation of the user's record when it began; it never holds the password.
// A new password gives the record a new generation, which ends the user's other
// sessions (the one that made the change goes on).
//
// Failed logins of web requests slow the next ones from the same client address and
// for the same user name (a delay that grows to a few seconds, kept in the data
// directory's folder login_failures), and a name nobody has costs the same password
// work as one that exists. The id is 128 bits from the system's generator written as
// 32 lowercase hex digits, carried by the cookie auth_session_cookie_name; any other
// cookie value is no session at all, so a cookie never names another file.
//
// The authentication command is run by the shell as configured. It reads the user name
// and the password from its standard input, one line each; neither is ever put on its
// command line. It prints "*FAILED*" to refuse, "*ADMIN*" for an administrator,
// "*ROLE*:<role>" for each role and any other line as a profile name.
#pragma once

#include <functional>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Establishes the caller of a web request, or shows templates.authentication (with
// volatile.authentication_state "not_authenticated" or "session_timed_out" and
// volatile.authentication_failed) and ends the run quietly. Does nothing outside a web
// request and for a request already authenticated. On success the request's declared
// form variables are applied (ApplyRequestVariables).
void AuthenticateRequest(ThreadStruct* ts);

// True when the user name and password check out (empty ones never do). Unless
// checkOnly, the user's session is started or kept.
bool CheckLogin(ThreadStruct* ts, const sstring& username, const sstring& password, bool checkOnly);

// The check through security.authentication_command_line (see above). Unless checkOnly,
// records the user in users (its own record only, never the root administrator's) and
// starts the session. A command that cannot be started raises
// $lang_messages.ERROR_EXECUTE_COMMAND with the command text (which holds no secret).
bool CommandLineAuthentication(ThreadStruct* ts, const sstring& username, const sstring& password, bool checkOnly);

// Establishes the user for this request and keeps or creates the session (sending its
// cookie when the request did not carry it). An unknown user raises
// $lang_messages.ERROR_UNKNOWN_USER.
void StartAuthSession(ThreadStruct* ts, const sstring& username, const sstring& password, bool administrator);

// The client address is listed in security.trusted_hosts: entries separated by blanks,
// each a whole address (IPv4 or IPv6) or a CIDR range such as 10.1.0.0/16.
bool IsTrustedHost(ThreadStruct* ts);
// The address matches one entry of a trusted-hosts list (exposed for its tests).
bool AddressMatchesTrustedHosts(const char* address, const char* list);

// "qn_authsessionid_<port>_<version>", every character of the version other than a
// letter or digit written "_".
sstring auth_session_cookie_name(ThreadStruct* ts);

// Logs out: expires the session cookie and the old login cookies, deletes the session
// file and sets volatile.authentication_state to "not_authenticated".
void end_authentication_session(ThreadStruct* ts);

// The login form's token. The form carries it in cgionly_login_token and the browser in
// the cookie login_form_cookie_name ("qn_loginform_<port>_<version>", set with the page
// that shows the form when the browser has none); a login whose form field and cookie
// differ is not checked (volatile.authentication_state "login_form_expired"), so a page
// of another site cannot log a browser in under a name of its choosing.
sstring login_form_cookie_name(ThreadStruct* ts);
// The token for the form of this page: the browser's, else a new one whose cookie goes
// with the page.
std::string LoginFormToken(ThreadStruct* ts);

// What the user logged in may do, the one rule that the server's checks and the pages
// (through the built-ins user_is_administrator and user_may_see_profile) apply. An
// administrator is a user whose record is users.root_admin or holds the role "role_1",
// or whose session the server made as an administrator's (a trusted host, or an
// authentication command that answered *ADMIN*); an administrator sees every profile.
// Any other user sees the profiles an access entry of the record grants (all_profiles
// true, or the profile among its profiles). Nobody logged in may do nothing.
bool UserIsAdministrator(ThreadStruct* ts);
bool UserMaySeeProfile(ThreadStruct* ts, const char* profileName);

// Exactly 32 lowercase hexadecimal digits.
bool IsValidAuthSessionId(const char* id);
// The path of the session file of a valid id.
sstring AuthSessionPath(const char* id);

// A new password_hash text: "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>".
constexpr int kDefaultPasswordHashIterations = 600000;
constexpr int kMinimumPasswordHashIterations = 1000;
std::string HashPassword(const std::string& password, int iterations = kDefaultPasswordHashIterations);
// The rounds new hashes take: security.password_hash_iterations when it is a whole number
// of at least the minimum, else the default.
int PasswordHashIterations(ThreadStruct* ts);
// The password matches a password_hash text (compared in constant time); a text of
// another form never matches.
bool VerifyPasswordHash(const std::string& password, const std::string& stored);

// Changes the users records: the users file is locked, read afresh, handed to change,
// and written as temp + rename with secret-file permissions, so records that other
// processes changed meanwhile stay as they are; then the loaded tree gets the same
// change.
void ChangeUserRecords(ThreadStruct* ts, const std::function<void(ThreadStruct*, ConfigNode*)>& change);

// password_form_hook: nothing to do.
void password_form_hook();

// Before the first set-up only a browser on this machine sees the set-up pages, or one
// that brings the set-up token: a new random token that the web server keeps in the IPC
// folder (readable by this account only) and prints with its URL, so whoever started
// the server can finish the set-up from another machine. Returns the token, or "" when
// the set-up is done.
std::string MakeSetupToken(ThreadStruct* ts);
// The request's setup_token option is the token the server keeps (compared in constant
// time); false when the server keeps none.
bool RequestHasSetupToken(ThreadStruct* ts);

// The set-up token the server keeps, or "" when it keeps none.
std::string CurrentSetupToken(ThreadStruct* ts);

// A users record is an administrator's: users.root_admin, or one whose access entries
// hold the role "role_1".
bool IsAdministratorRecord(ThreadStruct* ts, ConfigNode* record);

// Within a web request the three below raise $lang_messages.ERROR_ACCESS_DENIED unless
// the user logged in is an administrator (before the first set-up, anybody who sees the
// set-up page may make the first one).
//
// Creates or changes the users record of the user name (the set-up and the
// administration pages): the password, when not empty, is stored as a password_hash;
// access becomes one entry 0 with roles.0 "role_1" and all_profiles true for an
// administrator, else roles.0 "role_2", all_profiles false and the profiles listed
// (names separated by commas or line ends). recordName names the record, which is
// taken over whatever user it held (set-up makes root_admin); when empty, the user's
// existing record is changed or a new one made under the user name lower-cased. Raises $lang_messages.ERROR_USER_NAME_INVALID for an empty
// or unusable name, ERROR_USER_PASSWORD_REQUIRED for a new user without a password and
// ERROR_LAST_ADMINISTRATOR when this would leave no administrator.
void SetUserRecord(ThreadStruct* ts, const std::string& username, const std::string& password, bool administrator,
                   const std::string& profiles, const std::string& recordName);

// Deletes the users record of the user name. Raises ERROR_UNKNOWN_USER when there is
// none, ERROR_DELETE_OWN_USER for the user logged in and ERROR_LAST_ADMINISTRATOR for
// the last administrator.
void DeleteUserRecord(ThreadStruct* ts, const std::string& username);

// A new password (stored as a password_hash) for the existing user; the record's other
// values stay. Raises ERROR_UNKNOWN_USER when there is no such user and
// ERROR_USER_PASSWORD_REQUIRED for an empty password.
void SetUserPassword(ThreadStruct* ts, const std::string& username, const std::string& password);
