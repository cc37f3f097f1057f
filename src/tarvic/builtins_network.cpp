// The network built-ins of Tarvic that the network clients serve.

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "net/smtp.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// Never returns, so send_email can check its arguments one after another without an else. It
// raises outside send_email's try block, so a bad argument reaches the calling code as an error.
[[noreturn]] void RaiseInvalidArgument(ThreadStruct* ts, const char* what, const char* value) {
  std::string text = std::string("Invalid ") + what + " in send_email(): '" +
                     EscapeExpressionMarkers(sstring(value)).text + "'";
  RAISE_MESSAGE(ts, text.c_str());
}

// send_email(sender, recipient, message, server): sends the mail through the server
// given (for this mail only). A failure to send is not raised: its text goes to
// volatile.send_email_error_message.
ConfigNode* builtin_send_email(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // All four parameters are evaluated, in order, before any is checked, so the code in the later
  // ones runs even when the sender is empty.
  NodeGuard sender(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  NodeGuard recipient(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  NodeGuard server(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 4)));
  sstring senderText = sender->GetStringValue(ts);
  sstring recipientText = recipient->GetStringValue(ts);
  sstring messageText = message->GetStringValue(ts);
  sstring serverText = server->GetStringValue(ts);
  // An empty message is allowed; an empty sender, recipient or server is not.
  if (senderText.IsEmpty()) RaiseInvalidArgument(ts, "sender", senderText.text);
  if (recipientText.IsEmpty()) RaiseInvalidArgument(ts, "recipient", recipientText.text);
  if (serverText.IsEmpty()) RaiseInvalidArgument(ts, "server", serverText.text);
  try {
    SendEmailViaSMTP(ts, senderText, recipientText, messageText, serverText.text);
  } catch (const sstring& error) {
    // The failure is handled here, so the thread's error state is cleared before the calling code
    // goes on. Only an sstring is caught; an exception of another type passes through.
    ts->ClearError();
    // Written here only on failure and not emptied before a send, so code that tests it should
    // empty it before the call.
    config_set_sstring(ts, ts->gs->volatileRoot, "send_email_error_message", error);
  }
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterNetworkBuiltins(TarvicBuiltinHandler* slots) { slots[kTarvic_send_email] = builtin_send_email; }
