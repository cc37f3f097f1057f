// Image tags and file references of report pages. The same page is served on the web,
// written as report files and sent as a mail with its pictures inside, and each of these
// needs another kind of reference: a URL, a path relative to the report files, or a
// MIME content id ("cid:") of a part of the mail.
//
// Names given here are relative to their folder (the picts folder for pictures,
// WebServerRoot for other files). A name that could reach outside that folder (an
// absolute path, a ".." component, a symbolic link that leads elsewhere) is refused.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
struct gdImageStruct;

// The HTML img tag of a picture of the picts folder: `<img border="0"`, then ` width="w"`
// and ` height="h"` when not 0, then ` src="..."` and `>`. The source is the picts URL
// and the name, or "cid:" and the MD5 of the name while a view is sent by mail
// (command_line.action "send_view_by_email"); while a mail is being built
// (volatile.mime_images_buffer exists) the picture joins its parts, once per name.
// A missing "dim_<name>" is made first from the GIF "<name>" (made the same way when it
// is itself a "dim_" name), written under a temporary name and renamed into place, so
// another process never reads half a picture. Any other missing picture raises
// ERROR_INTERNAL_MISC (there are no pictures inside the program).
sstring generate_image_tag(ThreadStruct* ts, const char* imageName, int64_t width, int64_t height);

// The reference to a file of WebServerRoot (a name with "/" separators) for the page
// being made: "cid:" and the MD5 of the name while a mail is built; "?getdirect+" and
// the name without a report or temporary folder; otherwise the file is copied into that
// folder when the copy there is missing or older, and the reference is the name (report
// files) or the static URL prefix (else the temporary folder's URL) and the name. A name
// that begins with "picts/docs/" is first moved into the language's folder below it.
sstring resolve_file_reference(ThreadStruct* ts, const char* fileName);

// The lookup of pictures compiled into the program: there are none, so it raises
// ERROR_INTERNAL_MISC for every name. The output slots are never filled.
[[noreturn]] void look_up_built_in_image(ThreadStruct* ts, const char* imageName, const unsigned char** data,
                                         int64_t* length);

// Moves every palette colour but the transparent one three quarters of the way to
// white: each channel c becomes 255 - (255 - c) / 4. Pixels, size and transparency stay.
// A true-colour image is left as it is.
void LightenPalette(gdImageStruct* image);

// Raises ERROR_NAME_OUTSIDE_FOLDER (param1 the name, param2 the folder) unless the name
// is a relative path inside the folder: not empty, not absolute, no "." or ".."
// component (empty ones, as in "a//b", stay inside), no backslash and no control character; and, when the file exists, its real
// path (links resolved) lies inside the folder's real path. With singleName a "/" is
// refused too.
void CheckNameInsideFolder(ThreadStruct* ts, const char* name, const sstring& folder, bool singleName);
