// The few configuration values the core runtime reads (preferences, the command line's
// verbose letters, language texts, profile output options) pass through here, so that
// the core does not depend on how the configuration tree is reached.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ConfigNode;
class GlobalsStruct;
class ThreadStruct;

// Looks a dotted path up in the thread's configuration ("preferences.server.x",
// "lang_stats.months_short.Jan", "profile.output.x", "command_line.verbose"). True and
// the value when it exists. Nothing is found until the configuration tree answers.
bool LookupConfigValue(ThreadStruct* ts, const char* dottedPath, sstring& value);

// Where the configuration stood when values were looked up: the globals, the root and
// the current profile, each node with its incarnation and generation stamp. Every
// change at or below a node renews its stamp (a file loaded, a value set from the
// command line, a script or a test, a group unloaded to be read again) and every node
// made gets a stamp never handed out before, so while the mark holds, a look-up of a
// path below the root (other than a "lang_" or "preferences." one) or below the current
// profile, and a byte size parsed with the profile's base, would give what they gave.
struct ConfigReadMark {
  const GlobalsStruct* globals = nullptr;
  const ConfigNode* root = nullptr;
  uint64_t rootIncarnation = 0;
  uint64_t rootStamp = 0;
  const ConfigNode* profile = nullptr;
  uint64_t profileIncarnation = 0;
  uint64_t profileStamp = 0;
  bool noted = false;
};

// Notes the mark before the look-ups it is to cover (the stamps are read first, so a
// change the look-ups make or meet is seen by the next check). Without globals or a
// root nothing is noted.
void NoteConfigReadMark(ThreadStruct* ts, ConfigReadMark& mark);

// Whether nothing the mark covers has changed since it was noted: the same globals,
// root and current profile (or none), with the stamps they had then. Only nodes still in
// use are looked at.
bool ConfigUnchangedSince(ThreadStruct* ts, const ConfigReadMark& mark);

// LookupConfigValue, also telling whether its answer may be kept while a ConfigReadMark
// noted before it holds. It may not for a "preferences.", "command_line." or "lang_"
// path (other nodes than the mark's), for a value that is not the node's own text (a
// reference to another node gives that node's name, which a renaming changes without a
// stamp here; a data or table value), nor for a miss that looks into the data folder (a
// name missing from the root or from a folder's node: a file can appear there).
bool LookupConfigValueKeepable(ThreadStruct* ts, const char* dottedPath, sstring& value, bool& keepable);

// Whether byte sizes count in base ten for the current profile (its option
// output.use_base_ten_for_byte_display, read the one way the configuration reads it).
// False without a profile.
bool LookupUseBaseTenForByteDisplay(ThreadStruct* ts);

// The name of the current profile; false when no profile is selected.
bool LookupCurrentProfileName(ThreadStruct* ts, sstring& name);
