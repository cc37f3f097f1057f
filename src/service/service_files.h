// Paths and files of the service program. QuorlinService is a small program of its own
// that links none of the other subsystems, so it keeps its own few helpers here.
#pragma once

#include <string>

// folder + "/" + name, with exactly one "/" between them; name alone when folder is
// empty.
std::string JoinServicePath(const std::string& folder, const std::string& name);

// The folder part of a path: everything before its last "/" ("" when there is none;
// "/" for a file in the root).
std::string FolderOfPath(const std::string& path);

// The running executable's absolute path from /proc/self/exe ("" when it cannot be
// read). An executable replaced while it runs is still named by its path.
std::string ReadOwnExecutablePath();

// Writes text to path through a temporary file in the same folder, synced and renamed
// over the old one, with the given mode. On failure returns false with errno set, and
// leaves any earlier file untouched.
bool WriteFileReplacing(const std::string& path, const std::string& text, unsigned mode);

// The system's text for an error number.
std::string ErrorText(int error);
