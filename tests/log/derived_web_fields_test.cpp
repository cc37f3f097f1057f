// The derived web fields on the shipped combined format, language and lists: browsers,
// operating systems and spiders from user agents, file types, screen information, top-level
// domains, referrers, search engines and phrases, and GeoIP locations with Debian's
// country database.
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "log/derived_web_fields.h"
#include "log/log_entry.h"
#include "debug_capture.h"
#include "log_test_support.h"

namespace {

class DerivedWebFieldsTest : public CombinedProfileTest {
 protected:
  std::string Value(LogEntry& entry, const char* name) { return entry.GetFieldValue(ts, FieldNumber(name)); }

  // A combined line with these host, page, referrer and agent.
  static std::string Line(const std::string& host, const std::string& page, const std::string& referrer,
                          const std::string& agent) {
    return host + " - - [10/Oct/2025:13:55:36 +0000] \"GET " + page + " HTTP/1.1\" 200 2326 \"" + referrer +
           "\" \"" + agent + "\"";
  }

  // Replaces the shipped search engines with these (configuration text of entries).
  void UseSearchEngines(const std::string& entries) {
    ConfigNode* engines = gs->root->GetSubnode(ts, "search_engines");
    engines->DeleteAllSubnodes(ts);
    std::string text = "search_engines = {\n" + entries + "}\n";
    ParseConfigText(ts, engines, text.c_str(), "test engines", CFG_MODE_FILE);
  }

  // Replaces the shipped list "worms" or "spiders" with these entries (configuration
  // text), before the first look-up reads it.
  void UseList(const char* name, const std::string& entries) {
    ConfigNode* list = gs->root->GetSubnode(ts, name);
    list->DeleteAllSubnodes(ts);
    std::string text = std::string(name) + " = {\n" + entries + "}\n";
    ParseConfigText(ts, list, text.c_str(), "test list", CFG_MODE_FILE);
  }
  void UseWorms(const std::string& entries) { UseList("worms", entries); }
};

struct AgentCase {
  const char* agent;
  const char* browser;
  const char* version;
  const char* os;
};

TEST_F(DerivedWebFieldsTest, UserAgentsGiveBrowserVersionAndSystem) {
  const AgentCase cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "Internet Explorer", "6.0", "Windows XP"},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", "Internet Explorer", "11.0", "Windows 7"},
      {"Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.0.1) Gecko/20080702 Firefox/3.0.1", "Firefox", "3.0.1",
       "Windows XP"},
      {"Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 Safari/537.36",
       "Chrome", "41.0.2228.0", "Windows 7"},
      {"Mozilla/5.0 (Macintosh; U; Intel Mac OS X 10_6_6; en-us) AppleWebKit/533.19.4 (KHTML, like Gecko) "
       "Version/5.0.3 Safari/533.19.4",
       "Safari", "533.19.4", "Mac OS X"},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; en) Opera 8.50", "Opera", "4.0", "Windows XP"},
      {"Opera/9.80 (Windows NT 6.1; U; en) Presto/2.9.168 Version/11.50", "Opera", "9.80", "Windows 7"},
      {"Java1.4.2_03", "Java", "1.4.2", "(unknown)"},
      // Current browsers.
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox", "133.0", "Linux"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.6778.135 "
       "Mobile Safari/537.36",
       "Chrome", "131.0.6778.135", "Android 14"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Mobile/15E148 Safari/604.1",
       "Safari", "604.1", "iPhone/17_5"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
       "Safari/605.1.15",
       "Safari", "605.1.15", "macOS"},
      // Items written without a space after ";" keep their first character.
      {"Mozilla/5.0 (X11;Linux)", "Unknown Mozilla", "5.0", "Linux"},
      // Crawlers and command-line clients.
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Unknown Mozilla", "5.0",
       "(unknown)"},
      {"curl/8.5.0", "curl", "8.5.0", "(unknown)"},
      {"Wget/1.21.4", "Wget", "1.21.4", "(unknown)"},
      {"Wget", "Wget", "(unknown)", "(unknown)"},
      // Empty, unspecified and garbage agents.
      {"-", "(unspecified)", "(unknown)", "(unspecified)"},
      {"", "(unknown)", "(unknown)", "(unknown)"},
      {"fetcher", "(unknown)", "(unknown)", "(unknown)"},
      {"(((;;;)))", "(unknown)", "(unknown)", "(unknown)"},
      {"x/ (;", "x", "(unknown)", "(unknown)"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 99999999999999999999999_1; CPU OS )", "Unknown Mozilla", "5.0",
       "iPad/"},
  };
  for (const AgentCase& c : cases) {
    UserAgentInfo info = ParseUserAgent(ts, c.agent);
    EXPECT_STREQ(info.browser, c.browser) << c.agent;
    EXPECT_STREQ(info.version, c.version) << c.agent;
    EXPECT_STREQ(info.operatingSystem, c.os) << c.agent;
  }
}

// Agents of current browsers, systems and crawlers as web servers log them, with the
// browser, version, system and spider each gives.
struct RealAgentCase {
  const char* agent;
  const char* browser;
  const char* version;
  const char* os;
  const char* spider;
};

