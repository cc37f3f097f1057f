// The form variables of a web request as configuration, and the roots of the file
// browser.
//
// A POST form variable names a configuration node by its dotted path ("_DOT_" may stand
// for each "."), and its value becomes the node's text. Nothing from a request reaches
// the configuration before the request is authenticated, and only the names the shown
// page declares: the groups of the root node web_form_variables each name a page
// (page) and the dotted paths it may set (variables). A request must also carry its
// session's form token (cgionly_csrf_token, the template global volatile.csrf_token), so
// that a page of another site cannot make a logged-in browser change settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;

// One variable: the interface's command words, buttons, password fields and state
// names are never written; "rfcf" reads the named configuration file (its name checked
// as any configuration name from a request) into the current profile; any other name,
// "_DOT_" read as ".", sets the node at that path (created when missing) when its value
// differs, marking it and its parents modified unless the node's name begins with "_".
// Names the page does not declare are left alone.
void ApplyRequestVariable(ThreadStruct* ts, const sstring& name, const sstring& value);

// The request is a POST whose form variable cgionly_csrf_token is the session's form
// token (ThreadStruct::csrfToken, compared in constant time): it comes from a form of
// this interface, never from a link or a page of another site.
bool RequestCarriesFormToken(ThreadStruct* ts);

// Every POST variable of the request, in byte order of the names, when the request
// carries the session's form token; nothing otherwise.
void ApplyRequestVariables(ThreadStruct* ts);

// The name is one the interface keeps out of the configuration.
bool IsInterfaceRequestWord(const char* name);

struct VolumeEntry {
  std::string label;
  std::string pathname;
  int32_t kind = 0;  // 0 file, 1 directory, 2 drive
};

// The roots of the file system for the file browser: "/" and the mount points of real
// file systems (label "<mount point> (<type>)", kind 2), then the entries of $HOME
// (names beginning with "." left out; kind 1 for folders, 0 for files; entries that
// cannot be examined left out). The working directory is not changed.
std::vector<VolumeEntry> list_volumes(ThreadStruct* ts);
