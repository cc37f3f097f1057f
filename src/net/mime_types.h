// The MIME type of a file by its name, for the web server's files and the images an
// e-mail carries.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The MIME type of a file name by the text after its last ".", from the preferences'
// miscellaneous.mime_types (which must exist); "unknown/unknown" when the name has no
// "." or the extension is not listed.
sstring get_mime_type(ThreadStruct* ts, const char* fileName);
