// The interpreter's half of message-key expansion: a text of the system's own (a
// "$lang_messages.KEY" key, a language text, configuration text) parsed as template text
// and evaluated, so that language keys, volatile.param1 and any other expression in it
// are replaced. The runtime reaches it through ExpandExpressionText
// (core/message_expansion.h), whose hook it is.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// The expanded text as a temporary string of the thread; "" for an empty text. Errors
// raised while the text is expanded reach the caller. The thread's interpreter state is
// left as it was before the call, also when it raises, since the parsed code is freed.
char* ExpandTemplateText(ThreadStruct* ts, const char* text);

// The expansion in the form the error registration takes (SetMessageExpansionFunction,
// core/errors.h): installed once at start-up, it makes every registered error show the
// selected language's words.
sstring ExpandRegisteredMessage(ThreadStruct* ts, const sstring& message);
