// A dynamic request run as an ordinary run of the program: the request's query string
// becomes its command line. The web interface has no dispatcher of its own; the
// options of the query choose the page or the action, and the run goes through
// StartRunning like any other (installed from the top of the program,
// control/upper_layer_hooks.h) (which, for a web run, takes the options through the
// request road of config/read_command_line_config.h).
#pragma once

#include <string>

class ThreadStruct;

// Runs one request in a request-handler process. headers is the request line and the
// header lines (lines ending in CR LF; the last may end in a lone CR, which becomes the
// line feed that ends the text); body is read as POST variables when the method is
// POST and ignored otherwise. The run's arguments are the language's PRODUCT_EXECUTABLE
// and, when the target has a "?", everything after it as sent. After a run that ended
// without an error, the request gets its line in the access log (web/access_log.h).
// Errors of the parsing and of the run are raised to the caller; until the caller is
// known they are not recorded (ThreadStruct::anonymousRequest). Every answer forbids
// framing by other sites (X-Frame-Options, Content-Security-Policy frame-ancestors).
void RunWebRequestAsCommandLine(ThreadStruct* ts, std::string& headers, const std::string& body);
