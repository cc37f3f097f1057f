// The cookies a request carried.
#pragma once

class ThreadStruct;

// Splits the text of a Cookie header on "; " into name=value pairs and keeps each as
// volatile.cookies.<name> (the raw value; a piece without "=" is a name with an empty
// value). Names that cannot be node names are skipped.
void parse_cookies(ThreadStruct* ts, const char* header);
