/*
 * Builds mails and delivers them to an SMTP server, with TLS and a login where the settings ask
 * for them. SendReportEmail composes headers and page, GetSMTPServerSettings finds the server, and
 * SendEmailWithSettings runs the conversation, in which the reply to one command is read before
 * the next command goes out. Inline images travel through shared state: AppendMIMEImageParts
 * gathers finished parts in the volatile node mime_images_buffer, and BuildSMTPMailText moves them
 * into the next mail and empties the node. Images must therefore be appended before the mail that
 * shows them is composed.
 */
#include "net/smtp.h"

#include <cstdio>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/fstring.h"
#include "core/md5.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/secret_masking.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/get_hostname.h"
#include "net/mime_types.h"
#include "net/server_response.h"
#include "net/unix_socket.h"
#include "platform/machine.h"

namespace {

// AppendMIMEImageParts writes this into the stored parts and BuildSMTPMailText announces it in the
// header, so both must use the same text. Its "=" characters are why the boundary parameter is
// quoted there.
const char kBoundary[] = "==VedIvuzidar-Boundary-Related";
const char kLabel[] = "SMTP";
// The vendor's own mail host, which gets a refusal message of its own.
const char kVendorMailHost[] = "mail.vedivuzidar.com";
// Mail dates use English names whatever the locale. The indexes are those of struct tm: tm_wday 0
// is Sunday, tm_mon 0 is January.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A null base gives null, so callers may pass a root that is not set; they must test the result.
ConfigNode* OptionalNode(ThreadStruct* ts, ConfigNode* base, const char* path) {
  return base != nullptr ? base->GetSubnode(ts, path, false, false) : nullptr;
}

// The text of an optional node; "" when it is absent.
sstring OptionalText(ThreadStruct* ts, ConfigNode* base, const char* path) {
  ConfigNode* node = OptionalNode(ts, base, path);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// The text of a preference, else of the same path in the internal tree.
sstring PreferenceOrInternal(ThreadStruct* ts, const char* path) {
  // An empty preference counts as absent, so it also falls through to the internal tree.
  sstring value = OptionalText(ts, ts->gs->preferences, path);
  if (value.IsEmpty()) value = OptionalText(ts, ts->gs->internal, path);
  return value;
}

sstring UsablePassword(ThreadStruct* ts, const sstring& stored) {
  return DecodeStoredSecret(ts, stored.text);
}

// Gives each LF exactly one CR before it. A bare "\n" becomes "\r\n"; an existing "\r\n" first
// becomes "\r\r\n" and the second replacement brings it back to "\r\n". Text that already has CR
// LF line ends thus comes out unchanged, and BuildSMTPMailText can apply this twice.
std::string Normalized(const std::string& text) {
  std::string s = text;
  ReplaceEvery(s, "\n", "\r\n");
  ReplaceEvery(s, "\r\r", "\r");
  return s;
}

sstring TrimmedBlanks(const sstring& text) {
  sstring result = text;
  result.TrimLeadingWhitespace();
  result.TrimTrailingWhitespace();
  return result;
}

// An address put between angle brackets in a command, checked so that it cannot end
// the command or the brackets.
void CheckAddress(ThreadStruct* ts, const sstring& address, bool mayBeEmpty) {
  bool bad = !mayBeEmpty && address.IsEmpty();
  // The loop stops at the first forbidden character. A CR or LF would start a new command line,
  // and an angle bracket would close or reopen the address.
  for (const char* p = address.text; *p && !bad; p++) bad = *p == '\r' || *p == '\n' || *p == '<' || *p == '>';
  if (!bad) return;
  SetErrorParameter(ts, 1, address);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_EMAIL_ADDRESS");
}

// The "; charset=..." of the HTML part: the preference miscellaneous.charset, else the
// language's "charset" text, else nothing.
std::string CharsetParameter(ThreadStruct* ts) {
  ConfigNode* preference = OptionalNode(ts, ts->gs->preferences, "miscellaneous.charset");
  if (preference != nullptr) return std::string("; charset=") + preference->GetStringValue(ts);
  ConfigNode* language = OptionalNode(ts, ts->gs->currentLanguage, "charset");
  if (language != nullptr) return std::string("; charset=") + language->GetStringValue(ts);
  return std::string();
}

// For code that has to store parts. BuildSMTPMailText only reads them and takes a missing root as
// a mail without images.
ConfigNode* VolatileRoot(ThreadStruct* ts) {
  if (ts->gs == nullptr || ts->gs->volatileRoot == nullptr)
    RAISE_MESSAGE(ts, "Internal: e-mail parts need the volatile configuration node");
  return ts->gs->volatileRoot;
}

// The mail text with the transparency of the DATA phase: a line that begins with "."
// gets another one, so that no line of the mail ends it early.
std::string DotStuffed(const std::string& mail) {
  std::string out;
  out.reserve(mail.size() + 16);
  // The first line has no CR LF before it, so the loop below cannot catch its dot.
  if (!mail.empty() && mail[0] == '.') out.push_back('.');
  for (size_t i = 0; i < mail.size(); i++) {
    out.push_back(mail[i]);
    // Line starts are recognised by CR LF only, so the mail must be normalised first. For example
    // "a\r\n.b" becomes "a\r\n..b", and the receiving server removes the extra dot.
    if (mail[i] == '\n' && i > 0 && mail[i - 1] == '\r' && i + 1 < mail.size() && mail[i + 1] == '.')
      out.push_back('.');
  }
  return out;
}

// One conversation with the server over a socket that it owns and closes.
class SMTPConversation {
 public:
  // Stores plain pointers and frees neither, so both must outlive the conversation; in
  // SendEmailWithSettings a unique_ptr holds the socket.
  SMTPConversation(ThreadStruct* ts, UnixSocket* socket) : ts_(ts), socket_(socket) {}

  void Command(const std::string& command) {
    Send((command + "\r\n").c_str());
    if (std::ostream* out = ts_->DebugLine(DebugCategoryOfLetter('T'))) *out << "Sent command: " << command << "\n";
  }

  // A login line: never shown, and written without the string trace.
  void Secret(const sstring& text) {
    sstring encoded = Base64EncodeString(ts_, text);
    std::string line;
    // Line breaks within the Base64 text would end the login line early, so they are dropped and a
    // single CR LF is added at the end.
    for (const char* p = encoded.text; *p; p++) {
      if (*p != '\r' && *p != '\n') line.push_back(*p);
    }
    line += "\r\n";
    bool sent = socket_->WriteBytes(ts_, line.data(), static_cast<int64_t>(line.size()), false);
    // The encoded login is overwritten before a failed write is raised, so this copy is cleared on
    // both paths.
    for (char& c : line) c = 0;
    if (!sent) RaiseWriteFailure();
    if (std::ostream* out = ts_->DebugLine(DebugCategoryOfLetter('t'))) *out << "Sent: " << kHiddenValue << "\n";
  }

  void Send(const char* text) {
    if (!socket_->WriteString(ts_, text)) RaiseWriteFailure();
  }

  // Raises unless the reply begins with the code. Multi-line replies are read whole: "250-first"
  // followed by "250 last" is one reply and matches "250".
  sstring Expect(const char* code) { return ReadExpectedServerResponse(ts_, socket_, kLabel, true, code); }

  [[noreturn]] void RaiseWriteFailure() {
    SetErrorParameter(ts_, 1, socket_->host);
    SetErrorParameter(ts_, 2, DecimalText(socket_->port));
    RAISE_MESSAGE(ts_, "$lang_messages.ERROR_SOCKET_WRITE_FAILED");
  }

 private:
  ThreadStruct* ts_;
  UnixSocket* socket_;
};

}  // namespace

// Settings are looked up anew for each call. A null serverOverride means the preference
// email.smtp_server; an override that is given but empty skips that preference and goes straight
// to the current profile.
SMTPServerSettings GetSMTPServerSettings(ThreadStruct* ts, const char* serverOverride) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* smtps = OptionalNode(ts, gs->preferences, "email.smtps");
  bool encrypted = smtps != nullptr && smtps->GetBoolValue(ts);

