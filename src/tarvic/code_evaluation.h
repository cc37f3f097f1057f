// Evaluation of parsed code for the callers that run code while they parse or expand:
// `include` (which runs the included text at parse time) and message expansion. This is
// the one place they reach the interpreter through.
//
// The code is evaluated by the interpreter (ConfigNode::Evaluate), and with expand the
// "$" references and "{= =}" parts in the result are those of the interpreter's string
// expansion (tarvic/builtins_expand.h).
#pragma once

class ThreadStruct;
class ConfigNode;

// Evaluates the code tree and returns a new parentless result node that the caller owns
// and frees. A null tree gives the empty string. With expand, the "$" references and
// "{= ... =}" parts of the tree's text are expanded as ConfigNode::Evaluate expands (an
// escaped "\$" or "\{=" stays as text and loses its backslash at the end).
ConfigNode* EvaluateParsedCode(ThreadStruct* ts, ConfigNode* code, bool expand);