TEST_F(DerivedWebFieldsTest, CurrentBrowsersSystemsAndCrawlers) {
  const char* none = "(not a spider)";
  const RealAgentCase cases[] = {
      // Windows 10 and 11 (the agents cannot tell them apart), with their processor items.
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome", "131.0.0.0", "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       "Microsoft Edge", "131.0.0.0", "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox", "133.0",
       "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
       "Safari/537.36 OPR/115.0.0.0",
       "Opera", "115.0.0.0", "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "YaBrowser/24.6.0.0 Safari/537.36",
       "Yandex Browser", "24.6.0.0", "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 "
       "Safari/537.36 Edge/18.19045",
       "Microsoft Edge", "18.19045", "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko", "Internet Explorer", "11.0",
       "Windows 10/11", none},
      {"Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/109.0.0.0 "
       "Safari/537.36",
       "Chrome", "109.0.0.0", "Windows 7", none},
      // macOS (browsers have written 10_15_7 since Big Sur) and older Mac OS X.
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1.1 "
       "Safari/605.1.15",
       "Safari", "605.1.15", "macOS", none},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome", "131.0.0.0", "macOS", none},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       "Microsoft Edge", "131.0.0.0", "macOS", none},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox", "133.0",
       "macOS", none},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_11_6) AppleWebKit/601.7.7 (KHTML, like Gecko) Version/9.1.2 "
       "Safari/601.7.7",
       "Safari", "601.7.7", "Mac OS X", none},
      // Linux and Chrome OS.
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
       "Chrome", "131.0.0.0", "Linux", none},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "Firefox", "133.0", "Linux",
       none},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome", "131.0.0.0", "Chrome OS", none},
      // Android.
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome", "131.0.0.0", "Android 10", none},
      {"Mozilla/5.0 (Linux; Android 14; SAMSUNG SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36",
       "Samsung Internet", "26.0", "Android 14", none},
      {"Mozilla/5.0 (Android 14; Mobile; rv:133.0) Gecko/133.0 Firefox/133.0", "Firefox", "133.0", "Android 14",
       none},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile "
       "Safari/537.36 EdgA/131.0.0.0",
       "Microsoft Edge", "131.0.0.0", "Android 10", none},
      // iPhone and iPad.
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.1.1 Mobile/15E148 Safari/604.1",
       "Safari", "604.1", "iPhone/18_1_1", none},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1",
       "Chrome", "131.0.6778.73", "iPhone/17_7", none},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/133.0 "
       "Mobile/15E148 Safari/605.1.15",
       "Firefox", "133.0", "iPhone/17_7", none},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "EdgiOS/131.0.2903.68 Version/18.0 Mobile/15E148 Safari/604.1",
       "Microsoft Edge", "131.0.2903.68", "iPhone/18_1", none},
      {"Mozilla/5.0 (iPad; CPU OS 17_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.7 "
       "Mobile/15E148 Safari/604.1",
       "Safari", "604.1", "iPad/17_7", none},
      // Search engines' crawlers.
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
       "+http://www.google.com/bot.html) Chrome/131.0.6778.139 Safari/537.36",
       "Unknown Mozilla", "5.0", "(unknown)", "Googlebot"},
      {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/131.0.6778.139 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       "Chrome", "131.0.6778.139", "Android 6.0.1", "Googlebot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) "
       "Chrome/116.0.1938.76 Safari/537.36",
       "Unknown Mozilla", "5.0", "(unknown)", "Bingbot"},
      {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", "Unknown Mozilla", "5.0", "(unknown)",
       "YandexBot"},
      {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", "Unknown Mozilla", "5.0",
       "(unknown)", "Baiduspider"},
      {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)", "DuckDuckBot", "1.1", "(unknown)", "DuckDuckBot"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 "
       "Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
       "Safari", "605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)", "macOS", "Applebot"},
      // AI crawlers and assistants.
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)",
       "Unknown Mozilla", "5.0", "(unknown)", "GPTBot (OpenAI)"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; OAI-SearchBot/1.0; "
       "+https://openai.com/searchbot",
       "Unknown Mozilla", "5.0", "(unknown)", "OAI-SearchBot (OpenAI)"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; +claudebot@anthropic.com)",
       "Unknown Mozilla", "5.0", "(unknown)", "ClaudeBot (Anthropic)"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; PerplexityBot/1.0; "
       "+https://perplexity.ai/perplexitybot)",
       "Unknown Mozilla", "5.0", "(unknown)", "PerplexityBot"},
      {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; "
       "Bytespider; spider-feedback@bytedance.com)",
       "Safari", "537.36 (compatible; Bytespider; spider-feedback@bytedance.com)", "Android 5.0", "Bytespider"},
      {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; "
       "TikTokSpider; ttspider-feedback@tiktok.com)",
       "Safari", "537.36 (compatible; TikTokSpider; ttspider-feedback@tiktok.com)", "Android 5.0", "TikTokSpider"},
      {"CCBot/2.0 (https://commoncrawl.org/faq/)", "CCBot", "2.0", "(unknown)", "CCBot (Common Crawl)"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Amazonbot/0.1; "
       "+https://developer.amazon.com/support/amazonbot) Chrome/119.0.6045.214 Safari/537.36",
       "Unknown Mozilla", "5.0", "(unknown)", "Amazonbot"},
      {"meta-externalagent/1.1 (+https://developers.facebook.com/docs/sharing/webmasters/crawler)",
       "meta-externalagent", "1.1", "(unknown)", "Meta External Agent"},
      {"DuckAssistBot/1.2; (+http://duckduckgo.com/duckassistbot.html)", "DuckAssistBot", "1.2", "(unknown)",
       "DuckAssistBot (DuckDuckGo)"},
      // Search-engine optimisation crawlers.
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", "Unknown Mozilla", "5.0", "(unknown)",
       "AhrefsBot"},
      {"Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)", "Unknown Mozilla", "5.0",
       "(unknown)", "SemrushBot"},
  };
  for (const RealAgentCase& c : cases) {
    UserAgentInfo info = ParseUserAgent(ts, c.agent);
    EXPECT_STREQ(info.browser, c.browser) << c.agent;
    EXPECT_STREQ(info.version, c.version) << c.agent;
    EXPECT_STREQ(info.operatingSystem, c.os) << c.agent;
    EXPECT_STREQ(info.spider, c.spider) << c.agent;
  }
}

TEST_F(DerivedWebFieldsTest, LanguageTextsFollowTheKeyNotItsPlace) {
  // Texts are remembered by the place of their key too; a place that holds another key
  // later must give that key's text.
  char key[64];
  for (int round = 0; round < 2; round++) {
    snprintf(key, sizeof key, "%s", "item_descriptions.no_spider");
    EXPECT_STREQ(DerivedFieldText(ts, key), "(not a spider)");
    snprintf(key, sizeof key, "%s", "item_descriptions.no_worm");
    EXPECT_STREQ(DerivedFieldText(ts, key), "(not a worm)");
  }
}

// A thread that reads lines under one language and then under another (a web thread
// serving users of two languages, a language chosen anew) gives each line the texts of the
// language in effect, also where answers worked out before hold them; a text changed in
// the language is seen too.
TEST_F(DerivedWebFieldsTest, TextsFollowTheLanguageInEffect) {
  ConfigNode* english = gs->currentLanguage;
  ASSERT_NE(english, nullptr);
  ConfigNode* other = english->Clone(ts);
  other->parentNode = nullptr;
  other->SetName(ts, "other");
  gs->languages->AddSubnode(ts, other);
  config_set_string(ts, other, "lang_stats.item_descriptions.no_worm", "(kein Wurm)");
  config_set_string(ts, other, "lang_stats.item_descriptions.no_spider", "(keine Spinne)");
  config_set_string(ts, other, "lang_stats.item_descriptions.unknown_os", "(unbekannt)");

  LogEntry entry(ts, "");
  // Worm, spider and operating system of a line whose agent names no system.
  auto texts = [&] {
    entry.SetLine(ts, Line("10.0.0.1", "/index.html", "-", "Qwx/1.0").c_str());
    std::string parsed = ParseUserAgent(ts, "Qwx/1.0").operatingSystem;
    return Value(entry, "worm") + "|" + Value(entry, "spider") + "|" + Value(entry, "operating_system") + "|" +
           parsed + "|" + DerivedFieldText(ts, "item_descriptions.no_worm");
  };
  const std::string inEnglish = "(not a worm)|(not a spider)|(unknown)|(unknown)|(not a worm)";
  const std::string inOther = "(kein Wurm)|(keine Spinne)|(unbekannt)|(unbekannt)|(kein Wurm)";
  EXPECT_EQ(texts(), inEnglish);
  gs->currentLanguage = other;
  EXPECT_EQ(texts(), inOther);
  gs->currentLanguage = english;
  EXPECT_EQ(texts(), inEnglish);
  // A text handed out under a language stays readable after another is chosen.
  const char* kept = DerivedFieldText(ts, "item_descriptions.no_spider");
  gs->currentLanguage = other;
  EXPECT_EQ(texts(), inOther);
  EXPECT_STREQ(kept, "(not a spider)");
  config_set_string(ts, other, "lang_stats.item_descriptions.no_worm", "(kein Wurm hier)");
  EXPECT_EQ(texts(), "(kein Wurm hier)|(keine Spinne)|(unbekannt)|(unbekannt)|(kein Wurm hier)");
  gs->currentLanguage = english;
}

// A long-lived thread whose language's texts change again and again (or that serves many
// languages) keeps the texts of the few languages it followed last, not one set per change,
// and every text read is that of the language in effect.
TEST_F(DerivedWebFieldsTest, TextsOfFewLanguagesAreKept) {
  ConfigNode* english = gs->currentLanguage;
  ASSERT_NE(english, nullptr);
  ConfigNode* other = english->Clone(ts);
  other->parentNode = nullptr;
  other->SetName(ts, "other");
  gs->languages->AddSubnode(ts, other);
  EXPECT_STREQ(DerivedFieldText(ts, "item_descriptions.no_worm"), "(not a worm)");
  gs->currentLanguage = other;
  for (int change = 0; change < 200; change++) {
    const std::string text = "(kein Wurm " + std::to_string(change) + ")";
    config_set_string(ts, other, "lang_stats.item_descriptions.no_worm", text.c_str());
    ASSERT_STREQ(DerivedFieldText(ts, "item_descriptions.no_worm"), text.c_str());
    ASSERT_LE(DerivedFieldTextLanguagesKept(ts), kDerivedTextLanguagesKept) << change;
    // English in between now and then: its texts again.
    if (change % 10 == 0) {
      gs->currentLanguage = english;
      ASSERT_STREQ(DerivedFieldText(ts, "item_descriptions.no_worm"), "(not a worm)");
      gs->currentLanguage = other;
    }
  }
  // A text handed out stays readable while fewer than kDerivedTextLanguagesKept others followed.
  const char* kept = DerivedFieldText(ts, "item_descriptions.no_worm");
  gs->currentLanguage = english;
  EXPECT_STREQ(DerivedFieldText(ts, "item_descriptions.no_worm"), "(not a worm)");
  EXPECT_STREQ(kept, "(kein Wurm 199)");
  gs->currentLanguage = other;
  EXPECT_STREQ(DerivedFieldText(ts, "item_descriptions.no_worm"), "(kein Wurm 199)");
  EXPECT_LE(DerivedFieldTextLanguagesKept(ts), kDerivedTextLanguagesKept);
  gs->currentLanguage = english;
}

