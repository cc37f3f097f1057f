// Evaluation of parsed code for the callers that run code while they parse or expand:
// `include` (which runs the included text at parse time) and message expansion. This is
// the one place they reach the interpreter through.
//
// Until the interpreter is built, the body here evaluates only what configuration text
// and language messages need at parse time: constants, statement lists and templates
// (`concatenate`) and variable reads of configuration nodes (`variable_value`). Any
// other built-in raises "Internal: evaluation of the Tarvic built-in '<name>' is not
// available yet". The interpreter replaces the body with its own evaluation; callers do
// not change.
#pragma once

class ThreadStruct;
class ConfigNode;

// Evaluates the code tree and returns a new parentless result node that the caller owns
// and frees. A null tree gives the empty string. With expand, the "$" references and
// "{= ... =}" parts in the result's text are expanded again until none is left (an
// escaped "\$" or "\{=" stays as text and loses its backslash at the end).
ConfigNode* EvaluateParsedCode(ThreadStruct* ts, ConfigNode* code, bool expand);
