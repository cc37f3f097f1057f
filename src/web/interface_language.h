// Choosing the interface language: the option "language" of the command line, else the
// current profile's statistics.miscellaneous.language, else the preferences'
// miscellaneous.language, else "english". The chosen module of the "language" node
// becomes the globals' currentLanguage (english when the chosen one is missing), and
// docs.<language> (else docs.english) becomes currentDocs. The traceback tag is set
// from lang_messages.STACK_TRACE_ERROR_OCCURRED_AT of the chosen module.
#pragma once

class ThreadStruct;

void select_interface_language(ThreadStruct* ts);