TEST_F(DerivedWebFieldsTest, SpidersAreToldByTheShippedList) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Googlebot"},
      {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "Bingbot"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; +https://openai.com/gptbot)",
       "GPTBot (OpenAI)"},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; +claudebot@anthropic.com)",
       "ClaudeBot (Anthropic)"},
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", "AhrefsBot"},
      {"Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", "UptimeRobot"},
      {"curl/8.5.0", "curl"},
      {"python-requests/2.32.3", "Python Requests"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0", "(not a spider)"},
  };
  for (const auto& [agent, spider] : cases) {
    LogEntry entry(ts, Line("10.0.0.1", "/", "-", agent).c_str());
    EXPECT_EQ(Value(entry, "spider"), spider) << agent;
    EXPECT_STREQ(ParseUserAgent(ts, agent).spider, spider) << agent;
    // A spider's browser is the spider text.
    EXPECT_EQ(Value(entry, "web_browser") == "Spider", std::string(spider) != "(not a spider)") << agent;
  }
  LogEntry firefox(ts, Line("10.0.0.1", "/", "-", "Mozilla/5.0 (Windows NT 6.1; rv:133.0) Gecko/20100101 Firefox/133.0")
                           .c_str());
  EXPECT_EQ(Value(firefox, "web_browser"), "Firefox/133.0");
  EXPECT_EQ(Value(firefox, "operating_system"), "Windows 7");
}

TEST_F(DerivedWebFieldsTest, AgentCachesAnswerTheSameAgentOnceAndWorms) {
  const char* agent = "Mozilla/5.0 (compatible; Googlebot/2.1)";
  EXPECT_STREQ(GetSpiderForUserAgent(ts, agent), "Googlebot");
  // The list changed afterwards is not seen: the answer comes from the thread's cache.
  gs->root->GetSubnode(ts, "spiders")->DeleteAllSubnodes(ts);
  EXPECT_STREQ(GetSpiderForUserAgent(ts, agent), "Googlebot");
  EXPECT_EQ(GetSpiderForUserAgent(ts, "some browser"), nullptr);

  EXPECT_STREQ(GetWormFromURL(ts, "/scripts/root.exe?/c+dir"), "Nimda");
  EXPECT_STREQ(GetWormFromURL(ts, "/cgi-bin/x?() { :; }; /bin/id"), "Shellshock probe");
  EXPECT_EQ(GetWormFromURL(ts, "/index.html"), nullptr);
  LogEntry entry(ts, Line("10.0.0.1", "/.git/config", "-", "curl/8.5.0").c_str());
  EXPECT_EQ(Value(entry, "worm"), "Git folder probe");
  entry.SetLine(ts, Line("10.0.0.1", "/index.html", "-", "curl/8.5.0").c_str());
  EXPECT_EQ(Value(entry, "worm"), "(not a worm)");
}

// The lists of substrings read by one pass over the text (worms in pages, spiders in
// user agents).
struct SubstringList {
  const char* name;
  const char* (*lookUp)(ThreadStruct* ts, const char* text);
};
const SubstringList kSubstringLists[] = {{"worms", GetWormFromURL}, {"spiders", GetSpiderForUserAgent}};

// The first entry of the list that occurs anywhere in the text names the worm (spider),
// whatever the place where it occurs or where another entry occurs. Each list is replaced
// before its first look-up.
TEST_F(DerivedWebFieldsTest, TheFirstListedEntryThatOccursNamesTheWormOrSpider) {
  for (const SubstringList& list : kSubstringLists) {
    SCOPED_TRACE(list.name);
    UseList(list.name,
            "a = { label = \"Deep\" substring = \"/zz/b\" }\n"
            "b = { label = \"Short\" substring = \"/a\" }\n"
            "c = { label = \"Longer\" substring = \"/a/long\" }\n"
            "d = { label = \"Tail\" substring = \"cmd.exe\" }\n");
    const std::pair<const char*, const char*> cases[] = {
        {"/a/zz/b", "Deep"},       {"/a/long", "Short"},  {"/x/a", "Short"}, {"/zz/", nullptr},
        {"/x/cmd.exe", "Tail"},    {"/x/cmd.ex", nullptr}, {"", nullptr},    {"/", nullptr},
        {"/x/cmd.exe/zz/b", "Deep"}, {"/A", nullptr},
    };
    for (const auto& [text, label] : cases) {
      const char* found = list.lookUp(ts, text);
      if (label == nullptr)
        EXPECT_EQ(found, nullptr) << text;
      else
        EXPECT_STREQ(found, label) << text;
    }
  }
}

// Entries of one character are matched too.
TEST_F(DerivedWebFieldsTest, ListEntriesOfOneCharacter) {
  for (const SubstringList& list : kSubstringLists) {
    SCOPED_TRACE(list.name);
    UseList(list.name,
            "a = { label = \"Admin\" substring = \"/admin\" }\n"
            "b = { label = \"Tilde\" substring = \"~\" }\n");
    EXPECT_STREQ(list.lookUp(ts, "/~x/admin"), "Admin");
    EXPECT_STREQ(list.lookUp(ts, "/~x"), "Tilde");
    EXPECT_EQ(list.lookUp(ts, "/index.html"), nullptr);
  }
}

TEST_F(DerivedWebFieldsTest, FileTypesFromPages) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "HTML"},
      {"/a/b.tar.gz?x=1", "GZ"},
      {"/file.abcdefg", "(no file type)"},
      {"/file.abcdef", "ABCDEF"},
      {"/x.123", "(no file type)"},
      {"/x.mp4", "MP4"},
      {"/dir/", "(no file type)"},
      {"/noextension", "(no file type)"},
      {"/x.", "(no file type)"},
      {".htaccess", "(no file type)"},
      {"http://example.com", "(no file type)"},
      {"http://example.com/a.php?b.c", "PHP"},
      {"", "(no file type)"},
      {"?a.b", "(no file type)"},
      {"/a-b.c_d", "(no file type)"},
  };
  for (const auto& [page, type] : cases) EXPECT_STREQ(GetFileTypeFromURL(ts, page), type) << page;
  LogEntry entry(ts, Line("10.0.0.1", "/img/logo.PNG", "-", "-").c_str());
  EXPECT_EQ(Value(entry, "file_type"), "PNG");
}

TEST_F(DerivedWebFieldsTest, ScreenInformationHits) {
  struct ScreenCase {
    const char* page;
    const char* dimensions;
    const char* depth;
    const char* pageAfter;
  };
  const ScreenCase cases[] = {
      {"/log_analysis_screen_info.gif?width=1024&height=768&depth=32", "1024 x 768", "16.7 million colors (32-bit)",
       "Screen information"},
      {"/log_analysis_screen_info.gif?width=1920&height=1080&depth=24bit", "1920 x 1080", "16.7 million colors",
       "Screen information"},
      {"/log_analysis_screen_info.gif?width=1024height=768depth=32", "102 x 76", "16.7 million colors (32-bit)",
       "Screen information"},
      {"/log_analysis_screen_info.gif?height=768&width=1024&depth=32", "(-) x (-)", "(-)", "Screen information"},
      {"/log_analysis_screen_info.gif?width=3840&height=2160&depth=30", "3840 x 2160", "30", "Screen information"},
      {"/index.html", "(-) x (-)", "(-)", "/index.html"},
  };
  for (const ScreenCase& c : cases) {
    LogEntry entry(ts, Line("10.0.0.1", c.page, "-", "-").c_str());
    EXPECT_EQ(Value(entry, "page"), c.pageAfter) << c.page;
    EXPECT_EQ(Value(entry, "screen_dimensions"), c.dimensions) << c.page;
    EXPECT_EQ(Value(entry, "screen_depth"), c.depth) << c.page;
  }
}