  sstring server = serverOverride != nullptr ? sstring(serverOverride) : OptionalText(ts, gs->preferences, "email.smtp_server");
  if (server.IsEmpty()) server = OptionalText(ts, gs->currentProfile, "network.smtp_server_hostname");
  server = TrimmedBlanks(server);
  if (server.IsEmpty()) RAISE_MESSAGE(ts, "Attempt to send email, but no SMTP server specified");

  SMTPServerSettings settings;
  // These are the defaults for a server text without a port: 587 for submission with STARTTLS, 25
  // for plain SMTP.
  settings.port = encrypted ? 587 : 25;
  int64_t colon = server.FindChar(':');
  if (colon >= 0) {
    sstring portText = server.SubstringFrom(colon + 1);
    // At most five digits are parsed, which keeps the number small; 0 stands for anything
    // unusable. "host:2525" gives 2525, while "host:", "host:abc" and "host:70000" are all refused
    // below.
    int64_t port = IsAllDigits(portText.text) && portText.length > 0 && portText.length <= 5 ? parse_signed_decimal(portText.text) : 0;
    if (port < 1 || port > 65535) {
      SetErrorParameter(ts, 1, server);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_SMTP_SERVER");
    }
    settings.port = static_cast<uint16_t>(port);
    server = server.Substring(0, colon);
  }
  settings.host = server;
  // Port 465 expects TLS from the first byte; other ports begin in plain text and switch with
  // STARTTLS. The choice comes after the port is parsed because "host:465" changes it.
  if (encrypted) settings.security = settings.port == 465 ? SMTPSecurity::kImplicitTLS : SMTPSecurity::kStartTLS;

