// The shipped log format library against real logs: every format loads, compiles, names
// known date and time formats and recognises a line of its own; every sample log of the
// shared collection is recognised as its family and its lines become the expected
// fields.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <strings.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "database/database_field_info.h"
#include "log/date_time_format_codes.h"
#include "log/format_header_lines.h"
#include "log/log_entry.h"
#include "log/log_filters.h"
#include "log/log_format_autodetection.h"
#include "log/numerical_database_fields.h"
#include "log_test_support.h"
#include "tarvic/node_guard.h"

namespace {

// The kind of header line, as the log reader recognises them in data; empty for others.
std::string HeaderKind(const std::string& line) {
  if (line.rfind("#Fields:", 0) == 0 || line.rfind("# Date\tTime", 0) == 0) return "W3C";
  if (line.rfind("!!LOG_FORMAT", 0) == 0) return "WebSTAR";
  if (line.rfind("format=", 0) == 0) return "Netscape";
  if (line.rfind("\"Number\" ", 0) == 0) return "FW1NG";
  if (line.size() > 3 && line.rfind("num", 0) == 0 && (line[3] == ';' || line[3] == '\xF2')) return "FW1";
  return "";
}

struct Outcome {
  int accepted = 0;
  int rejected = 0;
  std::vector<std::string> firstRejected;  // a few, for the failure messages
  std::vector<std::map<std::string, std::string>> values;  // per data line, for the checked fields
};

class LogFormatLibraryTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  DataDirectoryContext context{CopyShippedDataDirectory(scratch.path)};
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  ConfigNode* profile = nullptr;

  ~LogFormatLibraryTest() override {
    gs->autodetectCandidates.reset();
    gs->logFormatCandidates.reset();
    DropProfile();
  }

  void DropProfile() {
    if (profile == nullptr) return;
    gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
    profile = nullptr;
  }

  ConfigNode* Formats() { return gs->root->GetSubnode(ts, "log_formats"); }

  // The formats the lines match, as the log reader runs a detection over a sample.
  std::vector<std::string> Detect(const std::vector<std::string>& lines) {
    StartLogFormatDetection(ts);
    int64_t n = 0;
    for (const std::string& line : lines) {
      ts->autodetectLineNumber = n;
      AutodetectLogFormat(ts, line.c_str());
      if (++n > ts->autodetectMaxLines) break;
    }
    std::vector<std::string> names;
    for (const FormatCandidate& f : gs->autodetectCandidates->formats) names.push_back(f.name);
    return names;
  }

  // A new profile as profile creation makes one: the default profile with the format
  // laid over it; the default year fixed, for dates without one.
  void UseFormat(const std::string& name) {
    DropProfile();
    profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, "sample");
    ConfigNode* format = Formats()->GetSubnode(ts, name.c_str());
    sstring text = format->ToConfigString(ts, sstring(), false, false, "sample");
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    config_set_string(ts, profile, "log.processing.default_log_date_year", "2010");
    gs->currentProfile = profile;
    RefreshConfigCaches(ts);
  }

  // Reads the lines as the log reader does: header lines of a format that takes them
  // redefine the columns; every other line is an entry, accepted when the parsing
  // expression fits it and its date and time can be read.
  Outcome Parse(const std::vector<std::string>& lines, const std::vector<std::string>& checked) {
    Outcome outcome;
    const bool headers = !config_get_bool(ts, profile, "log.format.ignore_format_lines");
    // Comma-separated data: its first line names the columns.
    const bool csv = strcasecmp(config_get_string(ts, profile, "log.miscellaneous.log_data_type"), "csv") == 0;
    LogEntry entry(ts, "");
    bool first = true;
    for (std::string line : lines) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      const bool firstLine = first;
      first = false;
      if (line.empty()) continue;
      std::string kind = HeaderKind(line);
      if (csv && (firstLine || line.rfind("\"Date\",\"Time\"", 0) == 0)) kind = "CSV";
      if (!kind.empty() && headers) {
        ParseLogFormatHeaderLine(ts, line.c_str(), kind.c_str());
        RefreshConfigCaches(ts);
        continue;
      }
      // Other directives of formats with header lines ("#Software:") are no entries.
      if (headers && line[0] == '#') continue;
      entry.SetLine(ts, line.c_str());
      std::map<std::string, std::string> values;
      bool accepted = true;
      std::string raised = RaisedText(ts, [&] { accepted = strcmp(RunLogFilters(ts, &entry, true), "reject") != 0; });
      EXPECT_EQ(raised, "<nothing raised>") << line;
      int64_t dateTime = FindLogFieldIndex(ts, "date_time");
      std::string when = dateTime >= 0 ? entry.GetFieldValue(ts, dateTime) : "";
      if (dateTime < 0 || when == "{corrupt}" || entry.corruptDate) accepted = false;
      values["date_time"] = when;
      for (const std::string& name : checked) {
        int64_t n = FindLogFieldIndex(ts, name.c_str());
        values[name] = n >= 0 ? entry.GetFieldValue(ts, n) : "<no field>";
      }
      (accepted ? outcome.accepted : outcome.rejected)++;
      if (!accepted && outcome.firstRejected.size() < 3) outcome.firstRejected.push_back(line + " => " + when);
      outcome.values.push_back(values);
    }
    return outcome;
  }
};