TEST_F(DerivedWebFieldsTest, TopLevelDomainsAndReferrerDescriptions) {
  const std::pair<const char*, const char*> hosts[] = {
      {"www.example.de", "Germany (de)"},     {"WWW.EXAMPLE.DE", "Germany (de)"},
      {"example.com", "Commercial (com)"},    {"example.info", "International (info)"},
      {"x.na", "Namibia (na)"},               {"x.nato", "NATO (nato)"},
      {"x.name", ".Name (name)"},             {"x.co", "Colombia (co)"},
      {"x.sm", "San Marino (sm)"},            {"192.168.1.20", "IP address"},
  };
  for (const auto& [host, text] : hosts) EXPECT_STREQ(DescribeTopLevelDomain(ts, host, true, true), text) << host;
  for (const char* host : {"localhost", "example.", "example.zz", "example.ac"})
    EXPECT_EQ(DescribeTopLevelDomain(ts, host, true, true), nullptr) << host;

  EXPECT_STREQ(DescribeReferrer(ts, "http://www.example.de:8080/page"), "Germany (de:8080)");
  EXPECT_STREQ(DescribeReferrer(ts, "https://example.com"), "(not a URL)");
  EXPECT_STREQ(DescribeReferrer(ts, "-"), "(not a URL)");
  EXPECT_STREQ(DescribeReferrer(ts, "(no referrer)"), "(no referrer)");

  LogEntry entry(ts, Line("host.example.fr", "/", "https://www.example.org/a", "-").c_str());
  EXPECT_EQ(Value(entry, "domain_description"), "France (fr)");
  EXPECT_EQ(Value(entry, "referrer_description"), "Non-profit (org)");
  entry.SetLine(ts, Line("nodots", "/", "https://www.example.zz/a", "-").c_str());
  EXPECT_EQ(Value(entry, "domain_description"), "unknown");
  EXPECT_EQ(Value(entry, "referrer_description"), "Unknown");
}

// The answers worked out from one value are kept for the next line with the same value:
// a line must still get its own answers when the values repeat, change and come back.
TEST_F(DerivedWebFieldsTest, AnswersFollowEachLineWhenValuesRepeatChangeAndComeBack) {
  struct Visit {
    const char* host;
    const char* referrer;
    const char* agent;
    std::vector<std::pair<const char*, const char*>> expected;
  };
  const Visit bot = {"www.example.de", "https://www.google.com/search?q=Big+Red", "Mozilla/5.0 (compatible; Googlebot/2.1)",
                     {{"domain_description", "Germany (de)"},
                      {"referrer_description", "Commercial (com)"},
                      {"search_engine", "Google"},
                      {"search_phrase", "big red"},
                      {"spider", "Googlebot"},
                      {"web_browser", "Spider"}}};
  const Visit person = {"host.example.fr", "https://www.example.org/a",
                        "Mozilla/5.0 (Windows NT 6.1; rv:133.0) Gecko/20100101 Firefox/133.0",
                        {{"domain_description", "France (fr)"},
                         {"referrer_description", "Non-profit (org)"},
                         {"search_engine", "(no search engine)"},
                         {"search_phrase", "(no search phrase)"},
                         {"spider", "(not a spider)"},
                         {"web_browser", "Firefox/133.0"},
                         {"operating_system", "Windows 7"}}};
  const Visit script = {"192.168.1.20", "-", "curl/8.5.0",
                        {{"domain_description", "IP address"},
                         {"referrer_description", "(not a URL)"},
                         {"search_phrase", "(no search phrase)"},
                         {"spider", "curl"},
                         {"web_browser", "Spider"}}};
  LogEntry entry(ts, "");
  int line = 0;
  for (const Visit* visit : {&bot, &bot, &person, &bot, &person, &person, &script, &bot}) {
    entry.SetLine(ts, Line(visit->host, "/", visit->referrer, visit->agent).c_str());
    line++;
    // The fields are asked in another order on every other line, as rows and filters may.
    if (line % 2 == 0) {
      for (auto it = visit->expected.rbegin(); it != visit->expected.rend(); ++it)
        EXPECT_EQ(Value(entry, it->first), it->second) << "line " << line << ": " << it->first;
    } else {
      for (const auto& [field, text] : visit->expected)
        EXPECT_EQ(Value(entry, field), text) << "line " << line << ": " << field;
    }
  }
}

// A log of many long distinct user agents: the thread's tables of agent answers are
// emptied as their texts fill them, and every line still gets its own agent's answers.
TEST_F(DerivedWebFieldsTest, ManyLongDistinctAgentsEachGetTheirOwnAnswers) {
  const std::string padding(4000, 'p');
  LogEntry entry(ts, "");
  // About 9 MiB of agents in all.
  for (int i = 0; i < 2300; i++) {
    const bool script = i % 3 == 0;
    const std::string agent =
        script ? "curl/8." + std::to_string(i) + " " + padding
               : "Mozilla/5.0 (Windows NT 6.1; rv:133.0; " + padding + std::to_string(i) + ") Gecko/20100101 Firefox/133.0";
    entry.SetLine(ts, Line("10.0.0.1", "/", "-", agent).c_str());
    ASSERT_EQ(Value(entry, "spider"), script ? "curl" : "(not a spider)") << i;
    ASSERT_EQ(Value(entry, "web_browser"), script ? "Spider" : "Firefox/133.0") << i;
    if (!script) {
      ASSERT_EQ(Value(entry, "operating_system"), "Windows 7") << i;
    }
  }
}

// The worm and file type of a page are kept for the page's later lines: every line must
// still get the answers of its own page, whichever of the two fields is asked first, when
// pages repeat, alternate, come back after thousands of others have taken their places,
// or are too long to keep.
TEST_F(DerivedWebFieldsTest, PageAnswersFollowEachLine) {
  const std::string longPage = "/" + std::string(60, 'd') + "/scripts/root.exe?x.y";
  const std::string longWithType = "/" + std::string(80, 'e') + "/a.JpEg";
  struct Case {
    std::string page;
    const char* worm;
    const char* fileType;
  };
  const Case known[] = {
      {"/index.html", "(not a worm)", "HTML"},
      {"/scripts/root.exe?/c+dir", "Nimda", "EXE"},
      {"/.git/config", "Git folder probe", "(no file type)"},
      {"/", "(not a worm)", "(no file type)"},
      {longPage, "Nimda", "EXE"},
      {longWithType, "(not a worm)", "JPEG"},
      {"/img/a.tar.GZ", "(not a worm)", "GZ"},
  };
  LogEntry entry(ts, "");
  auto check = [&](const Case& c, bool wormFirst, int line) {
    entry.SetLine(ts, Line("10.0.0.1", c.page, "-", "curl/8.5.0").c_str());
    if (wormFirst) {
      EXPECT_EQ(Value(entry, "worm"), c.worm) << "line " << line << ": " << c.page;
    }
    EXPECT_EQ(Value(entry, "file_type"), c.fileType) << "line " << line << ": " << c.page;
    EXPECT_EQ(Value(entry, "worm"), c.worm) << "line " << line << ": " << c.page;
  };
  int line = 0;
  for (int round = 0; round < 3; round++) {
    for (const Case& c : known) {
      const bool wormFirst = line % 3 != 0;
      check(c, wormFirst, ++line);
    }
    for (const Case& c : known) {
      const bool wormFirst = line % 2 == 0;
      check(c, wormFirst, ++line);
    }
    // Many other pages, each pushing some page out of its place.
    for (int i = 0; i < 5000; i++) {
      const std::string page = "/p" + std::to_string(i) + (i % 3 == 0 ? ".php" : i % 3 == 1 ? "/.git/config" : "/");
      const Case other{page, i % 3 == 1 ? "Git folder probe" : "(not a worm)", i % 3 == 0 ? "PHP" : "(no file type)"};
      if (i % 250 == 0 || round == 0) {
        check(other, i % 2 == 0, ++line);
      } else {
        entry.SetLine(ts, Line("10.0.0.1", page, "-", "-").c_str());
        Value(entry, i % 2 == 0 ? "worm" : "file_type");
      }
    }
  }
}