  settings.username = PreferenceOrInternal(ts, "email.smtp_username");
  // The stored password is decoded only when there is a user name, since without one no login
  // takes place.
  if (!settings.username.IsEmpty()) settings.password = UsablePassword(ts, PreferenceOrInternal(ts, "email.smtp_password"));
  return settings;
}

void SendEmailViaSMTP(ThreadStruct* ts, const sstring& sender, const sstring& recipients, const sstring& message,
                      const char* serverOverride) {
  SendEmailWithSettings(ts, GetSMTPServerSettings(ts, serverOverride), sender, recipients, message);
}

void SendEmailWithSettings(ThreadStruct* ts, const SMTPServerSettings& settings, const sstring& sender,
                           const sstring& recipients, const sstring& message) {
  // Everything that can be refused is refused before the server is contacted.
  sstring from = TrimmedBlanks(sender);
  // The sender may be empty: "MAIL FROM:<>" is the standard form for mail that must not cause
  // bounces.
  CheckAddress(ts, from, true);
  std::list<sstring> pieces;
  SplitByString(pieces, recipients, ",");
  std::list<sstring> to;
  for (const sstring& piece : pieces) {
    to.push_back(TrimmedBlanks(piece));
    CheckAddress(ts, to.back(), false);
  }
  bool encrypted = settings.security != SMTPSecurity::kPlain;
  if (!settings.username.IsEmpty() && !encrypted) {
    // The login would cross the network readable by anyone on the way.
    SetErrorParameter(ts, 1, settings.host);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_SMTP_LOGIN_NEEDS_TLS");
  }

  std::unique_ptr<UnixSocket> socket(new UnixSocket(ts, settings.host.text, settings.port, false, false,
                                                    settings.security == SMTPSecurity::kImplicitTLS));
  // A connection that could not be made shows in this flag, so it must be tested before the first
  // read.
  if (socket->failed) {
    SetErrorParameter(ts, 1, settings.host);
    RAISE_MESSAGE(ts, settings.host == kVendorMailHost ? "$lang_messages.ERROR_PARVENOX_SMTP_SERVER_REFUSED_CONNECTION"
                                                       : "$lang_messages.ERROR_SMTP_SERVER_REFUSED_CONNECTION");
  }
  SMTPConversation smtp(ts, socket.get());
  // The server greets only once. StartTLSOnSMTPConnection reads that 220 itself, so only the other
  // branch waits for it here.
  if (settings.security == SMTPSecurity::kStartTLS) {
    StartTLSOnSMTPConnection(ts, socket.get());
  } else {
    smtp.Expect("220");
  }
  // After STARTTLS this is the second EHLO: the protocol discards what was said before encryption,
  // so the client introduces itself again.
  std::string ehlo = std::string("EHLO ") + GetLocalHostname(ts).text;
  smtp.Command(ehlo);
  smtp.Expect("250");

  if (!settings.username.IsEmpty()) {
    // The server prompts with 334 for the user name and again for the password, in that order, and
    // confirms the login with 235.
    smtp.Command("AUTH LOGIN");
    smtp.Expect("334");
    smtp.Secret(settings.username);
    smtp.Expect("334");
    smtp.Secret(settings.password);
    smtp.Expect("235");
  }

  smtp.Command(std::string("MAIL FROM:<") + from.text + ">");
  smtp.Expect("250");
  // Each recipient needs its own 250. One refusal raises before DATA, so nobody is sent the mail.
  for (const sstring& address : to) {
    smtp.Command(std::string("RCPT TO:<") + address.text + ">");
    smtp.Expect("250");
  }
  smtp.Command("DATA");
  smtp.Expect("354");

  // Composing empties the image buffer, so it waits until the server has agreed to take data; an
  // earlier refusal leaves the parts in place. Dots are doubled last, on the finished text.
  std::string mail = DotStuffed(BuildSMTPMailText(ts, message).text);
  smtp.Send(mail.c_str());
  // The line break guarantees that the closing dot stands alone on its line, even when the mail
  // does not end with one.
  smtp.Send("\r\n");
  smtp.Send(".");
  smtp.Send("\r\n");
  smtp.Expect("250");

  // The server has taken the mail; how it says goodbye changes nothing about that.
  smtp.Command("QUIT");
  ReadExpectedServerResponse(ts, socket.get(), kLabel, false, "221");
  socket->Close();
}

