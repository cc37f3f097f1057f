// The shipped log format library against the sample logs kept beside these tests
// (tests/log/samples: logs written in each format's shape, and real public logs): every
// format loads, compiles, names known date and time formats and has a sample; every
// sample is recognised as its format and read by the log reader itself into the entries
// and field values expected of it.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "database/database_field_info.h"
#include "log/date_time_format_codes.h"
#include "log/format_string_compilers.h"
#include "log/log_entry.h"
#include "log/log_format_autodetection.h"
#include "log/log_filters.h"
#include "log/numerical_database_fields.h"
#include "log_processing/log_reading.h"
#include "log_source_test_support.h"
#include "log_test_support.h"
#include "tarvic/node_guard.h"

namespace {

namespace fs = std::filesystem;

// The folder of the samples; a sample that is missing fails its test.
fs::path SamplesDir() { return fs::path(QUORLIN_SOURCE_DIR) / "tests" / "log" / "samples"; }

// Stands where the main table is: keeps the checked fields of every accepted entry.
class RowRecorderLogFormatLibraryTest : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    std::map<std::string, std::string> row;
    for (const std::string& name : fields) {
      int64_t n = FindLogFieldIndex(ts, name.c_str());
      row[name] = n >= 0 ? entry->GetFieldValue(ts, n) : "<no field>";
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::string> fields;
  std::vector<std::map<std::string, std::string>> rows;
};

// One sample: the format it is (read by the format string given, for a format made from
// one), how many entries the reader accepts, and fields of one accepted entry.
struct Sample {
  const char* path;  // below tests/log/samples ("../../../" reaches the repository's root)
  const char* format;
  const char* formatString;  // null: the format is detected from the sample's lines
  int accepted;  // -1: not checked
  int entry;  // the checked entry, numbered from 0 over the accepted ones
  std::map<std::string, std::string> expected;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      // Web servers: the common and combined families, their variants and mixtures.
      {"../../../samples/logs/elastic_apache_logs_2015.log", "apache_combined", nullptr, 10000, 0,
       {{"host", "83.149.9.216"}, {"date_time", "17/May/2015 10:05:03"}, {"server_response", "200"}, {"size", "203023"},
        {"referrer", "http://semicomplete.com/presentations/logstash-monitorama-2013/{default}"}}},
      {"real/lnav_access_log.log", "apache_combined", nullptr, 3, 1,
       {{"page", "/vmw/vSphere/default/vmkboot.gz"}, {"server_response", "404"}, {"agent", "gPXE/0.9.7"}}},
      // The second line lacks its identity and user columns.
      {"real/lnav_bad_access_log.log", "apache_combined", nullptr, 2, 1, {{"size", "78929"}}},
      // A common line first, combined lines after it: the common format is found first
      // and reads the combined lines' first columns all the same.
      {"real/plaso_apache_access_edgecases.log", "apache_common", nullptr, 15, 1,
       {{"host", "10.1.1.2"}, {"page", "/wp-content/themes/darkmode/evil.php"}, {"size", "1063"}}},
      // A line broken in two: both halves are rejected.
      {"formats/apache_common.log", "apache_common", nullptr, 10, 8,
       {{"host", "d0ucr6.fnal.example"}, {"date_time", "01/Aug/1995 00:00:19"}, {"size", "2743"},
        {"page", "/history/apollo/apollo-16/apollo-16.html"}}},
      // nginx's error lines among its access lines are rejected.
      {"formats/apache_combined_extra_fields.log", "apache_combined_extra_fields", nullptr, 5, 1,
       {{"authenticated_user", "root"}, {"server_response", "400"}, {"forwarded_for", "-"}}},
      {"formats/apache_vhost_combined.log", "apache_vhost_combined", nullptr, 4, 2,
       {{"virtual_host", "shop.example.com"}, {"host", "198.51.100.21"}, {"page", "/cart?id=7"}}},
      // Apache writes a quote inside a quoted field as \": it stays in its field.
      {"formats/apache_vhost_combined.log", "apache_vhost_combined", nullptr, 4, 3,
       {{"page", R"(/search?q=\"log\")"}, {"agent", R"(Mozilla/5.0 (X11; \"Linux x86_64\"))"}, {"size", "731"}}},
      {"formats/apache_vhost_common.log", "apache_vhost_common", nullptr, 4, 1,
       {{"virtual_host", "www.example.com"}, {"authenticated_user", "bob"}, {"page", "/private/{default}"}}},
      {"formats/apache_vhost_common.log", "apache_vhost_common", nullptr, 4, 3, {{"page", R"(/a\"b)"}, {"size", "332"}}},
      {"formats/squid_common.log", "squid_common", nullptr, 4, 2,
       {{"cache_result", "TCP_TUNNEL:HIER_DIRECT"}, {"authenticated_user", "alice"}, {"size", "4711"}}},
      {"formats/squid_common.log", "squid_common", nullptr, 4, 3, {{"page", R"(http://example.com/\"q\")"}, {"size", "99"}}},
      {"formats/web_access_(Generic).log", "web_access_(Generic)", nullptr, 2, 1,
       {{"host", "198.51.100.2"}, {"page", "/about.html"}, {"agent", "Mozilla/5.0 (X11; Linux x86_64)"},
        {"date_time", "31/Jan/2015 14:29:45"}}},
      {"formats/iis_native.log", "iis_native", nullptr, 3, 0,
       {{"host", "192.168.114.201"}, {"page", "/DeptLogo.gif"}, {"size", "3223"}, {"date_time", "20/Mar/2001 07:55:20"}}},
      // W3C extended logs: the columns come from the "#Fields:" line.
      {"real/lnav_iis85_w3c_2015.log", "w3c_extended", nullptr, 210, 0,
       {{"date_time", "13/Jan/2015 00:32:17"}, {"c_ip", "157.55.39.146"}, {"cs_uri_stem", "/robots.txt"},
        {"sc_status", "404"}, {"sc_bytes", "1405"}}},
      {"real/lnav_w3c_httpapi.log", "w3c_extended", nullptr, 1, 0,
       {{"c_ip", "172.22.255.255"}, {"cs_uri_stem", "/images/picture.jpg"}, {"date_time", "02/May/2002 17:42:15"}}},
      {"real/lnav_w3c_oracle_webcache.log", "w3c_extended", nullptr, 1, 0,
       {{"c_dns", "client_joaz7"}, {"cs_uri", "/admin/images/oc_bottomleft.gif"}, {"date_time", "31/Oct/2001 00:00:18"}}},
      // Its date and time columns are named date-local and time-local, names the header
      // table does not know: no date or time is found (and as nothing checks a date, its
      // blank lines are entries too: their count is not checked).
      {"real/lnav_w3c_iis_advanced_logging.log", "w3c_extended", nullptr, -1, 4,
       {{"c_ip", "-"}, {"cs_uri_stem", "/Topic/hw43061"}, {"date_time", "<no field>"}}},
      {"real/lnav_w3c_incapsula.log", "w3c_extended", nullptr, 2, 0,
       {{"date_time", "28/Jun/2017 07:26:35"}, {"c_ip", "123.123.123.123"}}},
      {"real/plaso_iis6.log", "w3c_extended", nullptr, 12, 1,
       {{"s_sitename", "SOME1234NAME"}, {"c_ip", "22.22.22.200"}, {"sc_status", "404"}}},
      {"real/plaso_iis7_sqli.log", "w3c_extended", nullptr, 2, 1, {{"sc_status", "500"}, {"s_port", "443"}}},
      {"real/plaso_iis10.log", "w3c_extended", nullptr, 1, 0,
       {{"date_time", "01/Apr/2021 00:00:21"}, {"c_ip", "222.222.222.222"}, {"time_taken", "65"}}},
      {"real/plaso_iis10_edge_cases.log", "w3c_extended", nullptr, 15, 0, {{"c_ip", "::1"}, {"cs_method", "POST"}}},
      // IIS writes "+" for the spaces of its user agents and referrers: the browser,
      // system and spider come from the agent as it was sent.
      {"formats/iis_w3c_plus_agents.log", "w3c_extended", nullptr, 4, 1,
       {{"web_browser", "Microsoft Edge/107.0.1418.35"}, {"operating_system", "Windows 10/11"},
        {"referrer", "https://www.example.com/default.aspx"}, {"spider", "(not a spider)"}}},
      {"formats/iis_w3c_plus_agents.log", "w3c_extended", nullptr, 4, 2,
       {{"cs_user_agent", "Mozilla/5.0 (compatible; bingbot/2.0;  http://www.bing.com/bingbot.htm)"},
        {"spider", "Bingbot"}, {"sc_status", "404"}}},
      {"formats/iis_w3c_plus_agents.log", "w3c_extended", nullptr, 4, 3,
       {{"operating_system", "iPhone/16_1"}, {"referrer", "https://www.example.com/search.aspx?q=first try"},
        {"cs_uri_query", "q=log+analysis"}}},
      // A W3C firewall log of columns of its own, separated by tabs, with spaces in the
      // column names and values.
      {"formats/isa_firewall_w3c.log", "w3c_extended", nullptr, 3, 1,
       {{"computer", "ISASRV"}, {"date_time", "19/Nov/2004 00:00:21"}, {"source", "192.0.2.15:3050"},
        {"action", "Closed Connection"}, {"rule", "Allow Web Access"}, {"bytes_received", "20212"}}},
      // Proxies.
      {"formats/squid_native.log", "squid_native", nullptr, 4, 0,
       {{"date_time", "02/Apr/2018 10:05:39"}, {"host", "192.168.11.2"}, {"cache_result", "TCP_MISS"},
        {"server_response", "301"}, {"url", "http://yahoo.example/{default}"}}},
      {"formats/squid_native.log", "squid_native", nullptr, 4, 3, {{"cache_result", "NONE"}, {"operation", "NONE"}}},
      {"formats/proxifier.log", "proxifier", nullptr, 4, 2,
       {{"date_time", "30/Oct/2010 16:49:07"}, {"program", "chrome.exe"}, {"destination", "www.example.com:443"}}},
      // Error logs.
      {"formats/apache_error.log", "apache_error", nullptr, 4, 1,
       {{"date_time", "04/Dec/2005 04:47:44"}, {"severity", "error"}, {"message", "mod_jk child workerEnv in error state 6"}}},
      {"formats/apache_error.log", "apache_error", nullptr, 4, 3,
       {{"severity", "core:error"}, {"client", "192.0.2.1"}, {"date_time", "15/Mar/2010 16:04:06"}}},
      {"formats/nginx_error.log", "nginx_error", nullptr, 3, 1,
       {{"severity", "warn"}, {"process_id", "12345"}, {"date_time", "20/Jan/2015 19:53:30"}}},
      // Syslog, its daemons and its other layouts.
      {"formats/sshd_syslog.log", "sshd_syslog", nullptr, 8, 1,
       {{"date_time", "10/Dec/2010 06:55:46"}, {"logging_host", "LabSZ"}, {"process_id", "24200"},
        {"message", "Invalid user webmaster from 203.0.113.186"}, {"login_event", "Invalid user"},
        {"user", "webmaster"}, {"client_ip", "203.0.113.186"}}},
      {"formats/sshd_syslog.log", "sshd_syslog", nullptr, 8, 4,
       {{"login_event", "Accepted password"}, {"user", "fztu"}, {"client_ip", "198.51.100.62"}}},
      {"real/elastic_auth_log_part1.log", "sshd_syslog", nullptr, 3560, 2, {{"program", "systemd-logind"}}},
      {"formats/postfix_syslog.log", "postfix_syslog", nullptr, 4, 1,
       {{"program", "postfix/smtpd"}, {"process_id", "14398"}, {"client_name", "unknown"}, {"client_ip", "192.0.2.77"}}},
      // One entry per message, from the lines that share its queue id.
      {"formats/postfix_messages.log", "postfix_messages", nullptr, 2, 1,
       {{"client_ip", "192.0.2.99"}, {"sender", "promo@example.com"}, {"size", "8812"},
        {"recipient", "carol@mx1.example.org"}, {"relay", "local"}, {"status", "sent"}}},
      // syslogd -v writes numbers, -vv names.
      {"formats/syslog_bsd_priority.log", "syslog_bsd_priority", nullptr, 4, 1,
       {{"priority", "4.6"}, {"logging_host", "pancake"}, {"program", "sshd"}, {"process_id", "55628"}}},
      {"formats/syslog_bsd_priority_names.log", "syslog_bsd_priority", nullptr, 4, 2,
       {{"priority", "auth.info"}, {"logging_host", "pancake"}, {"program", "sshd"},
        {"message", "Invalid user r00t from 192.0.2.100"}}},
      // Placeholder months, "last message repeated" lines and a continued message.
      {"real/plaso_syslog.log", "syslog", nullptr, 13, 0,
       {{"date_time", "22/Jan/2010 07:52:33"}, {"logging_host", "myhostname.myhost.com"}, {"program", "client"}}},
      {"real/plaso_syslog_rsyslog_traditional.log", "syslog", nullptr, 7, 1, {{"program", "dhclient"}}},
      {"real/lnav_bad_syslog.log", "syslog", nullptr, 4, 2, {{"program", "lookup"}}},
      {"real/lnav_syslog_mixed_times.log", "syslog", nullptr, 13, 0,
       {{"logging_host", "Tim-Stacks-iMac"}, {"process_id", "0"}}},
      {"real/plaso_syslog_rsyslog.log", "syslog_iso8601", nullptr, 5, 2,
       {{"date_time", "31/May/2020 00:00:45"}, {"program", "systemd"}, {"process_id", "1"}}},
      // One message continues on the next line.
      {"real/plaso_syslog_rsyslog_protocol23.log", "syslog_rfc5424", nullptr, 9, 0,
       {{"priority", "15"}, {"program", "log_tag"}, {"date_time", "06/Mar/2021 04:07:38"}}},
      {"formats/syslog_timestamp_(Generic).log", "syslog_timestamp_(Generic)", nullptr, 3, 2,
       {{"message", "link state changed to UP on port 7"}, {"date_time", "11/Mar/2010 09:41:17"}}},
      {"formats/iso_timestamp_(Generic).log", "iso_timestamp_(Generic)", nullptr, 3, 1,
       {{"message", "WARN Cache directory missing; creating it"}, {"date_time", "03/Feb/2024 10:11:13"}}},
      // Columns named by a title row.
      {"formats/csv_(Generic).csv", "csv_(Generic)", nullptr, 3, 2,
       {{"client", "192.0.2.7"}, {"page", "/missing.html"}, {"status", "404"}, {"date_time", "03/Feb/2024 10:11:15"}}},
      // A product's banner and an export note before the title row.
      {"formats/firewall_export_banner.csv", "csv_(Generic)", nullptr, 4, 2,
       {{"source", "203.0.113.7"}, {"service", "SSH"}, {"action", "Deny"}, {"date_time", "01/Mar/2024 08:16:44"}}},
      {"formats/tsv_(Generic).log", "tsv_(Generic)", nullptr, 3, 2,
       {{"column_3", "bob"}, {"date_time", "03/Feb/2024 10:13:05"}}},
      {"formats/netscape.log", "netscape", nullptr, 2, 1,
       {{"ses__client_ip", "192.0.2.6"}, {"req__vars_auth_user", "carol"}, {"page", "/docs/manual.pdf"},
        {"date_time", "02/Mar/2003 10:00:05"}}},
      {"formats/webstar.log", "webstar", nullptr, 2, 1,
       {{"hostname", "192.0.2.2"}, {"url", "/pics/logo.gif"}, {"bytes_sent", "4410"},
        {"referrer", "http://example.com/index.html"}, {"date_time", "15/Jan/2003 10:11:40"}}},
      // Firewalls.
      {"formats/checkpoint_fw1_export.log", "checkpoint_fw1_export", nullptr, 2, 1,
       {{"action", "drop"}, {"i_f_name", "eth1"}, {"src", "203.0.113.9"}, {"date_time", "21/Aug/2007 12:00:04"}}},
      {"formats/checkpoint_fw1ng_export.log", "checkpoint_fw1ng_export", nullptr, 2, 1,
       {{"action", "drop"}, {"source", "203.0.113.9"}, {"source_port", "40112"}, {"date_time", "21/Aug/2007 12:00:09"}}},
      // Its "#Version:" line would make it a W3C log too; its own format is the answer.
      {"formats/windows_firewall.log", "windows_firewall", nullptr, 4, 1,
       {{"date_time", "20/Sep/2006 10:38:21"}, {"action", "DROP"}, {"src_ip", "192.168.72.196"}, {"dst_port", "2459"},
        {"path", "RECEIVE"}}},
      // A corrupted line is rejected; the kernel's lines in syslog are this format, not
      // the bare lines' one nor plain syslog.
      {"formats/netfilter_iptables.log", "netfilter_iptables", nullptr, 3, 0,
       {{"src_ip", "203.0.113.107"}, {"dst_port", "8123"}, {"protocol", "TCP"}, {"date_time", "08/Jun/2010 14:34:33"}}},
      {"formats/netfilter_iptables.log", "netfilter_iptables", nullptr, 3, 2,
       {{"log_prefix", "IPTABLES-DROP:"}, {"in_interface", "lo"}, {"protocol", "UDP"}, {"dst_port", "53"}}},
      // The same packets without the syslog date and host: no date to read.
      {"formats/netfilter_key_value.log", "netfilter_key_value", nullptr, 5, 1,
       {{"src_ip", "198.51.100.77"}, {"dst_port", "3389"}, {"protocol", "TCP"}, {"in_interface", "eth0"}}},
      {"formats/netfilter_key_value.log", "netfilter_key_value", nullptr, 5, 3,
       {{"kernel_time", "[ 8811.124551]"}, {"log_prefix", "[UFW BLOCK]"}, {"in_interface", "wlp2s0"},
        {"src_ip", "192.168.1.23"}, {"protocol", "2"}}},
      {"formats/netfilter_key_value.log", "netfilter_key_value", nullptr, 5, 4,
       {{"out_interface", "eth0"}, {"dst_port", "53"}, {"protocol", "UDP"}}},
      // The RFC 5424 line among them is rejected by the traditional layout.
      {"formats/pfsense_filterlog.log", "pfsense_filterlog", nullptr, 3, 2,
       {{"interface", "em0"}, {"action", "pass"}, {"direction", "out"}, {"rule", "6"}}},
      {"formats/pfsense_filterlog_rfc5424.log", "pfsense_filterlog_rfc5424", nullptr, 2, 0,
       {{"interface", "vtnet0.5"}, {"action", "block"}, {"date_time", "06/Nov/2025 11:32:42"}}},
      {"formats/paloalto.log", "paloalto", nullptr, 2, 1,
       {{"date_time", "06/Jul/2023 08:12:02"}, {"log_type", "TRAFFIC"}, {"src_ip", "192.0.2.40"}, {"rule", "AllowWeb"},
        {"src_user", "alice"}, {"application", "web-browsing"}}},
      {"formats/mikrotik.log", "mikrotik", nullptr, 3, 2,
       {{"topics", "system,error,critical"}, {"message", "login failure for user admin from 10.127.0.35 via winbox"}}},
      // A line without its syslog date (as the documentation quotes them) is rejected.
      {"formats/cisco_pix_asa.log", "cisco_pix_asa", nullptr, 3, 2,
       {{"logging_host", "asa01"}, {"product", "ASA"}, {"message_id", "302013"}, {"date_time", "07/Sep/2010 06:26:01"}}},
      {"formats/checkpoint_syslog.log", "checkpoint_syslog", nullptr, 3, 2,
       {{"date_time", "03/Sep/2007 15:10:36"}, {"action", "drop"}, {"direction", "<"}, {"interface", "eth5"}}},
      {"formats/sonicwall.log", "sonicwall", nullptr, 3, 1,
       {{"date_time", "03/Jan/2007 14:48:07"}, {"message", "Administrator login denied due to bad credentials"}}},
      // Logs read by their own format strings.
      {"formats/apache_custom.log", "apache_custom", R"(%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i" %D)", 3,
       2,
       {{"hostname", "198.51.100.4"}, {"authenticated_user", "john"}, {"operation", "POST"}, {"page", "/account/login"},
        {"server_response", "302"}, {"agent", "curl/8.5.0"}, {"time_taken", "20931"},
        {"date_time", "12/Mar/2024 10:01:30"}}},
      {"formats/ez_proxy_custom.log", "ez_proxy_custom", R"(%h %{ezproxy-session}i %u %t "%r" %s %b)", 3, 1,
       {{"hostname", "192.0.2.61"}, {"ezproxy_session", "s7Hk2nQ"}, {"authenticated_user", "john.doe"},
        {"url", "http://www.jstor.example:80/stable/pdf/1234567.pdf"}, {"bytes", "1048576"}}},
      {"formats/tessaly_custom.log", "tessaly_custom", "%h %u %t %r %s %b %w", 3, 2,
       {{"source_ip", "192.0.2.9"}, {"url", "http://games.example/{default}"}, {"server_response", "403"}, {"action", "blocked"},
        {"date_time", "12/Mar/2024 10:03:10"}}},
  };
  return samples;
}

class LogFormatLibraryTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  DataDirectoryContext context{CopyShippedDataDirectory(scratch.path)};
  ThreadStruct* ts = context.ts;
  GlobalsStruct* gs = context.gs;
  ConfigNode* profile = nullptr;
  RowRecorderLogFormatLibraryTest recorder;
  MainTableRowReceiver* previousReceiver = SetMainTableRowReceiver(&recorder);

  ~LogFormatLibraryTest() override {
    SetMainTableRowReceiver(previousReceiver);
    gs->autodetectCandidates.reset();
    gs->logFormatCandidates.reset();
    ts->logDataIsCSV = false;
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
  // laid over it (and its format string compiled); the default year fixed, for dates
  // without one. The fields the data defines get their database fields, as profile
  // creation gives them.
  void UseFormat(const std::string& name, const char* formatString = nullptr) {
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
    ts->dateDatabaseFieldsCreated = ts->hostDatabaseFieldsCreated = ts->pageDatabaseFieldsCreated = false;
    // Each sample is read as by a run of its own.
    ts->lastW3CFormatLine = sstring();
    gs->globalDate = sstring();
    ts->logDataIsCSV = false;
    if (formatString != nullptr) {
      ts->profileCreationMode = true;
      EXPECT_TRUE(CompileFormatStringOf(ts, name.c_str(), formatString)) << name;
      ts->profileCreationMode = false;
      RefreshConfigCaches(ts);
    }
  }

  // Reads the data through the log reader; the rows accepted, with the checked fields.
  std::vector<std::map<std::string, std::string>> Read(const std::string& data,
                                                       const std::vector<std::string>& checked) {
    recorder.fields = checked;
    recorder.rows.clear();
    ts->profileCreationMode = true;
    std::string raised = RaisedText(ts, [&] {
      ReadLog(ts, new MemoryLogSource(ts, {MemoryFile{"sample", data}}, false), true, false, false);
    });
    ts->profileCreationMode = false;
    EXPECT_EQ(raised, "<nothing raised>");
    return recorder.rows;
  }
};

