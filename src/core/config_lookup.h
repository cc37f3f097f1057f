// The few configuration values the core runtime reads (preferences, the command line's
// verbose letters, language texts, profile output options) pass through here, so that
// the core does not depend on how the configuration tree is reached.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Looks a dotted path up in the thread's configuration ("preferences.server.x",
// "lang_stats.months_short.Jan", "profile.output.x", "command_line.verbose"). True and
// the value when it exists. Nothing is found until the configuration tree answers.
bool LookupConfigValue(ThreadStruct* ts, const char* dottedPath, sstring& value);

// Whether byte sizes count in base ten for the current profile (its option
// output.use_base_ten_for_byte_display, read the one way the configuration reads it).
// False without a profile.
bool LookupUseBaseTenForByteDisplay(ThreadStruct* ts);

// The name of the current profile; false when no profile is selected.
bool LookupCurrentProfileName(ThreadStruct* ts, sstring& name);