void SendReportEmail(ThreadStruct* ts, const sstring& sender, const sstring& recipients, const sstring& subject,
                     const sstring& htmlPage) {
  // A line break in the subject would let the text after it become further header lines.
  if (subject.ContainsChar('\r') || subject.ContainsChar('\n')) {
    SetErrorParameter(ts, 1, subject);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_EMAIL_SUBJECT");
  }
  CheckAddress(ts, TrimmedBlanks(sender), true);
  std::list<sstring> pieces;
  SplitByString(pieces, recipients, ",");
  for (const sstring& piece : pieces) CheckAddress(ts, TrimmedBlanks(piece), false);

  std::string message = std::string("From: ") + sender.text + "\r\nTo: " + recipients.text + "\r\nSubject: " +
                        subject.text + "\r\n";
  // With images the sender makes the whole mail a multipart one; without, the page is
  // the mail's only part.
  ConfigNode* images = OptionalNode(ts, ts->gs->volatileRoot, "mime_images_buffer");
  if (images == nullptr || images->GetStringValue(ts)[0] == 0)
    message += "MIME-Version: 1.0\r\nContent-Type: text/html" + CharsetParameter(ts) + "\r\n";
  // This empty line is where BuildSMTPMailText separates headers from body; without it the header
  // lines could end up in the body.
  message += "\r\n";
  message += htmlPage.text;
  SendEmailViaSMTP(ts, sender, recipients, sstring(message.c_str()));
}

// Needs a fresh connection whose greeting has not been read. On return the socket speaks TLS, and
// the caller must send EHLO again before other commands.
void StartTLSOnSMTPConnection(ThreadStruct* ts, UnixSocket* socket) {
  SMTPConversation smtp(ts, socket);
  smtp.Expect("220");
  smtp.Command(std::string("EHLO ") + GetLocalHostname(ts).text);
  smtp.Expect("250");
  smtp.Command("STARTTLS");
  smtp.Expect("220");
  socket->StartClientTLS(ts, socket->host.text);
}

