// The SMTP mail sender: reports, views and action notifications sent by e-mail and the
// Tarvic built-in send_email all end in SendEmailViaSMTP, which takes a sender, a
// comma-separated list of recipients and a whole message (header lines, an empty line,
// the body), adds a "Date:" header, wraps the message with the images collected for it
// (AppendMIMEImageParts) into a multipart/related mail, and sends it.
//
// The server comes from the preferences' email.smtp_server, else the current profile's
// network.smtp_server_hostname ("host" or "host:port"). With the preference email.smtps
// true the connection is encrypted and the server's certificate checked: STARTTLS, on
// port 587 unless another is given, or TLS from the start when the port is 465. Without
// it the mail goes in plain text to port 25. A login (email.smtp_username and
// email.smtp_password of the preferences, else of the internal tree) is sent with AUTH
// LOGIN, and only over an encrypted connection.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/sstring.h"

class ThreadStruct;
class UnixSocket;

enum class SMTPSecurity { kPlain, kStartTLS, kImplicitTLS };

struct SMTPServerSettings {
  sstring host;
  uint16_t port = 25;
  SMTPSecurity security = SMTPSecurity::kPlain;
  // No login when empty. The password is the usable one (a stored scrambled form
  // already decoded).
  sstring username;
  sstring password;
};

// The settings of the configured server; serverOverride, when given, stands in for
// email.smtp_server. Raises "Attempt to send email, but no SMTP server specified" when
// there is no server, and $lang_messages.ERROR_INVALID_SMTP_SERVER (param1 the server
// text) for a port that is not a number from 1 to 65535.
SMTPServerSettings GetSMTPServerSettings(ThreadStruct* ts, const char* serverOverride = nullptr);

// Sends the message through the configured server (serverOverride as above). Every
// failure raises; the connection is closed on every path.
void SendEmailViaSMTP(ThreadStruct* ts, const sstring& sender, const sstring& recipients,
                      const sstring& message, const char* serverOverride = nullptr);

// The same through the given server.
void SendEmailWithSettings(ThreadStruct* ts, const SMTPServerSettings& settings, const sstring& sender,
                           const sstring& recipients, const sstring& message);

// Sends a report page as a mail: the page (HTML) is the body, and the images that
// report generation collected for it with AppendMIMEImageParts go with it as inline
// parts. The subject must be one line.
void SendReportEmail(ThreadStruct* ts, const sstring& sender, const sstring& recipients,
                     const sstring& subject, const sstring& htmlPage);

// Reads the greeting, says EHLO and switches the connection to TLS with STARTTLS; the
// server's certificate must name the host the socket was connected to. The caller says
// EHLO again afterwards.
void StartTLSOnSMTPConnection(ThreadStruct* ts, UnixSocket* socket);

// The value of the "Date:" header for the local time now, as RFC 5322 writes it
// ("Tue, 04 Mar 2025 14:05:09 +0100").
sstring GetSMTPDateHeaderValue(ThreadStruct* ts);
// The same for a broken-down local time and its offset east of UTC in seconds.
sstring FormatSMTPDate(const struct tm& local, long offsetSeconds);

// Appends the file as one part of the next mail to volatile.mime_images_buffer (made
// when missing), once per name: images (by the MIME type of the name) in base64, other
// files as their text. The page refers to the part as "cid:" and the MD5 digest of the
// name. A name with a line end, a quote or an angle bracket is refused
// ($lang_messages.ERROR_INVALID_EMAIL_ATTACHMENT_NAME).
void AppendMIMEImageParts(ThreadStruct* ts, const char* path, const char* name);

// The text of the mail as it goes out (before the transparency dots of the DATA
// phase): CR LF line ends, the "Date:" header, and the collected images, which it
// takes out of volatile.mime_images_buffer.
sstring BuildSMTPMailText(ThreadStruct* ts, const sstring& message);