TEST_F(LogFormatLibraryTest, EveryShippedFormatLoadsCompilesAndHasASample) {
  ConfigNode* formats = Formats();
  std::set<std::string> shipped;
  for (int64_t i = 0; i < formats->NumNodes(ts); i++) shipped.insert(formats->SubnodeAt(i)->GetName());
  std::set<std::string> sampled;
  for (const Sample& s : Samples()) sampled.insert(s.format);
  // Every format has a sample, so a new format cannot ship untried.
  EXPECT_EQ(shipped, sampled);
  // Every sample kept here is read by a case.
  std::set<std::string> listed;
  for (const Sample& s : Samples()) listed.insert(fs::path(s.path).lexically_normal().string());
  for (const char* folder : {"formats", "real"}) {
    for (const auto& file : fs::directory_iterator(SamplesDir() / folder))
      EXPECT_EQ(listed.count((fs::path(folder) / file.path().filename()).string()), 1u) << file.path();
  }

  // The compiled expressions kept for the threads hold every shipped format's at once, so
  // profiles of all of them read in turn (a server parsing for each) compile each once.
  std::set<std::string> expressions;
  for (const std::string& name : shipped)
    expressions.insert(config_get_string(ts, formats->GetSubnode(ts, name.c_str()), "log.format.parsing_regular_expression"));
  EXPECT_LE(expressions.size(), kKeptParsingExpressions);

  for (const std::string& name : shipped) {
    SCOPED_TRACE(name);
    ConfigNode* format = formats->GetSubnode(ts, name.c_str());
    // Header lines in the data may redefine the columns only of formats that have them:
    // elsewhere a client-controlled line ("#Fields: ..." in a request) changes nothing.
    static const std::set<std::string> kWithHeaders = {"w3c_extended", "netscape", "webstar", "windows_firewall",
                                                       "checkpoint_fw1_export", "checkpoint_fw1ng_export",
                                                       "csv_(Generic)"};
    EXPECT_EQ(config_get_bool(ts, format, "log.format.ignore_format_lines"), kWithHeaders.count(name) == 0);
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
        std::string field = fields->SubnodeAt(i)->GetName();
        const boost::regex named("(^|[^a-z_])" + field + "([^a-z_]|$)");
        EXPECT_TRUE(filters.find(field + " = ") != std::string::npos ||
                    (filters.find("collect") != std::string::npos && boost::regex_search(filters, named)))
            << field;
      }
    }
    // The database field descriptions accept the format's fields, and every database
    // field is fed by a log field of the profile (its own or derived).
    UseFormat(name);
    ConfigNode* databaseFields = profile->GetSubnode(ts, "database.fields");
    EXPECT_EQ(get_number_of_database_fields(ts), databaseFields->NumNodes(ts));
    for (int64_t i = 0; i < databaseFields->NumNodes(ts); i++) {
      ConfigNode* field = databaseFields->SubnodeAt(i);
      EXPECT_GE(FindLogFieldIndex(ts, config_get_string(ts, field, "log_field")), 0) << field->GetName();
    }
  }
}