// The description of a referrer and whether it names a search engine are kept for the
// referrers seen lately: each line must still get its own referrer's answers when
// referrers come back after many others, or are too long to keep.
TEST_F(DerivedWebFieldsTest, ReferrerAnswersFollowEachLine) {
  struct Case {
    std::string referrer;
    const char* description;
    const char* engine;
    const char* phrase;
  };
  const std::string longSearch = "https://www.google.com/search?q=Big+Red&" + std::string(100, 'x') + "=1";
  const std::string longSite = "https://www.example.fr/" + std::string(100, 'y');
  const Case known[] = {
      {"https://www.google.com/search?q=Big+Red", "Commercial (com)", "Google", "big red"},
      {"https://www.example.org/a?b=c", "Non-profit (org)", "(no search engine)", "(no search phrase)"},
      {longSearch, "Commercial (com)", "Google", "big red"},
      {longSite, "France (fr)", "(no search engine)", "(no search phrase)"},
      {"-", "(not a URL)", "(no search engine)", "(no search phrase)"},
      {"https://www.google.com/search?q=Small+Blue", "Commercial (com)", "Google", "small blue"},
  };
  LogEntry entry(ts, "");
  int line = 0;
  auto check = [&](const Case& c) {
    entry.SetLine(ts, Line("10.0.0.1", "/", c.referrer, "curl/8.5.0").c_str());
    line++;
    const std::pair<const char*, const char*> fields[] = {
        {"referrer_description", c.description}, {"search_engine", c.engine}, {"search_phrase", c.phrase}};
    if (line % 2 == 0) {
      for (const auto& [field, text] : fields) EXPECT_EQ(Value(entry, field), text) << line << ": " << c.referrer;
    } else {
      for (int i = 2; i >= 0; i--) EXPECT_EQ(Value(entry, fields[i].first), fields[i].second) << line << ": " << c.referrer;
    }
  };
  for (int round = 0; round < 3; round++) {
    for (const Case& c : known) check(c);
    for (const Case& c : known) check(c);
    for (int i = 0; i < 1500; i++) {
      const std::string n = std::to_string(i);
      const Case other = i % 2 == 0 ? Case{"https://s" + n + ".example.de/", "Germany (de)", "(no search engine)",
                                           "(no search phrase)"}
                                    : Case{"https://www.google.com/search?q=w" + n, "Commercial (com)", "Google",
                                           nullptr};
      const std::string phrase = "w" + n;
      Case c = other;
      if (c.phrase == nullptr) c.phrase = phrase.c_str();
      check(c);
    }
  }
}

// Worms of a long list, each page naming another one, keep their own labels.
TEST_F(DerivedWebFieldsTest, PageAnswersOfManyWorms) {
  std::string entries;
  for (int i = 0; i < 150; i++)
    entries += "w" + std::to_string(i) + " = { label = \"Worm " + std::to_string(i) + "\" substring = \"/w" +
               std::to_string(i) + "/\" }\n";
  UseWorms(entries);
  LogEntry entry(ts, "");
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 149; i >= 0; i--) {
      entry.SetLine(ts, Line("10.0.0.1", "/x/w" + std::to_string(i) + "/a.gif", "-", "-").c_str());
      EXPECT_EQ(Value(entry, "worm"), "Worm " + std::to_string(i)) << pass;
      EXPECT_EQ(Value(entry, "file_type"), "GIF");
    }
  }
}

TEST_F(DerivedWebFieldsTest, SearchEnginesAndPhrasesOfTheShippedList) {
  struct SearchCase {
    const char* referrer;
    const char* engine;
    const char* phrase;
  };
  const SearchCase cases[] = {
      {"https://www.google.com/search?q=Big+%22Red+Car%22&x=1", "Google", "big red car"},
      {"https://www.google.de/search?client=firefox&q=log+analysis", "Google", "log analysis"},
      {"https://www.bing.com/search?q=%22Quorlin%22+Reports&form=QBLH", "Bing", "quorlin reports"},
      {"https://duckduckgo.com/?q=web++statistics&ia=web", "DuckDuckGo", "web  statistics"},
      {"https://search.yahoo.com/search?p=apache+logs", "Yahoo!", "apache logs"},
      {"https://yandex.ru/search/?text=%D0%BB%D0%BE%D0%B3", "Yandex", "\xD0\xBB\xD0\xBE\xD0\xB3"},
      {"https://www.baidu.com/s?wd=%E6%97%A5%E5%BF%97", "Baidu", "\xE6\x97\xA5\xE5\xBF\x97"},
      // EUC-JP phrases become UTF-8; a searched "%41" (sent as %2541) stays "%41".
      {"https://search.goo.ne.jp/web.jsp?MT=%C6%FC%CB%DC&IE=EUC-JP", "Goo (Japan)", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"https://search.goo.ne.jp/web.jsp?MT=%2541+b", "Goo (Japan)", "%41 b"},
      // Invalid EUC-JP bytes stay as decoded.
      {"https://search.goo.ne.jp/web.jsp?MT=%FF%FE", "Goo (Japan)", "\xFF\xFE"},
      {"https://www.google.com/", "(no search engine)", "(no search phrase)"},
      {"https://www.example.com/page?q=x", "(no search engine)", "(no search phrase)"},
      {"-", "(no search engine)", "(no search phrase)"},
  };
  for (const SearchCase& c : cases) {
    LogEntry entry(ts, Line("10.0.0.1", "/", c.referrer, "-").c_str());
    EXPECT_EQ(Value(entry, "search_engine"), c.engine) << c.referrer;
    EXPECT_EQ(Value(entry, "search_phrase"), c.phrase) << c.referrer;
  }
}

