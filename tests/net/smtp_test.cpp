// The SMTP mail sender: the mail text and its parts, the server settings, and mails
// delivered to a loopback aiosmtpd server (plain, STARTTLS, TLS from the start, with and
// without a login) started by the tests.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/md5.h"
#include "core/thread_ostream.h"
#include "net/smtp.h"
#include "net_test_support.h"
#include "smtp_test_server.h"
#include "tarvic/config_node_evaluate.h"

namespace {

const unsigned char kPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
    0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
    0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

const char kUser[] = "mailer";
// The user name and password go both to the test server and to the client's settings, so a login
// succeeds unless a test changes one side.
const char kPassword[] = "s3cret-Pa55";
// The delimiter as it stands in the mail, with its two leading dashes. The boundary parameter in
// the header lacks them, and the closing delimiter has two more at its end.
const char kBoundaryLine[] = "--==VedIvuzidar-Boundary-Related";
// Includes the CR LF, so a match also proves that the date ends its line.
const std::regex kDateLine("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n");

std::string Source(const char* name) { return std::string(QUORLIN_SOURCE_DIR) + "/tests/net/" + name; }

// A context for mails: the test CA trusted, image types known, a scratch folder with the
// PNG and a text file.
struct MailContext : NetContext {
  // Must stay above png and text: members are initialised in the order of declaration, and both
  // paths are built from this folder.
  ScratchDir files;
  std::string png = files.str() + "/logo.png";
  std::string text = files.str() + "/notes.txt";
  MailContext() {
    // The first call of Certificates() runs openssl to make the CA and the server pairs, and later
    // contexts reuse them.
    SetPreference("security.tls_ca_file", Certificates().Path("ca.crt"));
    SetPreference("miscellaneous.mime_types.png", "image/png");
    SetPreference("miscellaneous.mime_types.txt", "text/plain");
    TestCertificates::WriteText(text, "plain words\r\n");
    FILE* f = fopen(png.c_str(), "wb");
    fwrite(kPng, 1, sizeof(kPng), f);
    fclose(f);
  }
  // The flag only asks for encryption. Whether that means STARTTLS or TLS from the first byte is
  // decided by the port in the server text.
  void UseServer(const std::string& server, bool encrypted) {
    SetPreference("email.smtp_server", server);
    SetPreference("email.smtps", encrypted ? "true" : "false");
  }
  void UseLogin(const std::string& user, const std::string& password) {
    SetPreference("email.smtp_username", user);
    SetPreference("email.smtp_password", password);
  }
  // The length is passed because the data contains zero bytes, at which a string made from the
  // pointer alone would stop.
  std::string PngBytes() const { return std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)); }
};

