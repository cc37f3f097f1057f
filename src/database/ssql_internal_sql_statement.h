// The SSQL engine behind the internal_sql back end: statements parsed from text into
// SSQLQuery objects, run at once or read row by row through the back end's statement
// interface (database/internal_sql_engine.h). Start-up installs the parser.
#pragma once

class ThreadStruct;
class InternalSQLStatement;

// The statement of the text, owned by the caller; text that does not parse raises the
// parser's error.
InternalSQLStatement* ParseSSQLInternalStatement(ThreadStruct* ts, const char* text);