TEST_F(DerivedWebFieldsTest, SearchEngineOrderGroupsAndErrors) {
  std::string problem = RaisedText(ts, [&] { UseSearchEngines(R"cfg(
    first = { name = "First" substring = "/find?" regexp = "[?&]k=([^&]*)" }
    second = { name = "Second" substring = "/find?" regexp = "[?&]q=([^&]*)" }
    nogroup = { name = "No group" substring = "/nogroup?" regexp = "[?&]q=" }
  )cfg"); }, "");
  ASSERT_EQ(problem, "");
  const char* engine = nullptr;
  const char* phrase = nullptr;
  ASSERT_TRUE(GetSearchEngineAndPhrase(ts, "/find?q=Big+%22Red+Car%22&x=1", &engine, &phrase));
  EXPECT_STREQ(engine, "Second");
  EXPECT_STREQ(NormalizeSearchPhrase(ts, phrase), "big red car");
  ASSERT_TRUE(GetSearchEngineAndPhrase(ts, "/find?k=a&q=b", &engine, &phrase));
  EXPECT_STREQ(engine, "First");
  ASSERT_TRUE(GetSearchEngineAndPhrase(ts, "/nogroup?q=x", &engine, &phrase));
  EXPECT_STREQ(phrase, "");
  EXPECT_FALSE(GetSearchEngineAndPhrase(ts, "/find", &engine, &phrase));
  EXPECT_STREQ(NormalizeSearchPhrase(ts, " +'\"+ %20 "), "");
  EXPECT_STREQ(NormalizeSearchPhrase(ts, "a++b%2Bc"), "a  b c");

  // A broken expression is reported with the engine's name, and the load is tried again.
  ScratchDir other;
  DataDirectoryContext second{CopyShippedDataDirectory(other.path)};
  ConfigNode* engines = second.gs->root->GetSubnode(second.ts, "search_engines");
  engines->DeleteAllSubnodes(second.ts);
  ParseConfigText(second.ts, engines, R"cfg(search_engines = { bad = { name = "Bad $x" substring = "/" regexp = "(unclosed" } })cfg", "test",
                  CFG_MODE_FILE);
  EXPECT_EQ(RaisedMessage(second.ts, [&] { GetSearchEngineAndPhrase(second.ts, "/?q=x", &engine, &phrase); }),
            "$lang_messages.ERROR_COMPILING_SEARCH_ENGINE_REGEXP");
  std::string text = RaisedText(second.ts, [&] { GetSearchEngineAndPhrase(second.ts, "/?q=x", &engine, &phrase); });
  EXPECT_NE(text.find("(unclosed"), std::string::npos) << text;
  EXPECT_NE(text.find("Bad $x"), std::string::npos) << text;
}

// The parameter form of an engine expression is matched without the regular expression
// machine: every answer (found or not, and where the value starts and ends) must be the
// compiled expression's, on hostile referrers and on random ones.
TEST_F(DerivedWebFieldsTest, ParameterExpressionsMatchAsTheCompiledExpression) {
  struct Form {
    const char* expression;
    const char* name;  // "" when the form is not recognised
  };
  const Form forms[] = {
      {"[?&]q=([^&]*)", "q"},       {"[?&]query=([^&]*)", "query"}, {"[?&]MT=([^&]*)", "MT"},
      {"[?&]a_1=([^&]*)", "a_1"},   {"[?&]=([^&]*)", ""},           {"[?&]q.=([^&]*)", ""},
      {"[?&]q=([^&]+)", ""},        {"[?&]q=", ""},                 {"[?]q=([^&]*)", ""},
      {"^[?&]q=([^&]*)", ""},       {"[?&]q=([^&]*)$", ""},         {"[?&]q*=([^&]*)", ""},
      {"[?&](q)=([^&]*)", ""},      {"[?&]q|x=([^&]*)", ""},        {"[?&]q=([^&]*)x", ""},
      {"[?&]q-r=([^&]*)", ""},      {"", ""},
  };
  for (const Form& f : forms) EXPECT_EQ(QueryParameterOfExpression(f.expression), f.name) << f.expression;

  const char* names[] = {"q", "query", "MT", "p", "a_1"};
  std::vector<std::string> referrers = {
      "", "?", "&", "?q", "?q=", "&q=", "q=x", "/?q=x", "/?q=x&", "/?q=&x", "/?Q=x", "/?qq=x", "/?xq=y&q=z",
      "/?q=a&q=b", "/?&q=a", "/?q==a", "/?q=a=b", "/??q=a", "/&&q=a", "/?query=a&q=b", "/?quer=a&query=",
      "/?q=a%26b&c", "/?q=\xff\xfe&x", "/?q=\n\r\t", "/q=a?b=c&q=d", "/?q", "/?q\n=x", "/? q=x",
      "/?MT=%C6%FC&IE=EUC-JP", "/?mt=x&MT=y", "/?a_1=&a_1=z", "/?a_1", "/?p=1?p=2", "/#?q=x", "/?q=x#&y",
  };
  // Bytes past ASCII, and every byte next to a parameter.
  std::string high = "/?q=";
  for (int b = 1; b < 256; b++) high += static_cast<char>(b);
  referrers.push_back(high);
  for (int b = 1; b < 256; b++)
    referrers.push_back(std::string("/") + static_cast<char>(b) + "q=" + static_cast<char>(b));
  // Random texts over an alphabet that makes parameters likely.
  std::mt19937 random(98);
  const char alphabet[] = "?&=qQpuery_MT1a\xff\x80 /%";
  for (int i = 0; i < 4000; i++) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; k++) text += alphabet[random() % (sizeof alphabet - 1)];
    referrers.push_back(text);
  }
  for (const char* name : names) {
    const std::string expression = std::string("[?&]") + name + "=([^&]*)";
    ASSERT_EQ(QueryParameterOfExpression(expression), name);
    regex_t compiled;
    ASSERT_EQ(regcomp(&compiled, expression.c_str(), REG_EXTENDED), 0);
    for (const std::string& referrer : referrers) {
      regmatch_t match[2];
      const bool expected = regexec(&compiled, referrer.c_str(), 2, match, 0) == 0;
      size_t start = 0;
      size_t end = 0;
      const bool found = FindQueryParameter(referrer.c_str(), name, &start, &end);
      ASSERT_EQ(found, expected) << name << " in " << referrer;
      if (!found) continue;
      EXPECT_EQ(start, static_cast<size_t>(match[1].rm_so)) << name << " in " << referrer;
      EXPECT_EQ(end, static_cast<size_t>(match[1].rm_eo)) << name << " in " << referrer;
    }
    regfree(&compiled);
  }
}

// Engines are tried in list order, wherever in the referrer their substrings occur: an
// engine whose substring occurs only after a later engine's still comes first, and one
// whose expression does not match leaves the referrer to the next.
TEST_F(DerivedWebFieldsTest, SearchEnginesAreTriedInListOrderWhereverTheirSubstringsOccur) {
  std::string problem = RaisedText(ts, [&] { UseSearchEngines(R"cfg(
    first = { name = "First" substring = "/zz" regexp = "[?&]k=([^&]*)" }
    second = { name = "Second" substring = "/find?" regexp = "[?&]q=([^&]*)" }
    third = { name = "Third" substring = "/find?" regexp = "[?&]w=([^&]*)" }
  )cfg"); }, "");
  ASSERT_EQ(problem, "");
  struct Case {
    const char* referrer;
    const char* engine;  // null: none
    const char* phrase;
  };
  const Case cases[] = {
      {"/find?q=a/zz&k=b", "First", "b"},   {"/find?q=a/zz", "Second", "a/zz"}, {"/find?w=c", "Third", "c"},
      {"/zz/find?q=d", "Second", "d"},      {"/fin?q=e", nullptr, nullptr},   {"/find?x=f", nullptr, nullptr},
      {"/zz?k=g&find?q=h", "First", "g"},   {"/ZZ?k=i", nullptr, nullptr},   {"/zz/k=j", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* engine = nullptr;
    const char* phrase = nullptr;
    const bool found = GetSearchEngineAndPhrase(ts, c.referrer, &engine, &phrase);
    EXPECT_EQ(found, c.engine != nullptr) << c.referrer;
    if (found && c.engine != nullptr) {
      EXPECT_STREQ(engine, c.engine) << c.referrer;
      EXPECT_STREQ(phrase, c.phrase) << c.referrer;
    }
  }
  // An engine substring of one character is matched too (another thread's globals: the
  // list is read once).
  ScratchDir other;
  DataDirectoryContext fresh{CopyShippedDataDirectory(other.path)};
  ConfigNode* engines = fresh.gs->root->GetSubnode(fresh.ts, "search_engines");
  engines->DeleteAllSubnodes(fresh.ts);
  ParseConfigText(fresh.ts, engines, R"cfg(search_engines = {
    tilde = { name = "Tilde" substring = "~" regexp = "[?&]t=([^&]*)" }
    second = { name = "Second" substring = "/find?" regexp = "[?&]q=([^&]*)" }
  })cfg", "test", CFG_MODE_FILE);
  const char* engine = nullptr;
  const char* phrase = nullptr;
  ASSERT_TRUE(GetSearchEngineAndPhrase(fresh.ts, "/find?q=x&t=y~", &engine, &phrase));
  EXPECT_STREQ(engine, "Tilde");
  ASSERT_TRUE(GetSearchEngineAndPhrase(fresh.ts, "/find?q=x", &engine, &phrase));
  EXPECT_STREQ(engine, "Second");
}

// The parsing debug lines name each derived text as stored, also a six-letter file type
// answered from the kept answers of its page.
TEST_F(DerivedWebFieldsTest, ParsingDebugLinesShowTheStoredTexts) {
  DebugCapture debug(ts, "p");
  LogEntry entry(ts, "");
  for (int i = 0; i < 3; i++) {
    entry.SetLine(ts, Line("10.0.0.1", "/a/b.abcdef", "-", "-").c_str());
    EXPECT_EQ(Value(entry, "file_type"), "ABCDEF");
  }
  debug.Stop();
  const std::string text = debug.Text();
  size_t lines = 0;
  for (size_t at = text.find("file_type: '"); at != std::string::npos; at = text.find("file_type: '", at + 1)) {
    const size_t end = text.find('\n', at);
    EXPECT_EQ(text.substr(at, end - at), "file_type: 'ABCDEF'");
    lines++;
  }
  EXPECT_EQ(lines, 3u) << text;
}

// With the parsing debug lines on, the hierarchy step takes the fields in the database
// fields' order, so the lines read in that order (the domain description, before the
// page in that order, is reported before the page's token is stored).
TEST_F(DerivedWebFieldsTest, ParsingDebugLinesFollowTheDatabaseFieldOrder) {
  DebugCapture debug(ts, "p");
  {
    LogEntry entry(ts, Line("www.example.de", "/a/b.gif", "-", "-").c_str());
    entry.NormalizeHierarchicalValues(ts);
  }
  debug.Stop();
  const std::string text = debug.Text();
  const size_t domain = text.find("domain_description: '");
  const size_t page = text.find("Setting log field page to");
  const size_t fileType = text.find("file_type: 'GIF'");
  ASSERT_NE(domain, std::string::npos) << text;
  ASSERT_NE(page, std::string::npos) << text;
  ASSERT_NE(fileType, std::string::npos) << text;
  EXPECT_LT(domain, page) << text;
  EXPECT_LT(page, fileType) << text;
}

// The page's derived fields read the page as the hierarchy step leaves it when they come
// after the page among the database fields, and as the line gave it when they come
// before it.
TEST_F(DerivedWebFieldsTest, PageFieldsReadThePageAsTheHierarchyStepLeavesIt) {
  UseWorms("d = { label = \"Default page\" substring = \"{default}\" }\n");
  const int64_t page = FieldNumber("page");
  const int64_t worm = FieldNumber("worm");
  const int64_t fileType = FieldNumber("file_type");
  auto normalized = [&](const char* path) {
    LogEntry entry(ts, Line("10.0.0.1", path, "-", "-").c_str());
    entry.NormalizeHierarchicalValues(ts);
    return std::string(entry.FieldText(page)) + "|" + entry.FieldText(worm) + "|" + entry.FieldText(fileType);
  };
  EXPECT_EQ(normalized("/docs/"), "/docs/{default}|Default page|(no file type)");
  EXPECT_EQ(normalized("/docs/a.GIF"), "/docs/a.GIF|(not a worm)|GIF");
  EXPECT_EQ(normalized("/"), "/{default}|Default page|(no file type)");

  // The page moved after its derived fields.
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields");
  ConfigNode* pageField = fields->GetSubnode(ts, "page");
  fields->RemoveSubnode(ts, pageField);
  fields->AddSubnode(ts, pageField);
  EXPECT_EQ(normalized("/docs/"), "/docs/{default}|(not a worm)|(no file type)");
  EXPECT_EQ(normalized("/docs/a.GIF"), "/docs/a.GIF|(not a worm)|GIF");
}

// The fields a caller derives itself are left unset by the hierarchy step. Which steps
// that leaves is kept with the step plan for the caller's list: every change of the list
// (another list, the same list changed in place, none) must be seen on the next line.
// The page's step, taken first while the parsing debug lines are off and in its place
// while they are on, mends the page as it should whichever way the lines before went.
TEST_F(DerivedWebFieldsTest, ThePageStepRunsWhetherOrNotTheParsingLinesAreOn) {
  const char* const pages[] = {"/docs/", "/docs/a.gif", "/", "/a/b/"};
  std::vector<std::string> expected;
  for (const char* page : pages) {
    LogEntry entry(ts, Line("10.0.0.1", page, "-", "curl/8.0").c_str());
    entry.NormalizeHierarchicalValues(ts);
    expected.push_back(Value(entry, "page") + " " + Value(entry, "file_type"));
  }
  EXPECT_EQ(expected[0], "/docs/{default} (no file type)") << "the page step mends a page ending with its divider";
  for (int round = 0; round < 4; round++) {
    for (size_t i = 0; i < std::size(pages); i++) {
      SCOPED_TRACE(std::string(pages[i]) + (round % 2 == 1 ? " with the parsing lines" : ""));
      std::unique_ptr<DebugCapture> lines;
      if (round % 2 == 1) lines = std::make_unique<DebugCapture>(ts, "p");
      LogEntry entry(ts, Line("10.0.0.1", pages[i], "-", "curl/8.0").c_str());
      entry.NormalizeHierarchicalValues(ts);
      EXPECT_EQ(Value(entry, "page") + " " + Value(entry, "file_type"), expected[i]);
    }
  }
}

TEST_F(DerivedWebFieldsTest, FieldsLeftToTheCallerFollowEveryChangeOfItsList) {
  const char* names[] = {"host", "page", "domain_description", "referrer_description", "search_engine",
                         "search_phrase", "worm", "file_type"};
  std::vector<int64_t> numbers;
  size_t size = 0;
  for (const char* name : names) {
    numbers.push_back(FieldNumber(name));
    ASSERT_GE(numbers.back(), 0) << name;
    size = std::max(size, static_cast<size_t>(numbers.back()) + 1);
  }
  const std::string line =
      Line("10.0.0.1", "/docs/a.gif", "https://www.google.com/search?q=x", "Mozilla/5.0 (X11; Linux x86_64)");
  // The fields left unset for a list (null: none given).
  auto left = [&](const std::vector<uint8_t>* list) {
    LogEntry entry(ts, line.c_str());
    entry.NormalizeHierarchicalValues(ts, list);
    std::vector<uint8_t> unset;
    for (int64_t n : numbers) unset.push_back(entry.IsFieldSet(n) ? 0 : 1);
    return unset;
  };
  const std::vector<uint8_t> none(numbers.size(), 0);
  EXPECT_EQ(left(nullptr), none);
  // Every field marked: the ones the step may leave are left; the host and the page,
  // which other steps read, never are.
  std::vector<uint8_t> all(size, 1);
  const std::vector<uint8_t> deferrable = left(&all);
  EXPECT_EQ(deferrable[0], 0);
  EXPECT_EQ(deferrable[1], 0);
  EXPECT_EQ(deferrable[2] + deferrable[3] + deferrable[4] + deferrable[5], 4);
  // Each field alone (the search engine with its phrase: one rule sets both), in the
  // same list changed in place and in a fresh copy; then none again, the list emptied,
  // cut short, and given back whole.
  const std::vector<std::vector<size_t>> marks = {{0}, {1}, {2}, {3}, {4, 5}, {6}, {7}, {2, 6}, {3, 4, 5, 7}};
  std::vector<uint8_t> list(size, 0);
  for (const std::vector<size_t>& mark : marks) {
    std::fill(list.begin(), list.end(), 0);
    std::vector<uint8_t> expected(numbers.size(), 0);
    for (size_t i : mark) {
      list[static_cast<size_t>(numbers[i])] = 1;
      expected[i] = deferrable[i];
    }
    EXPECT_EQ(left(&list), expected) << names[mark[0]];
    const std::vector<uint8_t> copy = list;
    EXPECT_EQ(left(&copy), expected) << names[mark[0]];
    EXPECT_EQ(left(nullptr), none) << names[mark[0]];
  }
  std::vector<uint8_t> empty;
  EXPECT_EQ(left(&empty), none);
  std::vector<uint8_t> shorter(static_cast<size_t>(numbers[2]), 1);
  std::vector<uint8_t> expected(numbers.size(), 0);
  for (size_t i = 0; i < numbers.size(); i++) expected[i] = numbers[i] < numbers[2] ? deferrable[i] : 0;
  EXPECT_EQ(left(&shorter), expected);
  EXPECT_EQ(left(&all), deferrable);
}

// A field left to the caller, derived by the caller one at a time, gets the text the
// whole step gives it, and the answer whether it follows from its source alone; a field
// no step has answers false and is left as it was. The same after the database fields
// are put in another order (the step plan made anew).
TEST_F(DerivedWebFieldsTest, AFieldDerivedAloneGetsTheTextOfTheWholeStep) {
  UseWorms("d = { label = \"Default page\" substring = \"{default}\" }\n");
  const char* names[] = {"domain_description", "referrer_description", "search_engine", "search_phrase",
                         "worm", "file_type"};
  const std::string line =
      Line("www.example.de", "/docs/", "https://www.google.com/search?q=x", "Mozilla/5.0 (X11; Linux x86_64)");
  for (int order = 0; order < 2; order++) {
    SCOPED_TRACE(order == 0 ? "database field order" : "page moved last");
    std::vector<uint8_t> all;
    std::vector<std::string> whole;
    for (const char* name : names) {
      const int64_t n = FieldNumber(name);
      ASSERT_GE(n, 0) << name;
      if (all.size() <= static_cast<size_t>(n)) all.resize(static_cast<size_t>(n) + 1, 0);
      all[static_cast<size_t>(n)] = 1;
      LogEntry entry(ts, line.c_str());
      entry.NormalizeHierarchicalValues(ts);
      whole.push_back(Value(entry, name));
    }
    for (size_t i = 0; i < std::size(names); i++) {
      LogEntry entry(ts, line.c_str());
      entry.NormalizeHierarchicalValues(ts, &all);
      const int64_t n = FieldNumber(names[i]);
      // With the page after them, the page's fields are not left: its step may change it.
      const bool left = !entry.IsFieldSet(n);
      const bool pageField = strcmp(names[i], "worm") == 0 || strcmp(names[i], "file_type") == 0;
      EXPECT_EQ(left, order == 0 || !pageField) << names[i];
      EXPECT_EQ(entry.NormalizeDerivedField(ts, n), left) << names[i];
      EXPECT_TRUE(entry.IsFieldSet(n)) << names[i];
      EXPECT_EQ(Value(entry, names[i]), whole[i]) << names[i];
    }
    LogEntry entry(ts, line.c_str());
    entry.NormalizeHierarchicalValues(ts, &all);
    const int64_t size = FieldNumber("size");
    ASSERT_GE(size, 0);
    const std::string sizeText = Value(entry, "size");
    for (int64_t n : {int64_t{-1}, size, static_cast<int64_t>(all.size()) + 1000})
      EXPECT_FALSE(entry.NormalizeDerivedField(ts, n)) << n;
    EXPECT_EQ(Value(entry, "size"), sizeText);
    ConfigNode* fields = profile->GetSubnode(ts, "database.fields");
    ConfigNode* pageField = fields->GetSubnode(ts, "page");
    fields->RemoveSubnode(ts, pageField);
    fields->AddSubnode(ts, pageField);
  }
}

class GeoIPFieldsTest : public DerivedWebFieldsTest {
 protected:
  void UseGeoIP(bool on) {
    config_set_string(ts, profile, "log.processing.look_up_location_with_geoip", on ? "true" : "false");
  }
  std::string Location(const char* host) {
    LogEntry entry(ts, Line(host, "/", "-", "-").c_str());
    return Value(entry, "country") + "|" + Value(entry, "region") + "|" + Value(entry, "city") + "|" +
           Value(entry, "location") + "|" + Value(entry, "organization") + "|" + Value(entry, "isp") + "|" +
           Value(entry, "domain");
  }
};

TEST_F(GeoIPFieldsTest, WithoutDatabasesOrWhenOffTheFallbackTextsStand) {
  const std::string fallback =
      "(unknown country)|(unknown region)|(unknown city)|(unknown country)/(unknown city)|(unknown organization)|"
      "(unknown ISP)|(unknown domain)";
  UseGeoIP(true);
  EXPECT_EQ(Location("8.8.8.8"), fallback);
  // Every address and name of the lines of one entry gets them.
  LogEntry entry(ts, "");
  for (const char* host : {"8.8.8.8", "www.example.com", "83.149.9.216", "8.8.8.8", "-"}) {
    entry.SetLine(ts, Line(host, "/", "-", "-").c_str());
    EXPECT_EQ(Value(entry, "location"), "(unknown country)/(unknown city)") << host;
    EXPECT_EQ(Value(entry, "city"), "(unknown city)") << host;
  }
  std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", (scratch.path / "VedIvuzidarInfo") / "GeoIP.dat");
  UseGeoIP(false);
  // Switched off, the database is not opened (a new thread state would see it).
  ts->derivedFieldState.reset();
  EXPECT_EQ(Location("8.8.8.8"), fallback);
}

TEST_F(GeoIPFieldsTest, TheCountryDatabaseGivesCountriesOfPublicAddresses) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/GeoIP/GeoIP.dat")) << "install geoip-database";
  std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", (scratch.path / "VedIvuzidarInfo") / "GeoIP.dat");
  UseGeoIP(true);
  // Addresses of the shared sample logs.
  EXPECT_EQ(Location("83.149.9.216"),
            "Russian Federation|(unknown region)|(unknown city)|Russian Federation/(unknown city)|"
            "(unknown organization)|(unknown ISP)|(unknown domain)");
  EXPECT_EQ(Location("8.8.8.8").substr(0, 14), "United States|");
  // Repeated and alternating addresses each keep their own answers.
  for (const char* host : {"8.8.8.8", "8.8.8.8", "83.149.9.216", "8.8.8.8", "83.149.9.216", "83.149.9.216"})
    EXPECT_EQ(Location(host).substr(0, 6), host[0] == '8' && host[1] == '.' ? "United" : "Russia") << host;
  // Private addresses are in no database; names are no addresses.
  EXPECT_EQ(Location("192.168.0.7").substr(0, 18), "(unknown country)|");
  EXPECT_EQ(Location("www.example.com"),
            "(not an IP address)|(not an IP address)|(not an IP address)|"
            "(not an IP address)/(not an IP address)/(not an IP address)|(unknown organization)|(unknown ISP)|"
            "(unknown domain)");
  // A database file that does not open is an error naming it.
  std::filesystem::path broken = (scratch.path / "VedIvuzidarInfo") / "GeoIPOrg.dat";
  { std::ofstream(broken) << "not a database"; }
  // The thread marked the organisation database missing; a new thread state looks again.
  ts->derivedFieldState.reset();
  LogEntry entry(ts, Line("8.8.8.8", "/", "-", "-").c_str());
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.GetFieldValue(ts, FieldNumber("organization")); }),
            "$lang_messages.ERROR_OPEN_GEOIP");
}