TEST_F(LogFormatLibraryTest, EverySampleIsRecognisedAndRead) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.path);
    const fs::path path = SamplesDir() / s.path;
    if (!fs::is_regular_file(path)) {
      ADD_FAILURE() << "missing sample " << path;
      continue;
    }
    const std::string data = ReadFileText(path);
    // A format made from a format string is never detected; the others are, first.
    std::vector<std::string> matched = Detect(Lines(data));
    std::string all;
    for (const std::string& m : matched) all += m + " ";
    if (s.formatString != nullptr) {
      EXPECT_EQ(std::count(matched.begin(), matched.end(), s.format), 0) << all;
    } else {
      EXPECT_EQ(matched.empty() ? "(none)" : matched.front(), s.format) << all;
    }
    UseFormat(s.format, s.formatString);
    std::vector<std::string> checked;
    for (const auto& [name, value] : s.expected) checked.push_back(name);
    std::vector<std::map<std::string, std::string>> rows = Read(data, checked);
    if (s.accepted >= 0) {
      EXPECT_EQ(static_cast<int>(rows.size()), s.accepted);
    }
    if (s.expected.empty()) continue;
    if (static_cast<size_t>(s.entry) >= rows.size()) {
      ADD_FAILURE() << "no entry " << s.entry;
      continue;
    }
    for (const auto& [name, value] : s.expected) EXPECT_EQ(rows[s.entry].at(name), value) << name;
  }
}

