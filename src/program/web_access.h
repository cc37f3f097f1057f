// What a web request may do: the checks the server makes once the caller is known,
// before any page or action of the request does anything.
//
//  - Options that name a file or folder on the server (output_file, output_directory,
//    generate_html_to_directory, directory: -of, -od, -ghtd, -d) are refused from the
//    web: they would write or read wherever the server runs, and the interface has no
//    use for them (403).
//  - A profile the request names must be one the user may see (UserMaySeeProfile); one
//    that does not exist and one the user may not see get the same answer (404), so that
//    nobody learns which profiles exist.
//  - A built-in action that changes anything (ActionWebUse::kChanges) runs only for an
//    administrator (403) and only from a form of the interface: a POST carrying the
//    session's form token (403, with a page that says so).
//
// A refusal is a page of its own (templates.alert with the reason, and the status),
// after which the run ends quietly.
#pragma once

class ThreadStruct;

// The checks above, for a request whose caller is known; nothing for a command-line run
// or a request nobody has logged in for (which gets the login page first).
void CheckWebRequest(ThreadStruct* ts);

// The page that answers an action run from the web: what ran, for which profile, what
// it printed, and the way back (templates.action_result).
void ShowWebActionResult(ThreadStruct* ts, const char* action, const char* output);