// One line of each shipped format (a header line first for formats whose columns a
// header names), with fields it must give. Where the scanner reads an Apache quoted
// field, the line holds a quote written as \" inside it, as Apache writes one.
struct OwnSample {
  const char* format;
  std::vector<std::string> lines;
  std::map<std::string, std::string> expected;  // of the last line
};

const std::vector<OwnSample>& OwnSamples() {
  static const std::vector<OwnSample> samples = {
      {"apache_combined",
       {R"L(83.149.9.216 - - [17/May/2015:10:05:03 +0000] "GET /index.html?q=\"a\" HTTP/1.1" 200 203023 "http://example.com/" "Mozilla/5.0 (X11; \"Linux x86_64\")")L"},
       {{"host", "83.149.9.216"}, {"referrer", "http://example.com/"}, {"agent", R"(Mozilla/5.0 (X11; \"Linux x86_64\"))"},
        {"page", R"(/index.html?q=\"a\")"}, {"size", "203023"}, {"date_time", "17/May/2015 10:05:03"}}},
      {"apache_common",
       {R"L(uplherc.upl.com - - [01/Aug/1995:00:00:07 -0400] "GET /\"x\" HTTP/1.0" 304 0)L"},
       {{"host", "uplherc.upl.com"}, {"page", R"(/\"x\")"}, {"server_response", "304"}, {"date_time", "01/Aug/1995 00:00:07"}}},
      {"apache_combined_extra_fields",
       {R"L(12.34.56.78 - - [20/Jan/2015:19:53:28 +0100] "GET /pma/setup.php HTTP/1.1" 404 47 "-" "curl/7.1 \"x y\"" "10.0.0.1")L"},
       {{"agent", R"(curl/7.1 \"x y\")"}, {"forwarded_for", "10.0.0.1"}, {"page", "/pma/setup.php"}}},
      {"apache_vhost_combined",
       {R"L(www.example.com 192.0.2.222 - - [18/Aug/2024:21:08:39 +0100] "GET / HTTP/1.1" 403 332 "-" "Mozilla/5.0 \"a b\"")L"},
       {{"virtual_host", "www.example.com"}, {"host", "192.0.2.222"}, {"agent", R"(Mozilla/5.0 \"a b\")"}, {"size", "332"}}},
      {"apache_vhost_common",
       {R"L(www.example.com 192.0.2.222 - bob [18/Aug/2024:21:08:39 +0100] "GET /a\"b HTTP/1.1" 200 332)L"},
       {{"virtual_host", "www.example.com"}, {"authenticated_user", "bob"}, {"page", R"(/a\"b)"}}},
      {"squid_common",
       {R"L(192.0.2.4 - - [10/Oct/2000:13:55:36 +0000] "GET http://example.com/\"q\" HTTP/1.0" 200 1234 TCP_MISS:HIER_DIRECT)L"},
       {{"cache_result", "TCP_MISS:HIER_DIRECT"}, {"size", "1234"}}},
      {"web_access_(Generic)",
       {R"L(66.249.66.1 - - - [31/Jan/2015:14:29:44 ] example.org "GET / HTTP/1.1" 200 814 "-" "Mozilla/5.0" + 293)L"},
       {{"host", "66.249.66.1"}, {"page", "/"}, {"agent", "Mozilla/5.0"}, {"date_time", "31/Jan/2015 14:29:44"}}},
      {"w3c_extended",
       {"#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) sc-status",
        "2015-10-16 13:01:02 10.0.0.1 GET /foo/bar.asp ID=1 443 - 192.0.2.9 Mozilla/5.0+(Macintosh) 500"},
       {{"c_ip", "192.0.2.9"}, {"cs_uri_stem", "/foo/bar.asp"}, {"sc_status", "500"},
        {"date_time", "16/Oct/2015 13:01:02"}}},
      {"iis_native",
       {"192.168.114.201, -, 03/20/01, 7:55:20, W3SVC2, SERVER, 172.21.13.45, 4502, 163, 3223, 200, 0, GET, /DeptLogo.gif, -,"},
       {{"host", "192.168.114.201"}, {"page", "/DeptLogo.gif"}, {"size", "3223"}, {"date_time", "20/Mar/2001 07:55:20"}}},
      {"squid_native",
       {"1522663539.541     61 192.168.11.2 TCP_MISS/301 3857 GET http://yahoo.co.jp/ - HIER_DIRECT/182.22.59.229 text/html"},
       {{"host", "192.168.11.2"}, {"server_response", "301"}, {"url", "http://yahoo.co.jp/"},
        {"content_type", "text/html"}, {"date_time", "02/Apr/2018 10:05:39"}}},
      {"proxifier",
       {"[10.30 16:49:07] chrome.exe - proxy.example.edu:5070 close, 0 bytes sent, 0 bytes received, lifetime 00:01"},
       {{"program", "chrome.exe"}, {"destination", "proxy.example.edu:5070"}, {"date_time", "30/Oct/2010 16:49:07"}}},
      {"apache_error",
       {"[Sat Mar 15 16:04:06.105212 2010] [core:error] [pid 17408] [client 192.0.2.1:55280] AH00126: Invalid URI"},
       {{"severity", "core:error"}, {"client", "192.0.2.1"}, {"message", "AH00126: Invalid URI"},
        {"date_time", "15/Mar/2010 16:04:06"}}},
      {"nginx_error",
       {R"L(2015/01/20 19:53:28 [error] 12345#0: *1 open() "/var/www/setup.php" failed, client: 192.0.2.3)L"},
       {{"severity", "error"}, {"process_id", "12345"}, {"date_time", "20/Jan/2015 19:53:28"}}},
      {"syslog",
       {"Jun  9 06:06:20 combo syslog: klogd startup succeeded"},
       {{"logging_host", "combo"}, {"program", "syslog"}, {"message", "klogd startup succeeded"},
        {"date_time", "09/Jun/2010 06:06:20"}}},
      {"sshd_syslog",
       {"Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186"},
       {{"program", "sshd"}, {"process_id", "24200"}, {"message", "Invalid user webmaster from 173.234.31.186"},
        {"login_event", "Invalid user"}, {"user", "webmaster"}, {"client_ip", "173.234.31.186"}}},
      // Lines of this format are collected into messages by its parsing filters; a line
      // alone still parses into its syslog fields.
      {"postfix_messages",
       {"Mar  3 10:15:02 mx1 postfix/qmgr[1502]: 4F2A81C0412: removed"},
       {{"program", "postfix/qmgr"}, {"process_id", "1502"}, {"message", "4F2A81C0412: removed"}}},
      {"postfix_syslog",
       {"Feb 21 09:21:54 mail postfix/smtpd[14398]: NOQUEUE: reject: RCPT from example.com[192.0.43.10]: 450 4.7.1"},
       {{"program", "postfix/smtpd"}, {"process_id", "14398"}, {"client_name", "example.com"},
        {"client_ip", "192.0.43.10"}}},
      {"syslog_bsd_priority",
       {"Apr  2 17:51:32 <4.6> pancake sshd[55628]: Invalid user r00t from 192.0.2.100"},
       {{"priority", "4.6"}, {"logging_host", "pancake"}, {"program", "sshd"}}},
      {"syslog_iso8601",
       {"2020-05-31T00:00:45.738158+00:00 localhost systemd[1]: Reloaded System Logging Service."},
       {{"program", "systemd"}, {"process_id", "1"}, {"date_time", "31/May/2020 00:00:45"}}},
      {"syslog_rfc5424",
       {"<14>1 2021-03-06T04:07:38.251280+00:00 hostname log_tag - - -  this is info"},
       {{"priority", "14"}, {"program", "log_tag"}, {"message", " this is info"}}},
      {"syslog_timestamp_(Generic)",
       {"Mar 11 09:39:39: --- last message repeated 5 times ---"},
       {{"message", "--- last message repeated 5 times ---"}, {"date_time", "11/Mar/2010 09:39:39"}}},
      {"iso_timestamp_(Generic)",
       {"2024-02-03 10:11:12,345 INFO Server started"},
       {{"message", "INFO Server started"}, {"date_time", "03/Feb/2024 10:11:12"}}},
      {"csv_(Generic)",
       {R"L("date","time","client","page","status")L", "2024-02-03,10:11:12,192.0.2.7,/index.html,200"},
       {{"client", "192.0.2.7"}, {"page", "/index.html"}, {"date_time", "03/Feb/2024 10:11:12"}}},
      {"tsv_(Generic)",
       {"2024-02-03 10:11:12\tlogin\talice\t192.0.2.7"},
       {{"column_3", "alice"}, {"date_time", "03/Feb/2024 10:11:12"}}},
      {"netscape",
       {R"L(format=%Ses->client.ip% - %Req->vars.auth-user% [%SYSDATE%] "%Req->reqpb.clf-request%" %Req->srvhdrs.clf-status% %Req->vars.p2c-cl%)L",
        R"L(192.0.2.5 - - [02/Mar/2003:10:00:01 -0800] "GET /index.html HTTP/1.0" 200 5120)L"},
       {{"ses__client_ip", "192.0.2.5"}, {"page", "/index.html"}, {"date_time", "02/Mar/2003 10:00:01"}}},
      {"webstar",
       {"!!LOG_FORMAT DATE TIME RESULT HOSTNAME URL BYTES_SENT AGENT REFERER",
        "01/15/03\t10:11:12\tOK\t192.0.2.1\t/index.html\t1234\tMozilla/4.0\thttp://example.com/"},
       {{"hostname", "192.0.2.1"}, {"url", "/index.html"}, {"bytes_sent", "1234"}, {"referrer", "http://example.com/"},
        {"date_time", "15/Jan/2003 10:11:12"}}},
      {"checkpoint_fw1_export",
       {"num;date;time;orig;type;action;alert;i/f_name;i/f_dir;proto;src;dst;service;s_port;len;rule;",
        "1;21Aug2007;12:00:00;fw1;log;accept;;eth0;inbound;udp;10.10.10.3;10.10.10.255;nbdatagram;138;;100;"},
       {{"action", "accept"}, {"i_f_name", "eth0"}, {"src", "10.10.10.3"}, {"date_time", "21/Aug/2007 12:00:00"}}},
      {"checkpoint_fw1ng_export",
       {R"L("Number" "Date" "Time" "Interface" "Origin" "Type" "Action" "Service" "Source Port" "Source" "Destination" "Protocol" "Rule")L",
        R"L("1" "21Aug2007" "12:00:00" "eth0" "fw1" "log" "accept" "http" "1234" "10.0.0.1" "10.0.0.2" "tcp" "5")L"},
       {{"action", "accept"}, {"source", "10.0.0.1"}, {"source_port", "1234"}, {"date_time", "21/Aug/2007 12:00:00"}}},
      {"windows_firewall",
       {"2006-09-20 10:38:21 DROP TCP 192.168.72.196 10.20.72.12 445 2459 48 SA 4175551841 892874455 17520 - - - RECEIVE"},
       {{"action", "DROP"}, {"src_ip", "192.168.72.196"}, {"dst_port", "2459"}, {"path", "RECEIVE"}}},
      {"netfilter_iptables",
       {"Sep 27 20:56:38 ubuntu-focal kernel: [  203.842973] IPTABLES-DROP: IN=lo OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00:08:00 SRC=127.0.0.1 DST=127.0.0.53 LEN=76 TOS=0x00 PREC=0x00 TTL=64 ID=25029 DF PROTO=UDP SPT=49007 DPT=53 LEN=56"},
       {{"log_prefix", "IPTABLES-DROP:"}, {"in_interface", "lo"}, {"src_ip", "127.0.0.1"}, {"protocol", "UDP"},
        {"dst_port", "53"}}},
      {"pfsense_filterlog",
       {"Sep 28 10:38:09 pfSense filterlog: 53,,,1000000301,em0,match,block,in,4,0x0,,64,420,0,none,6,tcp,460,10.0.2.2,10.0.2.15,53742,22,420,PA,29633380:29633800,3617062173,65535,,"},
       {{"interface", "em0"}, {"action", "block"}, {"direction", "in"}, {"ip_version", "4"}}},
      {"pfsense_filterlog_rfc5424",
       {"<134>1 2025-11-06T11:32:42.868451+00:00 firewall.lan filterlog 92653 - - 7,,,1000000102,vtnet0.5,match,block,in,4,0x0,,64,19008,0,DF,6,tcp,60,192.168.5.6,192.168.1.100,42970,80,0,S,523876198,,64240,,mss"},
       {{"interface", "vtnet0.5"}, {"action", "block"}, {"date_time", "06/Nov/2025 11:32:42"}}},
      {"paloalto",
       {"2023-07-06T08:11:40+02:00 paloalto.example 1,2023/07/06 08:11:40,016401002737,THREAT,vulnerability,2561,2023/07/06 08:11:40,1.2.3.2,1.2.3.3,1.2.3.2,2.2.2.3,TestRule,,,ssh,vsys123,Untrust,DMZ,vlan.123"},
       {{"log_type", "THREAT"}, {"src_ip", "1.2.3.2"}, {"dst_ip", "1.2.3.3"}, {"application", "ssh"},
        {"dst_zone", "DMZ"}}},
      {"mikrotik",
       {"2023-03-19T12:34:09.757188+01:00 10.120.127.1 system,error,critical login failure for user admin from 10.127.0.35 via winbox"},
       {{"topics", "system,error,critical"}, {"message", "login failure for user admin from 10.127.0.35 via winbox"}}},
      {"cisco_pix_asa",
       {"Sep  7 06:25:17 PIXName %PIX-7-710005: UDP request discarded from 0.0.0.0/68 to outside:255.255.255.255/67"},
       {{"logging_host", "PIXName"}, {"severity", "7"}, {"message_id", "710005"}}},
      {"checkpoint_syslog",
       {"Apr 11 11:04:48 hostng Checkpoint: 21Aug2007 12:00:00 accept 10.10.10.2 >eth0 rule: 100; src: 10.10.10.3;"},
       {{"action", "accept"}, {"interface", "eth0"}, {"date_time", "21/Aug/2007 12:00:00"}}},
      {"sonicwall",
       {R"L(Jan  3 13:45:36 192.168.5.1 id=firewall sn=000SERIAL time="2007-01-03 14:48:06" fw=1.1.1.1 pri=6 c=262144 m=98 msg="Connection Opened" n=23419 src=2.2.2.2:36701:WAN)L"},
       {{"message", "Connection Opened"}, {"priority", "6"}, {"date_time", "03/Jan/2007 14:48:06"}}},
  };
  return samples;
}

TEST_F(LogFormatLibraryTest, EveryShippedFormatLoadsCompilesAndRecognisesItsOwnLine) {
  ConfigNode* formats = Formats();
  std::set<std::string> shipped;
  for (int64_t i = 0; i < formats->NumNodes(ts); i++) shipped.insert(formats->SubnodeAt(i)->GetName());
  std::set<std::string> sampled;
  for (const OwnSample& s : OwnSamples()) sampled.insert(s.format);
  // Every format has a line here, so a new format cannot ship untried.
  EXPECT_EQ(shipped, sampled);

  for (const OwnSample& s : OwnSamples()) {
    SCOPED_TRACE(s.format);
    ConfigNode* format = formats->GetSubnode(ts, s.format);
    ASSERT_NE(format, nullptr);
    // Header lines in the data may redefine the columns only of formats that have them:
    // elsewhere a client-controlled line ("#Fields: ..." in a request) changes nothing.
    static const std::set<std::string> kWithHeaders = {"w3c_extended", "netscape", "webstar", "windows_firewall",
                                                       "checkpoint_fw1_export", "checkpoint_fw1ng_export",
                                                       "csv_(Generic)"};
    EXPECT_EQ(config_get_bool(ts, format, "log.format.ignore_format_lines"), kWithHeaders.count(s.format) == 0);
    // Known date and time format names (a misspelt one stops every reader of the options).
    DateFormatNameToCode(ts, config_get_string(ts, format, "log.format.date_format"));
    TimeFormatNameToCode(ts, config_get_string(ts, format, "log.format.time_format"));
    // Every capture group of the parsing expression fills a field of its own; the fields
    // after them are set by the format's parsing filters.
    std::string parsing = config_get_string(ts, format, "log.format.parsing_regular_expression");
    ConfigNode* fields = format->GetSubnode(ts, "log.fields");
    if (!parsing.empty()) {
      boost::regex compiled(parsing, boost::regex::extended);
      const int64_t groups = static_cast<int64_t>(compiled.mark_count());
      ASSERT_LE(groups, fields->NumNodes(ts));
      std::string filters;
      ConfigNode* parsingFilters = format->GetSubnode(ts, "log.parsing_filters", false, false);
      for (int64_t i = 0; parsingFilters != nullptr && i < parsingFilters->NumNodes(ts); i++)
        filters += parsingFilters->SubnodeAt(i)->GetStringValue(ts);
      // (by assignment, or by name in a collected-entry built-in's field list).
      for (int64_t i = groups; i < fields->NumNodes(ts); i++) {
        std::string name = fields->SubnodeAt(i)->GetName();
        const boost::regex named("(^|[^a-z_])" + name + "([^a-z_]|$)");
        EXPECT_TRUE(filters.find(name + " = ") != std::string::npos ||
                    (filters.find("collect") != std::string::npos && boost::regex_search(filters, named)))
            << name;
      }
    }
    // Its own line is recognised, this format first.
    std::vector<std::string> matched = Detect(s.lines);
    ASSERT_FALSE(matched.empty());
    EXPECT_EQ(matched.front(), s.format);
    // And parsed into the fields the format promises.
    UseFormat(s.format);
    Outcome outcome = Parse(s.lines, [&] {
      std::vector<std::string> names;
      for (const auto& [name, value] : s.expected) names.push_back(name);
      return names;
    }());
    // The database field descriptions accept the format's fields, and every database
    // field is fed by a log field of the profile (its own or derived).
    ConfigNode* databaseFields = profile->GetSubnode(ts, "database.fields");
    EXPECT_EQ(get_number_of_database_fields(ts), databaseFields->NumNodes(ts));
    for (int64_t i = 0; i < databaseFields->NumNodes(ts); i++) {
      ConfigNode* field = databaseFields->SubnodeAt(i);
      EXPECT_GE(FindLogFieldIndex(ts, config_get_string(ts, field, "log_field")), 0) << field->GetName();
    }
    if (s.expected.empty()) continue;
    ASSERT_FALSE(outcome.values.empty());
    EXPECT_EQ(outcome.accepted, 1);
    for (const auto& [name, value] : s.expected) EXPECT_EQ(outcome.values.back().at(name), value) << name;
  }
}

// One sample log of the shared collection: the format detected first, how many of its
// entries are accepted and rejected, and fields of one entry.
struct SampleLog {
  const char* path;  // below the shared log folder
  const char* format;
  int accepted;
  int rejected;
  int entry;  // the checked entry, numbered from 0 over the lines that are entries
  std::map<std::string, std::string> expected;
};

TEST_F(LogFormatLibraryTest, EverySampleLogIsRecognisedAndParsed) {
  const std::string root = SharedLogsDir();
  if (root.empty()) GTEST_SKIP() << "no shared log samples";
  const std::vector<SampleLog> samples = {
      // Web servers: the common and combined families, their variants and mixtures.
      {"ncsa_combined/elastic_apache_logs_2015.log", "apache_combined", 10000, 0, 0,
       {{"host", "83.149.9.216"}, {"date_time", "17/May/2015 10:05:03"}, {"server_response", "200"}, {"size", "203023"},
        {"referrer", "http://semicomplete.com/presentations/logstash-monitorama-2013/"}}},
      {"ncsa_combined/lnav_access_log.log", "apache_combined", 3, 0, 1,
       {{"page", "/vmw/vSphere/default/vmkboot.gz"}, {"server_response", "404"}, {"agent", "gPXE/0.9.7"}}},
      // The second line lacks its identity and user columns.
      {"ncsa_combined/lnav_bad_access_log.log", "apache_combined", 2, 1, 2, {{"size", "78929"}}},
      // A common line first, combined lines after it: the common format is found first
      // and reads the combined lines' first columns all the same.
      {"ncsa_combined/plaso_apache_access_edgecases.log", "apache_common", 15, 0, 1,
       {{"host", "10.1.1.2"}, {"page", "/wp-content/themes/darkmode/evil.php"}, {"size", "1063"}}},
      {"ncsa_combined/fail2ban_nginx_bad_request.log", "apache_combined_extra_fields", 8, 0, 1,
       {{"authenticated_user", "root"}, {"server_response", "400"}, {"forwarded_for", "-"}}},
      // nginx error lines among the access lines are rejected.
      {"ncsa_combined/fail2ban_nginx_botsearch.log", "apache_combined_extra_fields", 8, 6, 0,
       {{"page", "//phpMyAdmin-2.8.2.3/scripts/setup.php"}, {"server_response", "404"}}},
      {"ncsa_combined/fail2ban_apache_fakegooglebot.log", "apache_vhost_combined", 3, 0, 2,
       {{"virtual_host", "www.sitename.com"}, {"host", "192.0.2.222"}, {"server_response", "403"}}},
      // Many lines of this copy are broken in two; the halves are rejected.
      {"ncsa_common/nasa_kennedy_aug95_head_damaged.log", "apache_common", 1871, 59, 0,
       {{"host", "in24.inetnebr.com"}, {"date_time", "01/Aug/1995 00:00:01"}, {"size", "1839"},
        {"page", "/shuttle/missions/sts-68/news/sts-68-mcc-05.txt"}}},
      // W3C extended logs: the columns come from the "#Fields:" line.
      {"w3c_iis/lnav_iis85_w3c_2015.log", "w3c_extended", 210, 0, 0,
       {{"date_time", "13/Jan/2015 00:32:17"}, {"c_ip", "157.55.39.146"}, {"cs_uri_stem", "/robots.txt"},
        {"sc_status", "404"}, {"sc_bytes", "1405"}}},
      {"w3c_iis/lnav_w3c_httpapi.log", "w3c_extended", 1, 0, 0,
       {{"c_ip", "172.22.255.255"}, {"cs_uri_stem", "/images/picture.jpg"}, {"date_time", "02/May/2002 17:42:15"}}},
      {"w3c_iis/lnav_w3c_oracle_webcache.log", "w3c_extended", 1, 0, 0,
       {{"c_dns", "client_joaz7"}, {"cs_uri", "/admin/images/oc_bottomleft.gif"}, {"date_time", "31/Oct/2001 00:00:18"}}},
      // Its date and time columns are named date-local and time-local, names the header
      // table does not know: no date or time is found.
      {"w3c_iis/lnav_w3c_iis_advanced_logging.log", "w3c_extended", 0, 3, 0, {}},
      {"w3c_iis/lnav_w3c_incapsula.log", "w3c_extended", 2, 0, 0,
       {{"date_time", "28/Jun/2017 07:26:35"}, {"c_ip", "123.123.123.123"}}},
      {"w3c_iis/plaso_iis6.log", "w3c_extended", 12, 0, 1,
       {{"s_sitename", "SOME1234NAME"}, {"c_ip", "22.22.22.200"}, {"sc_status", "404"}}},
      {"w3c_iis/plaso_iis7_sqli.log", "w3c_extended", 2, 0, 1, {{"sc_status", "500"}, {"s_port", "443"}}},
      {"w3c_iis/plaso_iis10.log", "w3c_extended", 1, 0, 0,
       {{"date_time", "01/Apr/2021 00:00:21"}, {"c_ip", "222.222.222.222"}, {"time_taken", "65"}}},
      {"w3c_iis/plaso_iis10_edge_cases.log", "w3c_extended", 15, 0, 0, {{"c_ip", "::1"}, {"cs_method", "POST"}}},
      // Proxies.
      {"squid/kujira_squid_access_2018.log", "squid_native", 122, 0, 1,
       {{"date_time", "02/Apr/2018 10:05:39"}, {"host", "192.168.11.2"}, {"cache_result", "TCP_MISS"},
        {"server_response", "301"}, {"url", "http://yahoo.co.jp/"}}},
      {"squid/fail2ban_squid.log", "squid_native", 4, 0, 1, {{"cache_result", "NONE"}, {"operation", "CONNECT"}}},
      {"proxy_other/loghub_proxifier_2k.log", "proxifier", 2000, 0, 0,
       {{"date_time", "30/Oct/2010 16:49:06"}, {"program", "chrome.exe"}, {"destination", "proxy.cse.cuhk.edu.hk:5070"}}},
      // Error logs.
      {"apache_error/loghub_apache_error_2k.log", "apache_error", 2000, 0, 1,
       {{"date_time", "04/Dec/2005 04:47:44"}, {"severity", "error"}, {"message", "mod_jk child workerEnv in error state 6"}}},
      {"apache_error/fail2ban_apache_overflows.log", "apache_error", 11, 0, 2,
       {{"severity", "core:error"}, {"client", "192.0.2.1"}, {"date_time", "15/Mar/2010 16:04:06"}}},
      // Syslog, its daemons and its other layouts.
      {"syslog/loghub_openssh_2k.log", "sshd_syslog", 2000, 0, 1,
       {{"date_time", "10/Dec/2010 06:55:46"}, {"logging_host", "LabSZ"}, {"process_id", "24200"},
        {"message", "Invalid user webmaster from 173.234.31.186"}, {"login_event", "Invalid user"},
        {"user", "webmaster"}, {"client_ip", "173.234.31.186"}}},
      {"syslog/elastic_auth_log_part1.log", "sshd_syslog", 3560, 0, 2, {{"program", "systemd-logind"}}},
      // Lines from other systems, some with dates in other layouts.
      {"syslog/fail2ban_sshd.log", "sshd_syslog", 151, 4, 3,
       {{"logging_host", "belka"}, {"login_event", "Failed password"}, {"user", "ROOT"}, {"client_ip", "194.117.26.69"}}},
      {"syslog/fail2ban_postfix.log", "postfix_syslog", 63, 0, 0,
       {{"program", "postfix/smtpd"}, {"process_id", "14398"}, {"client_name", "example.com"},
        {"client_ip", "192.0.43.10"}}},
      {"syslog/fail2ban_bsd_syslog_priority.log", "syslog_bsd_priority", 10, 0, 0,
       {{"priority", "4.3"}, {"logging_host", "pancake"}, {"program", "sshd"}}},
      // A few lines continue the one before them.
      {"syslog/loghub_linux_messages_part1.log", "syslog", 12778, 5, 1,
       {{"date_time", "09/Jun/2010 06:06:20"}, {"program", "syslog"}, {"message", "syslogd startup succeeded"}}},
      {"syslog/lnav_bad_syslog.log", "syslog", 4, 0, 2, {{"program", "lookup"}}},
      {"syslog/lnav_syslog_mixed_times.log", "syslog", 13, 0, 0, {{"logging_host", "Tim-Stacks-iMac"}, {"process_id", "0"}}},
      // Placeholder months, "last message repeated" lines and a continued message.
      {"syslog/plaso_syslog.log", "syslog", 13, 5, 0,
       {{"date_time", "22/Jan/2010 07:52:33"}, {"logging_host", "myhostname.myhost.com"}, {"program", "client"}}},
      {"syslog/plaso_syslog_rsyslog_traditional.log", "syslog", 7, 4, 1, {{"program", "dhclient"}}},
      {"syslog/plaso_syslog_rsyslog.log", "syslog_iso8601", 5, 0, 2,
       {{"date_time", "31/May/2020 00:00:45"}, {"program", "systemd"}, {"process_id", "1"}}},
      // One message continues on the next line.
      {"syslog/plaso_syslog_rsyslog_protocol23.log", "syslog_rfc5424", 9, 1, 0,
       {{"priority", "15"}, {"program", "log_tag"}, {"date_time", "06/Mar/2021 04:07:38"}}},
      // Firewalls.
      {"firewall/crowdsec_iptables.log", "netfilter_iptables", 3, 1, 0,
       {{"src_ip", "195.54.160.107"}, {"dst_port", "8123"}, {"protocol", "TCP"}}},
      // The RFC 5424 lines of this mixture are rejected by the traditional layout.
      {"firewall/crowdsec_pfsense_filterlog.log", "pfsense_filterlog", 3, 6, 0,
       {{"interface", "em0"}, {"action", "block"}, {"rule", "53"}}},
      {"firewall/crowdsec_pfsense_filterlog_rfc5424.log", "pfsense_filterlog_rfc5424", 4, 0, 0,
       {{"interface", "vtnet0.5"}, {"date_time", "06/Nov/2025 11:32:42"}}},
      {"firewall/crowdsec_paloalto_threat.log", "paloalto", 2, 0, 0,
       {{"date_time", "06/Jul/2023 08:11:40"}, {"src_ip", "1.2.3.2"}, {"rule", "TestruleName0"}}},
      {"firewall/crowdsec_mikrotik.log", "mikrotik", 7, 0, 2, {{"topics", "system,error,critical"}}},
      // Lines without a syslog date (quoted bare in the documentation) are rejected.
      {"firewall/ossec_cisco_pix.log", "cisco_pix_asa", 27, 78, 0,
       {{"logging_host", "PIXName"}, {"message_id", "710005"}, {"date_time", "07/Sep/2010 06:25:17"}}},
      {"firewall/ossec_checkpoint.log", "checkpoint_syslog", 275, 0, 1,
       {{"date_time", "03/Sep/2007 15:10:28"}, {"action", "accept"}, {"interface", "eth2"}}},
      {"firewall/ossec_windows_firewall_pfirewall.log", "windows_firewall", 221, 0, 0,
       {{"date_time", "19/Sep/2006 10:48:12"}, {"action", "DROP"}, {"src_ip", "172.20.73.241"}, {"path", "RECEIVE"}}},
      {"firewall/ossec_sonicwall.log", "sonicwall", 23, 0, 0,
       {{"date_time", "03/Jan/2007 14:48:06"}, {"message", "Connection Opened"}}},
  };
  std::set<std::string> listed;
  for (const SampleLog& s : samples) listed.insert(s.path);
  // Every plain sample is listed (compressed copies of them are for the readers' tests).
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::string relative = std::filesystem::relative(entry.path(), root).string();
    EXPECT_TRUE(listed.count(relative) == 1) << relative << " is not checked";
    if (listed.count(relative) == 0) {
      std::vector<std::string> lines = Lines(ReadFileText(entry.path()));
      std::vector<std::string> matched = Detect(lines);
      std::string all;
      for (auto& m : matched) all += m + " ";
      ADD_FAILURE() << relative << " detected as: " << all;
      if (!matched.empty()) {
        UseFormat(matched.front());
        Outcome o = Parse(lines, {});
        ADD_FAILURE() << relative << " accepted " << o.accepted << " rejected " << o.rejected;
        for (const std::string& r : o.firstRejected) ADD_FAILURE() << "  rejected: " << r;
      }
    }
  }
  for (const SampleLog& s : samples) {
    SCOPED_TRACE(s.path);
    std::vector<std::string> lines = Lines(ReadFileText(std::filesystem::path(root) / s.path));
    std::vector<std::string> matched = Detect(lines);
    ASSERT_FALSE(matched.empty());
    EXPECT_EQ(matched.front(), s.format);
    UseFormat(s.format);
    std::vector<std::string> names;
    for (const auto& [name, value] : s.expected) names.push_back(name);
    Outcome outcome = Parse(lines, names);
    EXPECT_EQ(outcome.accepted, s.accepted);
    EXPECT_EQ(outcome.rejected, s.rejected);
    ASSERT_LT(static_cast<size_t>(s.entry), outcome.values.size());
    for (const auto& [name, value] : s.expected) EXPECT_EQ(outcome.values[s.entry].at(name), value) << name;
  }
}