// The cheap tests detection runs before a regular expression's search (the first bytes,
// the required texts) change no answer of any shipped format over the samples' lines, whole
// and cut (their start or their end gone), against the search alone.
TEST_F(LogFormatLibraryTest, TheCheapTestsChangeNoAnswerOverTheSamples) {
  (void)Detect({""});
  ASSERT_NE(gs->logFormatCandidates, nullptr);
  int64_t fits = 0, compared = 0;
  std::vector<std::string> differences;
  for (const Sample& s : Samples()) {
    const fs::path path = SamplesDir() / s.path;
    if (!fs::is_regular_file(path)) continue;
    std::vector<std::string> lines = Lines(ReadFileText(path));
    if (lines.size() > 100) lines.resize(100);
    std::vector<std::string> tried;
    for (const std::string& line : lines) {
      tried.push_back(line);
      if (line.size() < 2) continue;
      tried.push_back(line.substr(1));
      tried.push_back(line.substr(line.size() / 2));
      tried.push_back(line.substr(0, line.size() / 2));
    }
    for (const FormatCandidate& candidate : gs->logFormatCandidates->formats) {
      if (!candidate.byRegularExpression) continue;
      FormatCandidate searchOnly = candidate;
      searchOnly.firstBytesKnown = false;
      searchOnly.requiredText.clear();
      searchOnly.requiredRuns.clear();
      for (const std::string& line : tried) {
        const bool expected = LineFitsRegularExpression(searchOnly, line.c_str());
        compared++;
        fits += expected ? 1 : 0;
        if (LineFitsRegularExpression(candidate, line.c_str()) != expected && differences.size() < 10)
          differences.push_back(candidate.name + (expected ? " fits " : " does not fit ") + line);
      }
    }
  }
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);
  // Not a vacuous comparison: many lines fit a format, many more do not.
  EXPECT_GT(fits, 100);
  EXPECT_GT(compared, 10 * fits);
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
