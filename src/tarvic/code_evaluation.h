// Evaluation of parsed code for the callers that run code while they parse or expand:
// `include` (which runs the included text at parse time) and message expansion. This is
// the one place they reach the interpreter through.
//
// The code is evaluated by the interpreter (ConfigNode::Evaluate). The expansion of "$"
// references and "{= =}" parts in a result is the interpreter's string expansion once
// that is installed; until then a small loop here expands them (parse the text as a
// template, evaluate it, again until nothing is left), which is what message texts need.
#pragma once

class ThreadStruct;
class ConfigNode;

// Evaluates the code tree and returns a new parentless result node that the caller owns
// and frees. A null tree gives the empty string. With expand, the "$" references and
// "{= ... =}" parts in the result's text are expanded again until none is left (an
// escaped "\$" or "\{=" stays as text and loses its backslash at the end).
ConfigNode* EvaluateParsedCode(ThreadStruct* ts, ConfigNode* code, bool expand);