// The numerical fields that a new profile may choose, over a shipped format: every entry
// counts a hit, the size field's bytes are summed, and the hosts are counted apart.
TEST_F(LogFormatLibraryTest, ShippedNumericalFieldsFitTheShippedFormats) {
  UseFormat("apache_combined");
  NodeGuard options(ts, new_ConfigNode_named(ts, nullptr, "options"));
  ParseConfigText(ts, options.get(),
                  "options = {\n  numerical_fields = {\n    hits = \"true\"\n    bytes = \"true\"\n"
                  "    visitors = \"true\"\n  }\n  track_host = \"individually\"\n}\n",
                  "options", CFG_MODE_FILE);
  SetUpNumericalDatabaseFields(ts, options.get());
  RefreshConfigCaches(ts);
  EXPECT_GE(get_database_field_num(ts, "visitors"), 0);
  EXPECT_GE(get_database_field_num(ts, "hits"), 0);
  auto value = [&](const char* path) { return std::string(config_get_string(ts, profile, path)); };
  EXPECT_EQ(value("database.fields.hits.type"), "int");
  EXPECT_EQ(value("database.fields.hits.log_field"), "hits");
  EXPECT_EQ(value("log.fields.hits.type"), "flat");
  EXPECT_EQ(value("database.fields.bytes.log_field"), "size");
  EXPECT_EQ(value("database.fields.bytes.display_format_type"), "bandwidth");
  EXPECT_EQ(value("database.fields.visitors.type"), "unique");
  EXPECT_EQ(value("database.fields.visitors.log_field"), "host");
  EXPECT_EQ(value("database.fields.host.suppress_top"), "99");
}

}  // namespace