// The text with its "Date: ..." line (if any) replaced by "Date: *".
std::string WithoutDate(const std::string& text) {
  // The time differs on every run, so the mail can be compared as a whole only with a fixed text
  // in its place. The pattern stops at the first CR and cannot run into the next line.
  return std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Looks for a line feed without a carriage return before it, also at the very start of the text. A
// carriage return on its own is not looked for.
bool EveryLineEndIsCRLF(const std::string& text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// The decoded bytes of the base64 part that the name's Content-Location line starts.
std::string DecodedPart(const std::string& mail, const std::string& name) {
  size_t part = mail.find("Content-Location: " + name + "\r\n");
  if (part == std::string::npos) return "<no part>";
  // The first blank line after Content-Location ends the part's headers, and the four characters
  // of that line end pair are skipped.
  size_t start = mail.find("\r\n\r\n", part) + 4;
  // The part must be followed by a boundary line, because its end is found by that line alone.
  size_t end = mail.find(std::string("\r\n") + kBoundaryLine, start);
  std::string encoded;
  // The encoded text is broken into lines, so the line ends are dropped before decoding.
  for (size_t i = start; i < end; i++) {
    if (mail[i] != '\r' && mail[i] != '\n') encoded.push_back(mail[i]);
  }
  std::vector<unsigned char> out(Base64DecodedCapacity(static_cast<int64_t>(encoded.size())) + 1);
  int64_t n = Base64Decode(encoded.c_str(), out.data());
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

// ---- The mail text ----

TEST(SMTPMailTextTest, LineEndsBecomeCRLFAndTheDateIsTheLastHeader) {
  MailContext mail;
  struct Case {
    const char* message;
    const char* sent;
  };
  // Only the first blank line separates headers from body: "first\n\nsecond" keeps its own blank
  // line. A text with no blank line counts wholly as body, so the date becomes its only header and
  // a blank line follows it.
  const Case cases[] = {
      {"Subject: Hi\nTo: b@example.org\n\nLine 1\nLine 2\n",
       "Subject: Hi\r\nTo: b@example.org\r\nDate: *\r\n\r\nLine 1\r\nLine 2\r\n"},
      {"Subject: Hi\r\n\r\nbody\r\n", "Subject: Hi\r\nDate: *\r\n\r\nbody\r\n"},
      {"no blank line\nat all", "Date: *\r\n\r\nno blank line\r\nat all"},
      {"Subject: x\n\nfirst\n\nsecond", "Subject: x\r\nDate: *\r\n\r\nfirst\r\n\r\nsecond"},
  };
  for (const Case& c : cases) {
    std::string sent = BuildSMTPMailText(mail.ts, sstring(c.message)).text;
    EXPECT_EQ(WithoutDate(sent), c.sent) << c.message;
    // The comparison above has masked the date, so its real form is checked on the unmasked text.
    EXPECT_TRUE(std::regex_search(sent, kDateLine)) << sent;
  }
}

TEST(SMTPMailTextTest, CollectedImagesMakeAMultipartMailOnce) {
  MailContext mail;
  AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
  std::string buffer = mail.Volatile("mime_images_buffer");
  AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
  EXPECT_EQ(mail.Volatile("mime_images_buffer"), buffer) << "the same name is attached once";

  // Building the mail consumes the collected parts, so the buffer was copied beforehand for the
  // comparison below.
  std::string sent = BuildSMTPMailText(mail.ts, sstring("Subject: Report\n\n<p>page</p>")).text;
  // The message's own headers and the date come first, then the multipart headers. The page
  // becomes the first part, and the collected parts follow as they were stored, each opening with
  // its own boundary line. The closing delimiter ends the mail.
  std::string expected = std::string("Subject: Report\r\nDate: *\r\n") +
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/related; boundary=\"==VedIvuzidar-Boundary-Related\"\r\n"
                         "\r\n"
                         "This is a MIME-encoded HTML message; you need a MIME-compliant mail client to read it. (2)\r\n"
                         "\r\n" +
                         kBoundaryLine +
                         "\r\n"
                         "Content-Transfer-Encoding: 7bit\r\n"
                         "Content-Type: text/html\r\n"
                         "\r\n"
                         "<p>page</p>\r\n" +
                         buffer + "\r\n" + kBoundaryLine + "--\r\n\r\n\r\n\r\n";
  EXPECT_EQ(WithoutDate(sent), expected);
  // The value is emptied but the node remains, otherwise Volatile would return "<absent>".
  EXPECT_EQ(mail.Volatile("mime_images_buffer"), "") << "the parts go with one mail";
  // The next mail from the same context is a single part again, without MIME headers.
  EXPECT_EQ(WithoutDate(BuildSMTPMailText(mail.ts, sstring("A: b\n\nc")).text), "A: b\r\nDate: *\r\n\r\nc");
}

TEST(SMTPMailTextTest, TheHTMLPartNamesTheConfiguredOrTheLanguagesCharset) {
  // Pass 0 sets both charsets and the preference wins, pass 1 leaves only the language's, and pass
  // 2 has neither, so the header names none. The context is made anew each time so that no setting
  // carries over.
  for (int setting = 0; setting < 3; setting++) {
    MailContext mail;
    if (setting == 0) mail.SetPreference("miscellaneous.charset", "UTF-8");
    if (setting <= 1) config_set_string(mail.ts, mail.gs->currentLanguage, "charset", "ISO-8859-1");
    // BuildSMTPMailText writes the text/html header only when parts have been collected, so an
    // image is needed to see it.
    AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
    std::string sent = BuildSMTPMailText(mail.ts, sstring("S: x\n\nbody")).text;
    const char* line = setting == 0   ? "Content-Type: text/html; charset=UTF-8\r\n"
                       : setting == 1 ? "Content-Type: text/html; charset=ISO-8859-1\r\n"
                                      : "Content-Type: text/html\r\n";
    // The line is searched with its CR LF, so in pass 2 a header with a charset after text/html
    // would not match.
    EXPECT_NE(sent.find(line), std::string::npos) << setting;
  }
}

TEST(SMTPMailTextTest, ImagesGoInBase64AndOtherFilesAsText) {
  MailContext mail;
  AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
  AppendMIMEImageParts(mail.ts, mail.text.c_str(), "notes.txt");
  std::string buffer = mail.Volatile("mime_images_buffer");
  // The Content-Id is the MD5 of the attachment's name in hex. A page refers to the image by
  // "cid:" and the same digest, so both sides must derive it from the same name.
  std::string digest = MD5Hex(sstring("logo.png")).text;
  std::string imageHeader = std::string("\r\n") + kBoundaryLine +
                            "\r\nContent-Type: image/png; name=\"logo.png\"\r\n"
                            "Content-Location: logo.png\r\nContent-Description: logo.png\r\n"
                            "Content-Id: <" +
                            digest +
                            ">\r\nContent-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\n";
  // A find backwards from position 0 can match only at the start, so this asks whether the buffer
  // begins with the header.
  EXPECT_EQ(buffer.rfind(imageHeader, 0), 0u) << buffer;
  // The text part's boundary already ends the image here. The line added at the end gives
  // DecodedPart a closing boundary even if the image were the last part.
  EXPECT_EQ(DecodedPart(buffer + "\r\n" + kBoundaryLine, "logo.png"), mail.PngBytes());
  // A text file goes in unencoded: there is no Content-Transfer-Encoding line, and its content
  // follows the headers directly.
  std::string textPart = std::string("\r\n") + kBoundaryLine +
                         "\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
                         "Content-Location: notes.txt\r\nContent-Description: notes.txt\r\n"
                         "Content-Id: <" +
                         MD5Hex(sstring("notes.txt")).text +
                         ">\r\nContent-Disposition: inline; filename=\"notes.txt\"\r\n\r\nplain words\r\n";
  EXPECT_NE(buffer.find(textPart), std::string::npos) << buffer;

  // The name is written into header lines and between quotes. A line end in it would start a
  // header of its own, as "X-Header" shows, and a quote would end the file name early.
  for (const char* name : {"bad\r\nX-Header: 1.png", "a\"b.png", "<x>.png", "line\nend.png"}) {
    EXPECT_EQ(RaisedText(mail.ts, [&] { AppendMIMEImageParts(mail.ts, mail.png.c_str(), name); }),
              "$lang_messages.ERROR_INVALID_EMAIL_ATTACHMENT_NAME")
        << name;
  }
  // A refused name must leave the parts collected before it untouched.
  EXPECT_EQ(mail.Volatile("mime_images_buffer"), buffer);
}

TEST(SMTPMailTextTest, TheDateCarriesTheLocalOffset) {
  struct tm local;
  memset(&local, 0, sizeof(local));
  // A struct tm counts years from 1900 and months from 0, so 125 and 2 stand for March 2025. The
  // weekday is given too, with 2 for Tuesday.
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_wday = 2;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  struct Case {
    long offset;
    const char* text;
  };
  // Offsets are seconds east of UTC: 19800 is 5 hours and 1800 seconds, hence +0530. For -12600
  // the sign is written once and the 3 hours 30 minutes follow without it.
  const Case cases[] = {
      {3600, "Tue, 04 Mar 2025 14:05:09 +0100"}, {7200, "Tue, 04 Mar 2025 14:05:09 +0200"},
      {-18000, "Tue, 04 Mar 2025 14:05:09 -0500"}, {0, "Tue, 04 Mar 2025 14:05:09 +0000"},
      {19800, "Tue, 04 Mar 2025 14:05:09 +0530"}, {-12600, "Tue, 04 Mar 2025 14:05:09 -0330"},
  };
  for (const Case& c : cases) EXPECT_STREQ(FormatSMTPDate(local, c.offset).text, c.text) << c.offset;

  NetContext net;
  std::string now = std::string("Date: ") + GetSMTPDateHeaderValue(net.ts).text + "\r\n";
  EXPECT_TRUE(std::regex_match(now, kDateLine)) << now;
}

// ---- Settings ----

TEST(SMTPSettingsTest, ServerPortSecurityAndLoginComeFromTheConfiguration) {
  struct Case {
    const char* server;
    const char* smtps;  // nullptr: no such preference
    const char* host;
    uint16_t port;
    SMTPSecurity security;
  };
  // Without a port in the server text, 25 is used for plain mail and 587 with encryption.
  // Encryption means STARTTLS except on port 465, where TLS starts at once. Port 465 without
  // encryption stays plain, and blanks around the server text are dropped.
  const Case cases[] = {
      {"mailhost:2525", "false", "mailhost", 2525, SMTPSecurity::kPlain},
      {"mailhost:2525", "true", "mailhost", 2525, SMTPSecurity::kStartTLS},
      {"mailhost", nullptr, "mailhost", 25, SMTPSecurity::kPlain},
      {"mailhost", "true", "mailhost", 587, SMTPSecurity::kStartTLS},
      {"mailhost:465", "true", "mailhost", 465, SMTPSecurity::kImplicitTLS},
      {"mailhost:465", "false", "mailhost", 465, SMTPSecurity::kPlain},
      {" 10.0.0.5:26 ", nullptr, "10.0.0.5", 26, SMTPSecurity::kPlain},
  };
  for (const Case& c : cases) {
    // A context for each case, so that a row with nullptr really has no such preference.
    NetContext net;
    net.SetPreference("email.smtp_server", c.server);
    if (c.smtps != nullptr) net.SetPreference("email.smtps", c.smtps);
    SMTPServerSettings settings = GetSMTPServerSettings(net.ts);
    EXPECT_STREQ(settings.host.text, c.host) << c.server;
    EXPECT_EQ(settings.port, c.port) << c.server;
    EXPECT_EQ(settings.security, c.security) << c.server;
    EXPECT_TRUE(settings.username.IsEmpty());
  }

  // The port must be a number from 1 to 65535. Cut to 16 bits, 65536 would become 0 and 99999999
  // would become 57599, which looks like a valid port, so the range has to be checked before
  // narrowing.
  for (const char* bad : {"mailhost:", "mailhost:0", "mailhost:x25", "mailhost:65536", "mailhost:99999999"}) {
    NetContext net;
    net.SetPreference("email.smtp_server", bad);
    EXPECT_EQ(RaisedText(net.ts, [&] { GetSMTPServerSettings(net.ts); }), "$lang_messages.ERROR_INVALID_SMTP_SERVER")
        << bad;
  }

  NetContext net;
  EXPECT_EQ(RaisedText(net.ts, [&] { GetSMTPServerSettings(net.ts); }),
            "Attempt to send email, but no SMTP server specified");
  // With no preference set, the current profile's host name is used.
  net.gs->currentProfile = net.Add(net.root, "profile");
  config_set_string(net.ts, net.gs->currentProfile, "network.smtp_server_hostname", "profilehost");
  EXPECT_STREQ(GetSMTPServerSettings(net.ts).host.text, "profilehost");
  // A server passed as an argument goes before the configured one.
  EXPECT_STREQ(GetSMTPServerSettings(net.ts, "override:2000").host.text, "override");

  // The login is taken from the internal settings only while the preferences have none. The same
  // two values are set in the preferences below and then win.
  config_set_string(net.ts, net.gs->internal, "email.smtp_username", "internal-user");
  config_set_string(net.ts, net.gs->internal, "email.smtp_password", "internal-pass");
  SMTPServerSettings settings = GetSMTPServerSettings(net.ts);
  EXPECT_STREQ(settings.username.text, "internal-user");
  EXPECT_STREQ(settings.password.text, "internal-pass");
  net.SetPreference("email.smtp_username", "preferred-user");
  net.SetPreference("email.smtp_password", "preferred-pass");
  settings = GetSMTPServerSettings(net.ts);
  EXPECT_STREQ(settings.username.text, "preferred-user");
  EXPECT_STREQ(settings.password.text, "preferred-pass");
}

// ---- Refusals before any connection ----

TEST(SMTPRefusalTest, UnsafeAddressesAndAPlainLoginAreRefusedBeforeConnecting) {
  MailContext mail;
  SMTPServerSettings settings;
  settings.host = "127.0.0.1";
  {
    // The system picks a free port and the listener closes at the end of the block, which leaves a
    // port number where a connection should be refused.
    LoopbackListener closed;
    settings.port = closed.port;
  }
  // In turn: a line end that would add an SMTP command, angle brackets of the address's own, an
  // empty entry between commas, a blank entry after the last comma, and a bare line feed inside an
  // address.
  const char* recipients[] = {"b@example.org\r\nRCPT TO:<evil@example.org>", "<b@example.org>",
                              "a@example.org,,b@example.org", "a@example.org, ", "b@exa\nmple.org"};
  for (const char* to : recipients) {
    // Nothing listens on the port, so a check made after connecting would give the refused
    // connection error instead of this one.
    EXPECT_EQ(RaisedText(mail.ts, [&] { SendEmailWithSettings(mail.ts, settings, "a@example.org", to, "x"); }),
              "$lang_messages.ERROR_INVALID_EMAIL_ADDRESS")
        << to;
  }
  EXPECT_EQ(RaisedText(mail.ts, [&] { SendEmailWithSettings(mail.ts, settings, "a>@x", "b@example.org", "x"); }),
            "$lang_messages.ERROR_INVALID_EMAIL_ADDRESS");

  // The security was left at its default, which does not count as encrypted, so a user name alone
  // is enough to stop the mail.
  settings.username = kUser;
  settings.password = kPassword;
  EXPECT_EQ(RaisedText(mail.ts, [&] { SendEmailWithSettings(mail.ts, settings, "a@example.org", "b@example.org", "x"); }),
            "$lang_messages.ERROR_SMTP_LOGIN_NEEDS_TLS");

  // With everything in order, the closed port is what fails.
  settings.username = "";
  // An empty user name means no login, even though the password is still set.
  EXPECT_EQ(RaisedText(mail.ts, [&] { SendEmailWithSettings(mail.ts, settings, "a@example.org", "b@example.org", "x"); }),
            "$lang_messages.ERROR_SMTP_SERVER_REFUSED_CONNECTION");
  EXPECT_STREQ(GetErrorParameter(mail.ts, 1).text, "127.0.0.1");

  // The subject becomes a header line of the report, so a line end in it could add a hidden
  // recipient.
  EXPECT_EQ(RaisedText(mail.ts, [&] { SendReportEmail(mail.ts, sstring("a@example.org"), sstring("b@example.org"),
                                                      sstring("Report\r\nBcc: x@example.org"), sstring("<p/>")); }),
            "$lang_messages.ERROR_INVALID_EMAIL_SUBJECT");
}

// ---- Delivery ----

TEST(SMTPDeliveryTest, SendEmailDeliversAnInlineImageOverSTARTTLSWithALogin) {
  SMTPTestServer server("starttls", "good", kUser, kPassword);
  MailContext mail;
  mail.SetPreference("email.smtps", "true");
  mail.UseLogin(kUser, kPassword);
  AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
  std::string cid = MD5Hex(sstring("logo.png")).text;
  // A lone dot ends the data in SMTP, so the sender has to double each leading dot and the server
  // removes one again. The lines ".", "..two" and ".hidden" must therefore arrive exactly as
  // written here.
  std::string message = "Subject: Daily report\nFrom: reports@example.org\nTo: boss@example.org\n\n"
                        "<html><body><img src=\"cid:" + cid + "\">\n.\n..two\n.hidden\nend</body></html>\n";
  // Read by the code as volatile.mail_text, which spares quoting the page's quotes and line ends
  // inside the code text.
  config_set_string(mail.ts, mail.gs->volatileRoot, "mail_text", message.c_str());
  std::string code = "send_email('reports@example.org', 'boss@example.org, team@example.org', volatile.mail_text, '" +
                     server.Server() + "')";
  // The evaluation returns a node that the caller has to delete.
  delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText(code.c_str()));
  // A failed send_email leaves its message here instead of raising, so an absent node means that
  // the mail went through.
  EXPECT_EQ(mail.Volatile("send_email_error_message"), "<absent>");
  EXPECT_EQ(mail.gs->preferences->GetSubnode(mail.ts, "email.smtp_server", false, false), nullptr)
      << "the server given is for this mail only";

  // The checks below read the stored mail, so the test stops here with the server's log if there
  // is none.
  ASSERT_TRUE(server.HasMail(1)) << server.Log();
  std::string received = server.Mail(1);
  EXPECT_TRUE(EveryLineEndIsCRLF(received));
  EXPECT_NE(received.find("\r\n.\r\n..two\r\n.hidden\r\nend</body></html>\r\n"), std::string::npos) << received;
  EXPECT_EQ(DecodedPart(received, "logo.png"), mail.PngBytes());
  // A second check that does not rely on this file's own parsing: the script gets the stored mail,
  // the original image and its name, and exit status 0 means success.
  EXPECT_EQ(RunProgram({"/usr/bin/python3", Source("check_mime_mail.py"), server.MailPath(1), mail.png, "logo.png"}), 0);
  std::string envelope = server.Envelope(1);
  // The blank after the comma in the recipient list must not reach the server.
  EXPECT_NE(envelope.find("\"rcpt_tos\": [\"boss@example.org\", \"team@example.org\"]"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"login\": \"mailer\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"encrypted\": true"), std::string::npos) << envelope;
}

TEST(SMTPDeliveryTest, AReportMailCarriesItsPageAndImages) {
  SMTPTestServer server("starttls", "good", kUser, kPassword);
  MailContext mail;
  mail.UseServer(server.Server(), true);
  mail.UseLogin(kUser, kPassword);
  mail.SetPreference("miscellaneous.charset", "UTF-8");
  AppendMIMEImageParts(mail.ts, mail.png.c_str(), "logo.png");
  std::string page = "<html><body><h1>Top pages</h1><img src=\"cid:" + std::string(MD5Hex(sstring("logo.png")).text) +
                     "\">\n.\n</body></html>";
  SendReportEmail(mail.ts, sstring("reports@example.org"), sstring("boss@example.org"), sstring("Top pages"),
                  sstring(page.c_str()));
  ASSERT_TRUE(server.HasMail(1)) << server.Log();
  std::string received = server.Mail(1);
  EXPECT_TRUE(EveryLineEndIsCRLF(received));
  // The date follows the subject directly. With images collected the report brings no MIME headers
  // of its own, since the multipart ones are added after the date.
  EXPECT_EQ(received.rfind("From: reports@example.org\r\nTo: boss@example.org\r\nSubject: Top pages\r\nDate: ", 0), 0u)
      << received;
  EXPECT_NE(received.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(received.find("\r\n.\r\n</body></html>\r\n"), std::string::npos);
  EXPECT_EQ(RunProgram({"/usr/bin/python3", Source("check_mime_mail.py"), server.MailPath(1), mail.png, "logo.png"}), 0);

  // Without images the page is the mail's one part.
  SendReportEmail(mail.ts, sstring("reports@example.org"), sstring("boss@example.org"), sstring("Plain"),
                  sstring("<p>no pictures</p>"));
  ASSERT_TRUE(server.HasMail(2));
  // Here the MIME headers belong to the message itself, so they stand before the date. That the
  // mail has one part also shows that the first mail used up the images.
  EXPECT_TRUE(std::regex_search(server.Mail(2), std::regex("Subject: Plain\r\nMIME-Version: 1.0\r\n"
                                                           "Content-Type: text/html; charset=UTF-8\r\nDate: [^\r]+\r\n"
                                                           "\r\n<p>no pictures</p>")))
      << server.Mail(2);
}

TEST(SMTPDeliveryTest, PlainMailNeedsNoLoginAndTrimsTheRecipients) {
  SMTPTestServer server("plain");
  MailContext mail;
  mail.UseServer(server.Server(), false);
  SendEmailViaSMTP(mail.ts, sstring("a@example.org"), sstring("alpha@example.org, beta@example.org"),
                   sstring("Subject: plain\n\nhello\n"));
  ASSERT_TRUE(server.HasMail(1)) << server.Log();
  // The body keeps its own line end, and one more CR LF is sent ahead of the closing dot, which
  // the server counts as part of the mail. Hence the empty line at the end.
  EXPECT_EQ(WithoutDate(server.Mail(1)), "Subject: plain\r\nDate: *\r\n\r\nhello\r\n\r\n");
  std::string envelope = server.Envelope(1);
  EXPECT_NE(envelope.find("[\"alpha@example.org\", \"beta@example.org\"]"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"login\": null"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("\"encrypted\": false"), std::string::npos) << envelope;
}

TEST(SMTPDeliveryTest, SendEmailFromTarvicDeliversThroughTheServerItNames) {
  SMTPTestServer server("plain");
  MailContext mail;
  // A host other than the test server, so the mail can arrive only if the server argument is used.
  mail.UseServer("configured.example.org", false);
  // The doubled backslashes leave \n in the code text, and the evaluator turns it into a line
  // feed, as the received mail shows.
  std::string code = "send_email('a@example.org', 'b@example.org', 'Subject: from code\\n\\nbody\\n', '" +
                     server.Server() + "')";
  delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText(code.c_str()));
  ASSERT_TRUE(server.HasMail(1)) << server.Log();
  EXPECT_EQ(WithoutDate(server.Mail(1)), "Subject: from code\r\nDate: *\r\n\r\nbody\r\n\r\n");
  EXPECT_EQ(mail.Volatile("send_email_error_message"), "<absent>");
  // The server named serves this mail only; the preference stays as configured.
  EXPECT_STREQ(config_get_string(mail.ts, mail.gs->preferences, "email.smtp_server"), "configured.example.org");
}

TEST(SMTPDeliveryTest, TLSFromTheStartDeliversWithALogin) {
  SMTPTestServer server("implicit", "good", kUser, kPassword);
  MailContext mail;
  // Read from the configuration, this security is chosen for port 465, while the test server
  // listens on a port of its own. The settings are therefore filled in by hand.
  SMTPServerSettings settings;
  // The host must be a name in the "good" certificate, which covers localhost and 127.0.0.1.
  settings.host = "localhost";
  settings.port = server.Port();
  settings.security = SMTPSecurity::kImplicitTLS;
  settings.username = kUser;
  settings.password = kPassword;
  SendEmailWithSettings(mail.ts, settings, sstring("a@example.org"), sstring("b@example.org"),
                        sstring("Subject: implicit\n\nsecret report\n"));
  ASSERT_TRUE(server.HasMail(1)) << server.Log();
  EXPECT_NE(server.Envelope(1).find("\"login\": \"mailer\""), std::string::npos);
}

TEST(SMTPDeliveryTest, AServerWithAnUntrustedCertificateGetsNoLogin) {
  // The certificate carries the right names but is signed by the other authority, so only the
  // missing trust can make the handshake fail.
  SMTPTestServer server("starttls", "stranger", kUser, kPassword);
  MailContext mail;
  mail.UseServer(server.Server(), true);
  mail.UseLogin(kUser, kPassword);
  std::string refusal = RaisedText(mail.ts, [&] {
    SendEmailViaSMTP(mail.ts, sstring("a@example.org"), sstring("b@example.org"), sstring("Subject: x\n\ny"));
  });
  EXPECT_EQ(refusal.rfind("SSLconnect error;", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("certificate verification failed"), std::string::npos) << refusal;
  EXPECT_FALSE(server.HasMail(1));
}

// Replies that arrive in the same segment as the agreement to STARTTLS are plain text
// that anyone on the way may have written; taken as the server's answers inside TLS,
// they would report a refused mail as sent.
TEST(SMTPDeliveryTest, RepliesSlippedInBeforeTheTLSHandshakeEndTheMail) {
  SMTPTestServer server("inject");
  MailContext mail;
  mail.UseServer("configured.example.org", true);
  std::string code = "send_email('a@example.org', 'b@example.org', 'Subject: x\\n\\ny', '" + server.Server() + "')";
  delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText(code.c_str()));
  // The failure comes from inside send_email, so it is found in the volatile node and not raised.
  EXPECT_EQ(mail.Volatile("send_email_error_message"), "$lang_messages.ERROR_DATA_BEFORE_TLS") << server.Log();
  EXPECT_STREQ(GetErrorParameter(mail.ts, 1).text, "localhost");
  // The third parameter holds the text that arrived too early, beginning with the two replies that
  // would have passed for the server's answers to the next commands.
  EXPECT_EQ(std::string(GetErrorParameter(mail.ts, 3).text).rfind("250 hello\r\n250 sender ok\r\n", 0), 0u)
      << GetErrorParameter(mail.ts, 3).text;
}

TEST(SMTPDeliveryTest, AWrongPasswordEndsTheMail) {
  SMTPTestServer server("starttls", "good", kUser, kPassword);
  MailContext mail;
  mail.UseServer(server.Server(), true);
  mail.UseLogin(kUser, "wrong");
  EXPECT_EQ(RaisedText(mail.ts, [&] {
              SendEmailViaSMTP(mail.ts, sstring("a@example.org"), sstring("b@example.org"), sstring("S: x\n\ny"));
            }),
            "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  // The second parameter is the server's reply. Code 535 is SMTP's answer to a failed login, so
  // the mail ended at that step and not at an earlier one.
  EXPECT_EQ(std::string(GetErrorParameter(mail.ts, 2).text).substr(0, 3), "535");
  EXPECT_FALSE(server.HasMail(1));
}

TEST(SMTPDeliveryTest, TheLoginNeverAppearsInTheTrace) {
  SMTPTestServer server("starttls", "good", kUser, kPassword);
  MailContext mail;
  mail.UseServer(server.Server(), true);
  mail.UseLogin(kUser, kPassword);
  std::ostringstream trace;
  std::ostream* savedOutput = mail.ts->outputStream;
  mail.ts->outputStream = &trace;
  // Each debug category has one bit, at the position its letter maps to. Both t and T are switched
  // on so that the commands and the data sent are traced.
  mail.ts->debugFlags = (1ULL << DebugCategoryOfLetter('t')) | (1ULL << DebugCategoryOfLetter('T'));
  mail.ts->debugFlagsParsed = true;
  SendEmailViaSMTP(mail.ts, sstring("a@example.org"), sstring("b@example.org"), sstring("Subject: x\n\ny"));
  // The trace stream is declared after the context and so is destroyed before it. Without this
  // line the thread would still point to it while the context is taken down.
  mail.ts->outputStream = savedOutput;
  std::string text = trace.str();
  // These two lines prove that the trace was on and reached the login. Without them the search for
  // secrets below could pass on an empty text.
  EXPECT_NE(text.find("Sent command: AUTH LOGIN"), std::string::npos);
  EXPECT_NE(text.find("Sent: <hidden>"), std::string::npos);
  // AUTH LOGIN sends the user name and password in base64, which anyone can turn back, so the
  // encoded forms must be absent as well.
  for (const sstring& secret : {sstring(kUser), sstring(kPassword), Base64EncodeString(mail.ts, sstring(kUser)),
                                Base64EncodeString(mail.ts, sstring(kPassword))}) {
    EXPECT_EQ(text.find(secret.text), std::string::npos) << secret.text;
  }
  ASSERT_TRUE(server.HasMail(1));
}

TEST(SMTPDeliveryTest, ADroppedConnectionAfterTheDataIsAFailure) {
  ScriptedServer smtp([](ScriptedServer& s, int c) {
    s.Send(c, "220 scripted ESMTP\r\n");
    // One reply for each line the client sends: greeting, sender, recipient and the data command.
    // A second recipient would need another 250 here, or the replies would no longer fit the
    // commands.
    for (const char* reply : {"250 hello\r\n", "250 sender ok\r\n", "250 recipient ok\r\n", "354 go ahead\r\n"}) {
      s.ReceiveLine(c);
      s.Send(c, reply);
    }
    // The mail's lines, blank ones included, are passed over up to the lone dot that ends the
    // data.
    while (s.ReceiveLine(c) != ".") {
    }
    // Gone without a word about the mail.
  });
  MailContext mail;
  mail.UseServer("127.0.0.1:" + std::to_string(smtp.Port()), false);
  EXPECT_EQ(RaisedText(mail.ts, [&] {
              SendEmailViaSMTP(mail.ts, sstring("a@example.org"), sstring("b@example.org"), sstring("S: x\n\ny"));
            }),
            "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  // An empty reply tells a closed connection from a refusal, which would carry the server's text.
  // The client must not report the mail as sent without a final answer.
  EXPECT_STREQ(GetErrorParameter(mail.ts, 2).text, "");
}

TEST(SMTPDeliveryTest, SendEmailKeepsAFailureAndChecksItsArguments) {
  MailContext mail;
  uint16_t closed;
  {
    // As in the refusal test, the listener exists only to obtain a port that is closed again
    // before the mail is sent.
    LoopbackListener listener;
    closed = listener.port;
  }
  std::string code = "send_email('a@example.org', 'b@example.org', 'Subject: x', '127.0.0.1:" +
                     std::to_string(closed) + "')";
  delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText(code.c_str()));
  EXPECT_EQ(mail.Volatile("send_email_error_message"), "$lang_messages.ERROR_SMTP_SERVER_REFUSED_CONNECTION");

  // A missing argument is raised to the caller, unlike the failed delivery above, which is only
  // recorded.
  EXPECT_EQ(RaisedText(mail.ts, [&] {
              delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText("send_email('', 'b@example.org', 'm', 'host')"));
            }),
            "Invalid sender in send_email(): ''");
  EXPECT_EQ(RaisedText(mail.ts, [&] {
              delete_ConfigNode(mail.ts, mail.ts->EvaluateCodeText("send_email('a@example.org', '', 'm', 'host')"));
            }),
            "Invalid recipient in send_email(): ''");
  // An empty server is an error of its own and does not fall back to the configured server.
  EXPECT_EQ(RaisedText(mail.ts, [&] {
              delete_ConfigNode(mail.ts,
                                mail.ts->EvaluateCodeText("send_email('a@example.org', 'b@example.org', 'm', '')"));
            }),
            "Invalid server in send_email(): ''");
}

}  // namespace
