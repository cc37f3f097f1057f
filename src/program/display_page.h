// Showing one page of the web interface: the template a page name denotes, evaluated and
// sent as the response.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Shows the page (a dotted path from the root, "templates." added when the bare name is
// not found). Until the first set-up is done every page shows templates.setup. Pages
// other than the public ones need a logged-in request. An error while the page is made
// is shown on templates.alert (volatile.error_message holds it), an error there on a
// fixed page; errors do not leave, except in a command-line run, which prints them.
void DisplayPage(ThreadStruct* ts, const char* pageName);

// True for the pages reachable without logging in.
bool IsPublicPage(ThreadStruct* ts, const char* pageName);
