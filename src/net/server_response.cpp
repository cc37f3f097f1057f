#include "net/server_response.h"

#include <ostream>
#include <string>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "net/pisocket.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLineStart(const std::string& reply, size_t i) {
  return i == 0 || reply[i - 1] == '\r' || reply[i - 1] == '\n';
}

// The first final line ("NNN " at a line start) at or after from; npos when none.
size_t FindFinalLine(const std::string& reply, size_t from) {
  for (size_t i = from; i + 4 <= reply.size(); i++) {
    if (IsLineStart(reply, i) && IsDigit(reply[i]) && IsDigit(reply[i + 1]) && IsDigit(reply[i + 2]) &&
        reply[i + 3] == ' ') {
      return i;
    }
  }
  return std::string::npos;
}

// Where the first complete reply of the text ends (the line ends after it included), or
// npos while it is not complete.
size_t FirstReplyEnd(const std::string& reply) {
  bool multiline = reply.size() >= 4 && reply[3] == '-';
  size_t final = FindFinalLine(reply, 0);
  if (final == std::string::npos) {
    if (!multiline && reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) return reply.size();
    return std::string::npos;
  }
  size_t end = reply.find_first_of("\r\n", final);
  // The final line must have its line end; a CR alone at the end may still get its LF.
  if (end == std::string::npos || (reply[end] == '\r' && end + 1 == reply.size())) return std::string::npos;
  while (end < reply.size() && (reply[end] == '\r' || reply[end] == '\n')) end++;
  return end;
}

bool StartsWithPrefix(const std::string& reply, const char* prefix) {
  return prefix != nullptr && reply.rfind(prefix, 0) == 0;
}

const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

sstring ReadExpectedServerResponse(ThreadStruct* ts, PISocket* socket, const char* label,
                                   bool raiseOnUnexpected, const char* expected1, const char* expected2,
                                   const char* expected3, const char* expected4) {
  const int traceCategory = DebugCategoryOfLetter('T');
  const int protocolCategory = DebugCategoryOfLetter('t');
  if (std::ostream* out = ts->DebugLine(traceCategory))
    *out << "Expected response: " << Shown(expected1) << " or " << Shown(expected2) << " or "
         << Shown(expected3) << " or " << Shown(expected4) << "\n";

  std::string reply;
  if (!socket->partialResponse.IsEmpty()) {
    reply = socket->partialResponse.text;
    socket->partialResponse = "";
    if (std::ostream* out = ts->DebugLine(traceCategory))
      *out << "Using partial response from last time: " << reply << "\n";
  }

  // One deadline for the whole reply, however it is cut into reads.
  int64_t deadline = socket->DeadlineFromNow();
  bool reportedMultiline = false;
  size_t end = FirstReplyEnd(reply);
  while (end == std::string::npos) {
    sstring chunk = socket->ReadStringBefore(deadline);
    if (std::ostream* out = ts->DebugLine(traceCategory)) *out << "Read response line: #" << chunk << "#\n";
    if (chunk.IsEmpty()) break;
    reply += chunk.text;
    if (std::ostream* out = ts->DebugLine(traceCategory)) *out << "Now, full response is: #" << reply << "#\n";
    if (!reportedMultiline && reply.size() >= 4 && reply[3] == '-') {
      reportedMultiline = true;
      if (std::ostream* out = ts->DebugLine(traceCategory)) *out << "Detected multiline response\n";
    }
    end = FirstReplyEnd(reply);
    if (end == std::string::npos && static_cast<int64_t>(reply.size()) > socket->maximumLineLength) {
      // A peer that never ends its reply is not waited for to the deadline, nor kept in
      // memory: the rest of the conversation could not be trusted anyway.
      socket->failed = true;
      socket->Close();
      if (!raiseOnUnexpected) return sstring();
      SetErrorParameter(ts, 1, sstring(label));
      SetErrorParameter(ts, 2, DecimalText(socket->maximumLineLength));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_REPLY_TOO_LONG");
    }
    if (end != std::string::npos) {
      if (reportedMultiline) {
        if (std::ostream* out = ts->DebugLine(traceCategory)) *out << "Detected end of multiline response\n";
      }
    } else if (!chunk.EndsWith("\r\n")) {
      if (std::ostream* out = ts->DebugLine(traceCategory)) *out << "No EOL-- trying again\n";
    } else if (reportedMultiline) {
      if (std::ostream* out = ts->DebugLine(traceCategory))
        *out << "That's not the end of the multiline response; getting more\n";
    }
  }

  // A reply cut short counts only when the peer closed after it; nothing at all, or a
  // part followed by silence, is no reply.
  bool complete = end != std::string::npos || (!reply.empty() && socket->remoteClose);
  std::string rest;
  if (end != std::string::npos) {
    rest = reply.substr(end);
    reply.resize(end);
  }
  bool accepted = complete && (StartsWithPrefix(reply, expected1) || StartsWithPrefix(reply, expected2) ||
                               StartsWithPrefix(reply, expected3) || StartsWithPrefix(reply, expected4));
  if (!accepted) {
    // The text after a rejected reply belongs to a conversation that is over.
    socket->failed = true;
    if (!raiseOnUnexpected) return sstring();
    SetErrorParameter(ts, 1, sstring(label));
    SetErrorParameter(ts, 2, sstring(reply.c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  }

  if (std::ostream* out = ts->DebugLine(protocolCategory))
    *out << "Remote socket (" << static_cast<const void*>(socket) << ") said: " << reply << "\n";
  if (std::ostream* out = ts->DebugLine(protocolCategory))
    *out << "Checking for second control response: p=[" << rest << "]\n";
  if (!rest.empty()) {
    socket->partialResponse = rest.c_str();
    if (std::ostream* out = ts->DebugLine(protocolCategory))
      *out << "Detected two control responses; returning \"" << reply << "\" as this one and saving \"" << rest
           << "\" for next response\n";
  }
  return sstring(reply.c_str());
}
