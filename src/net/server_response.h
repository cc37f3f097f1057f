// Reading the replies of line protocols (FTP, SMTP, the parsing servers): one complete
// reply, checked against the prefixes the caller accepts.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

// Reads one reply from the socket and returns it exactly as received (line ends
// included). A reply is complete at the CR LF that ends it; a reply whose first line has
// "-" as its fourth character (as "220-Welcome") goes on to its final line, a line that
// begins with three digits and a space. Text that arrived after the first reply is kept
// in the socket's partialResponse, and the next call on that socket starts from it.
//
// The reply must begin with expected1 or with one of the other expected texts that are
// given (an empty text accepts every reply). A reply that does not, or no reply at all
// within the socket's time-out (counted once for the whole reply), sets the socket's
// failed flag and, with raiseOnUnexpected, raises
// $lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE (param1 the label, param2 the reply);
// without it the result is "". A reply cut short by the peer's close counts as far as it
// came. A reply that grows past the socket's maximumLineLength without ending closes
// the socket and raises $lang_messages.ERROR_REPLY_TOO_LONG (or gives "").
sstring ReadExpectedServerResponse(ThreadStruct* ts, PISocket* socket, const char* label,
                                   bool raiseOnUnexpected, const char* expected1,
                                   const char* expected2 = nullptr, const char* expected3 = nullptr,
                                   const char* expected4 = nullptr);
