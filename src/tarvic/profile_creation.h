// Making a profile: detecting the format of a log source, and creating a saved profile
// from the choices of the creation wizard (log source, format, database server).
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// Reads the first lines of the log source node at logSourcePath, writes the names of the
// formats that fit them as subnodes 1, 2, ... of the node at resultPath (made empty
// first), and keeps the lines read in TemporaryFiles/AutodetectedData/<id>.log. A log
// source that cannot be read sets volatile.invalid_log_source (and the error's text, as
// a message shows it, in volatile.invalid_log_source_message) and gives the formats
// found before the error. The id must be a plain file name.
void AutodetectLogFormatOfSource(ThreadStruct* ts, const sstring& logSourcePath, const sstring& resultPath,
                                 const sstring& id);

// Creates, sets up and saves the profile profiles.<name> from the wizard's options:
// log_format_type ("standalone", else syslog), log_format (or syslog_format and
// syslog_required_format), profile_name (the label), log_source, database.server, and
// optionally real_time_processing, log_format_string and autodetecting_id. The new
// profile becomes the current one. An existing profile of that name is refused, and a
// profile whose creation fails is removed again.
void create_profile_from_wizard_options(ThreadStruct* ts, const sstring& name, ConfigNode* options);