sstring FormatSMTPDate(const struct tm& local, long offsetSeconds) {
  // The two fields index the name tables, so values outside them give an empty text.
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return sstring();
  // The sign is printed separately, so hours and minutes are taken from the absolute value: -12600
  // seconds is 210 minutes and prints as "-0330".
  long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDayNames[local.tm_wday], local.tm_mday,
           kMonthNames[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
           offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return sstring(text);
}

sstring GetSMTPDateHeaderValue(ThreadStruct* ts) {
  (void)ts;
  time_t now = static_cast<time_t>(platform::WallClockSeconds());
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return sstring();
  // tm_gmtoff is the offset east of UTC in seconds, with daylight saving included when it applies
  // at that time.
  return FormatSMTPDate(local, local.tm_gmtoff);
}

void AppendMIMEImageParts(ThreadStruct* ts, const char* path, const char* name) {
  // The name is written into several header lines, partly within quotes, so characters that would
  // end the line or the quotes are refused.
  for (const char* p = name; *p; p++) {
    if (*p == '\r' || *p == '\n' || *p == '"' || *p == '<' || *p == '>') {
      SetErrorParameter(ts, 1, sstring(name));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_EMAIL_ATTACHMENT_NAME");
    }
  }
  ConfigNode* buffer = VolatileRoot(ts)->GetSubnode(ts, "mime_images_buffer", false, false, true);
  std::string parts = buffer->GetStringValue(ts);
  // An image used several times on a page is attached once. The comparison is by name, not path,
  // and the CR LF at the end keeps "a.png" from matching "a.png2".
  if (parts.find(std::string("Content-Location: ") + name + "\r\n") != std::string::npos) return;

  sstring type = get_mime_type(ts, name);
  // Types beginning with "image/" are sent as Base64; other files, including those of unknown
  // type, go in as text without a transfer encoding.
  bool image = type.StartsWith("image/");
  // The leading CR LF belongs to the delimiter and separates it from whatever precedes it. The
  // Content-Id is derived from the name alone, so the same name gives the same id in each mail.
  std::string part = std::string("\r\n--") + kBoundary + "\r\n" + "Content-Type: " + type.text + "; name=\"" + name +
                     "\"\r\n" + "Content-Location: " + name + "\r\n" + "Content-Description: " + name + "\r\n" +
                     "Content-Id: <" + MD5Hex(sstring(name)).text + ">\r\n";
  if (image) part += "Content-Transfer-Encoding: base64\r\n";
  part += std::string("Content-Disposition: inline; filename=\"") + name + "\"\r\n\r\n";
  if (image) {
    FILE* file = OpenFileOrFail(ts, path, "rb");
    fstring* encoded = ts->GetEmptyFstring();
    // The encoding buffer and the file must be given back on both paths, so a failure releases
    // them here before it is passed on.
    try {
      Base64EncodeFile(ts, file, encoded, true);
    } catch (...) {
      encoded->Release();
      CloseFile(ts, file);
      throw;
    }
    // The text is appended to the part before Release gives up the buffer that holds it.
    part += encoded->Terminated();
    encoded->Release();
    CloseFile(ts, file);
  } else {
    part += ReadWholeFileToString(ts, path).text;
  }
  parts += part;
  buffer->AssignString(ts, parts.c_str());
}

sstring BuildSMTPMailText(ThreadStruct* ts, const sstring& message) {
  // Normalising first lets the search below find the empty line in text that uses bare LF as well.
  std::string text = Normalized(message.text);
  std::string header;
  std::string body;
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) {
    body = text;
  } else {
    // The header keeps the CR LF of its last line and the body starts after the empty one. In "To:
    // a\r\n\r\nHi" blank is 5, so the header is the first 7 characters and the body starts at 9.
    header = text.substr(0, blank + 2);
    body = text.substr(blank + 4);
  }
  // The header is either empty or ends with CR LF, so the date always starts its own line.
  header += std::string("Date: ") + GetSMTPDateHeaderValue(ts).text + "\r\n";

  ConfigNode* images = OptionalNode(ts, ts->gs != nullptr ? ts->gs->volatileRoot : nullptr, "mime_images_buffer");
  std::string parts = images != nullptr ? images->GetStringValue(ts) : "";
  std::string mail;
  if (parts.empty()) {
    mail = header + "\r\n" + body;
  } else {
    mail = header;
    mail += "MIME-Version: 1.0\r\n";
    mail += std::string("Content-Type: multipart/related; boundary=\"") + kBoundary + "\"\r\n";
    mail += "\r\n";
    // Text before the first delimiter is shown only by mail programs that do not understand MIME.
    mail += "This is a MIME-encoded HTML message; you need a MIME-compliant mail client to read it. (2)\r\n";
    mail += "\r\n";
    mail += std::string("--") + kBoundary + "\r\n";
    mail += "Content-Transfer-Encoding: 7bit\r\n";
    mail += "Content-Type: text/html" + CharsetParameter(ts) + "\r\n";
    mail += "\r\n";
    // The page is the first part; the stored parts follow, each already carrying its own opening
    // delimiter.
    mail += body + "\r\n";
    mail += parts + "\r\n";
    // The two extra hyphens at the end mark the last delimiter.
    mail += std::string("--") + kBoundary + "--\r\n";
    mail += "\r\n\r\n\r\n";
    // Emptied once used, or the next mail would carry these images too.
    images->AssignString(ts, "");
  }
  // Stored parts can contain bare LFs from text files, so the whole mail is normalised again;
  // DotStuffed relies on this.
  return sstring(Normalized(mail).c_str());
}