// A thread serves one profile after another, as the web server's do: each profile gets
// the locations its own option asks for, whatever the thread looked up before it.
TEST_F(GeoIPFieldsTest, EachProfileOnAThreadGetsWhatItsOwnOptionSays) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/GeoIP/GeoIP.dat")) << "install geoip-database";
  std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", (scratch.path / "VedIvuzidarInfo") / "GeoIP.dat");
  UseGeoIP(true);
  ConfigNode* without = profile->Clone(ts);
  without->parentNode = nullptr;
  without->SetName(ts, "without_geoip");
  config_set_string(ts, without, "log.processing.look_up_location_with_geoip", "false");
  auto select = [&](ConfigNode* chosen) {
    gs->currentProfile = chosen;
    RefreshConfigCaches(ts);
  };
  const std::string located =
      "Russian Federation|(unknown region)|(unknown city)|Russian Federation/(unknown city)|"
      "(unknown organization)|(unknown ISP)|(unknown domain)";
  const std::string unlocated =
      "(unknown country)|(unknown region)|(unknown city)|(unknown country)/(unknown city)|(unknown organization)|"
      "(unknown ISP)|(unknown domain)";
  for (int round = 0; round < 2; round++) {
    select(profile);
    EXPECT_EQ(Location("83.149.9.216"), located) << round;
    select(without);
    EXPECT_EQ(Location("83.149.9.216"), unlocated) << round;
    EXPECT_EQ(Location("8.8.8.8"), unlocated) << round;
  }
  // The option turned off and on again within one profile is heard at once.
  select(profile);
  UseGeoIP(false);
  EXPECT_EQ(Location("83.149.9.216"), unlocated);
  UseGeoIP(true);
  EXPECT_EQ(Location("83.149.9.216"), located);
  select(profile);
  delete_ConfigNode(ts, without);
}

TEST_F(DerivedWebFieldsTest, RegionNamesComeFromTheLibrary) {
  EXPECT_EQ(LookUpRegionName(ts, "US", "06"), "California");
  EXPECT_EQ(LookUpRegionName(ts, "CA", "01"), "Alberta");
  EXPECT_EQ(LookUpRegionName(ts, "US", "CA"), "California");
  EXPECT_EQ(LookUpRegionName(ts, "DE", "02"), "Bayern");
  EXPECT_EQ(LookUpRegionName(ts, "US", "ZZ"), "");
}

}  // namespace
