// The help text of the command line (QuorlinCL --help): the usage and the general
// options, then every action, built-in and configured, with its short forms, what it
// does and the options it reads, each option by the short form option_info gives it.
// The lists are made from the action table, the node `actions` and option_info, so a
// new action, shortcut or parameter shows without a change here; the words come from
// the language module (lang_messages.COMMAND_LINE_HELP* and
// lang_messages.command_line_help).
#pragma once

#include "core/sstring.h"

class ThreadStruct;

sstring CommandLineHelpText(ThreadStruct* ts);
