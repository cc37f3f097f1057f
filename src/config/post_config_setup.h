// Values derived from the configuration once the tree, the command line and any web
// request have been read: the canonical action name, the temporary folder with its URL
// and the image folder below it, the web server's host name, the default labels of the
// profile's log fields, the check of a configuration path named by a web request, the
// trailing dividers of the data directory and the return to standard output.
//
// Every operation takes the thread context first, works on the calling thread and
// raises on errors. Nothing is cached: each call derives its values afresh.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The canonical name of an action alias ("cd" -> "build_database"), the name itself for
// a built-in action name, or null when the text is neither (matching is exact).
const char* CanonicalActionName(const char* action);

// Rewrites command_line.action from an alias to its action. A name that is neither an
// alias nor a built-in action must name a child of the root's `actions` (by name or by
// its `shortcut`); otherwise ERROR_ACTION with param1 the action.
void PostConfigSetup(ThreadStruct* ts);

// The thread's temporary folder path and URL, the static URL prefix, the globals'
// image folder and URL (internal.picts_directory too); makes the folders. Values come
// from the preferences only (a request cannot move them). A "\" in the configured path
// is read as "/".
void compute_server_paths(ThreadStruct* ts);

// The data directory path ends with "/", and the thread's temporary path and URL end
// with "/" when they are not empty.
void EnsureTrailingPathDividers(ThreadStruct* ts);

// The process-wide permission for StartThread to start threads; set once, never cleared.
void enable_threads();
bool threads_enabled();

// The host name the web server binds to: server.server_hostname, else the local address
// when none was computed before.
void compute_server_hostname(ThreadStruct* ts);

// Gives every log field of the current profile a FIELD_NAME_<f> and a
// FIELD_DESCRIPTION_<f> in the current language when the module has none; the added
// entries are never saved. Raises without a current profile's log.fields.
void localize_field_labels(ThreadStruct* ts);
// The same; nothing without a current profile.
void localize_field_labels_if_profile(ThreadStruct* ts);

// Ends an output redirection of the run: a stream other than the standard one (and
// other than the console) is deleted and the standard one becomes current again.
void restore_output_stream(ThreadStruct* ts);

// Checks the path of a configuration file named by a web or CGI request before it is
// read. The text is %XX-decoded once; a NUL, a ".." component or a control character
// refuses it; it is accepted when it is a bare file name, when it names a file
// contained in the data directory's Configs/ or TempConfigs/ folder (after resolving),
// or when it is the data directory's DefaultConfig. Anything else raises
// ERROR_DIR_DIVIDER_IN_CGI.
void CheckRequestedConfigPath(ThreadStruct* ts, sstring path);
