// Defining log fields from format information: column claims, the one host and one page
// field, names made safe, and the database fields made while a profile is created; and
// the numerical database fields chosen at profile creation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "log/log_field_setup.h"
#include "log/log_fields_info.h"
#include "log/numerical_database_fields.h"
#include "log_test_support.h"

namespace {

class LogFieldSetupTest : public LogProfileTest {
 protected:
  ConfigNode* Fields() { return profile->GetSubnode(ts, "log.fields"); }
  ConfigNode* DatabaseFields() { return profile->GetSubnode(ts, "database.fields", false, false, true); }
  std::string Key(const std::string& path) {
    ConfigNode* node = Fields()->GetSubnode(ts, path.c_str(), false, false);
    return node != nullptr ? node->GetStringValue(ts) : "<missing>";
  }
  // Each database field as "suppress_top/suppress_bottom", with "+" when leaves are
  // always included and the display format type after a space; in field order.
  std::vector<std::string> DatabaseFieldSummary() {
    std::vector<std::string> summary;
    ConfigNode* fields = DatabaseFields();
    for (int64_t i = 0; i < fields->NumNodes(ts); i++) {
      ConfigNode* field = fields->SubnodeAt(i);
      std::string text = std::string(field->GetName()) + " " + config_get_string(ts, field, "suppress_top") + "/" +
                         config_get_string(ts, field, "suppress_bottom");
      if (config_get_bool(ts, field, "always_include_leaves")) text += "+";
      ConfigNode* display = field->GetSubnode(ts, "display_format_type", false, false);
      if (display != nullptr) text += std::string(" ") + display->GetStringValue(ts);
      summary.push_back(text);
    }
    return summary;
  }
  void Add(const char* name, const char* type, int64_t index, int64_t subindex = 0, const char* dividers = "") {
    AddLogField(ts, name, (std::string("label of ") + name).c_str(), type, index, subindex, dividers, true, false,
                false);
  }
  // Leaves create-database-fields mode and its flags as a fresh context has them.
  ~LogFieldSetupTest() override {
    ts->profileCreationMode = false;
    ts->dateDatabaseFieldsCreated = ts->hostDatabaseFieldsCreated = ts->pageDatabaseFieldsCreated = false;
  }
};

TEST_F(LogFieldSetupTest, ColumnsHoldOneFieldAndHostAndPageAreUnique) {
  UseProfile(Field("host", "host", 1) + Field("page", "page", 5, 2, "        hierarchy_dividers = \"/\"\n"));
  // A name with dots and percent signs; its column is the host's, which gives it up.
  Add("a.b%", "flat", 1, 0);
  EXPECT_EQ(Key("a_b_.index"), "1");
  EXPECT_EQ(Key("host.index"), "0");
  EXPECT_EQ(Key("host.subindex"), "0");
  EXPECT_EQ(Key("host.type"), "host");
  EXPECT_EQ(Key("a_b_.label"), "label of a.b%");
  EXPECT_EQ(Key("a_b_.left_to_right"), "true");
  EXPECT_EQ(Key("a_b_.leading_divider"), "false");

  // A second host or page under another name is stored as a flat field; the field of
  // that type redefined under its own name keeps its type.
  Add("visitor", "host", 2);
  EXPECT_EQ(Key("visitor.type"), "flat");
  Add("host", "host", 3, 0, ".");
  EXPECT_EQ(Key("host.type"), "host");
  EXPECT_EQ(Key("host.index"), "3");
  EXPECT_EQ(Key("host.hierarchy_dividers"), ".");
  Add("uri", "page", 6);
  EXPECT_EQ(Key("uri.type"), "flat");
  EXPECT_EQ(Key("page.index"), "5");

  // A referrer is a URL field.
  Add("ref", "referrer", 7);
  EXPECT_EQ(Key("ref.type"), "url");
  Add("other", "URL", 8);
  EXPECT_EQ(Key("other.type"), "url");
  // The same column again, as a whole, and at index 0 (a field not taken from a column).
  Add("late", "flat", 7);
  EXPECT_EQ(Key("ref.index"), "0");
  EXPECT_EQ(Key("late.index"), "7");

  // Nothing of the database is touched outside profile creation.
  EXPECT_EQ(profile->GetSubnode(ts, "database.fields", false, false), nullptr);
  // The descriptions read the new fields.
  LogFieldsInfo* info = get_log_fields_info(ts);
  EXPECT_EQ(info->host, FindLogFieldIndex(ts, "host"));
  EXPECT_EQ(info->url, FindLogFieldIndex(ts, "other"));
}

TEST_F(LogFieldSetupTest, RawNamesAreMadeSafeAndLabelled) {
  UseProfile("");
  ConfigNode* labels = new_ConfigNode_child(ts, gs->root, "lang_stats", true, true);
  ParseConfigText(ts, labels, "lang_stats = {\n  field_labels = {\n    cs_uri_stem = \"Page\"\n  }\n}\n", "labels",
                  CFG_MODE_FILE);
  AddLogFieldFromRawName(ts, "cs-uri-stem", "page", 5, 0, "/?", true, false, false);
  AddLogFieldFromRawName(ts, "X-Forwarded For", "flat", 6, 0, "", false, false, false);
  AddLogFieldFromRawName(ts, "--", "flat", 7, 0, "", false, false, false);
  EXPECT_EQ(Key("cs_uri_stem.label"), "$lang_stats.field_labels.cs_uri_stem");
  EXPECT_EQ(Key("x_forwarded_for.label"), "x forwarded for");
  EXPECT_EQ(Key("empty_field.index"), "7");
  gs->root->DeleteNode(ts, labels);
}

TEST_F(LogFieldSetupTest, ProfileCreationMakesTheDatabaseFieldsOfEachField) {
  UseProfile("", {}, "",
             "  auto_setup = {\n    omit_database_fields = \"skipme,cs_other\"\n  }\n"
             "  database = {\n    numerical_fields = {\n      bytes = {\n        type = \"int\"\n      }\n    }\n  }\n");
  ts->profileCreationMode = true;
  Add("date", "date", 1);
  Add("time", "time", 2);
  Add("c_ip", "host", 3, 0, ".");
  Add("s_ip", "host", 4, 0, ".");
  Add("agent", "agent", 5);
  Add("referrer", "referrer", 6, 0, "/");
  Add("cs_uri_stem", "page", 7, 0, "/?");
  Add("skipme", "flat", 8);
  Add("skip", "flat", 9);
  Add("bytes", "size", 10);
  Add("odd", "Url", 11);
  EXPECT_EQ(DatabaseFieldSummary(), (std::vector<std::string>{
                                        "date_time 0/3 date_time", "day_of_week 0/2 day_of_week",
                                        "hour_of_day 0/2 hour_of_day", "c_ip 99/99+", "domain_description 0/2",
                                        "location 0/3", "organization 0/2", "domain 0/2", "isp 0/2", "s_ip 0/2",
                                        "web_browser 0/2", "operating_system 0/2", "spider 0/2", "referrer 1/3",
                                        "search_engine 0/2", "search_phrase 0/2", "referrer_description 0/2",
                                        "cs_uri_stem 0/9 page", "file_type 0/2", "screen_dimensions 0/2",
                                        "screen_depth 0/2", "worm 0/2", "skip 0/2", "odd 0/2"}));
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "c_ip.label"), "label of c_ip");
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "c_ip.log_field"), "c_ip");
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "c_ip.type"), "string");
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "location.label"), "$lang_stats.field_labels.location");

  // The host field defined again in the same context is an ordinary field now.
  Add("c_ip", "host", 3, 0, ".");
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "c_ip.suppress_top"), "0");
  EXPECT_STREQ(config_get_string(ts, DatabaseFields(), "c_ip.suppress_bottom"), "2");
  EXPECT_FALSE(config_get_bool(ts, DatabaseFields(), "c_ip.always_include_leaves"));
}

TEST_F(LogFieldSetupTest, ManualDerivedFieldsAndFirewallsChangeWhatIsMade) {
  UseProfile("", {{"server_type", "firewall"}}, "",
             "  create_profile_wizard_options = {\n    manual_derived_fields = \"true\"\n  }\n");
  ts->profileCreationMode = true;
  Add("src", "host", 1, 0, ".");
  Add("agent", "agent", 2);
  Add("target", "Url", 3);
  Add("url", "page", 4, 0, "/");
  EXPECT_EQ(DatabaseFieldSummary(), (std::vector<std::string>{"src 99/99+", "target 1/2", "url 0/2"}));
  // The host and page groups count as made: a later field of the type is ordinary.
  EXPECT_TRUE(ts->hostDatabaseFieldsCreated);
  EXPECT_TRUE(ts->pageDatabaseFieldsCreated);
}

// ---------------------------------------------------------------------------
// Numerical database fields

class NumericalFieldsTest : public LogFieldSetupTest {
 protected:
  ConfigNode* options = nullptr;
  NumericalFieldsTest() {
    ConfigNode* lang = new_ConfigNode_child(ts, gs->root, "lang_stats", true, true);
    ParseConfigText(ts, lang, "lang_stats = {\n  field_labels = {\n    bytes = \"Bytes\"\n  }\n}\n", "labels",
                    CFG_MODE_FILE);
  }
  void Options(const std::string& text) {
    options = new_ConfigNode_child(ts, gs->volatileRoot, "options", true, true);
    ParseConfigText(ts, options, ("options = {\n" + text + "}\n").c_str(), "options", CFG_MODE_FILE);
  }
  std::string Database(const std::string& path) {
    ConfigNode* node = DatabaseFields()->GetSubnode(ts, path.c_str(), false, false);
    return node != nullptr ? node->GetStringValue(ts) : "<missing>";
  }
};

const char kNumericalDefinitions[] = R"(  database = {
    numerical_fields = {
      hits = {
        requires_log_field = "false"
        default = "1"
        sessions_event_field = "false"
      }
      bytes = {
        log_field = "size"
        requires_log_field = "true"
        aggregation_method = "sum"
      }
      time_per_hit = {
        label = "Time per hit"
        aggregation_method = "average"
        average_denominator_field = "hits_counted"
        log_field = "time_taken"
      }
      hits_counted = {
        requires_log_field = "false"
      }
      largest = {
        log_field = "size"
        aggregation_method = "max"
      }
      visitors = {
        type = "unique"
        log_field = "host"
      }
      sessions = {
        type = "unique"
      }
      not_chosen = {
        requires_log_field = "false"
      }
      missing = {
        requires_log_field = "true"
      }
    }
    fields = {
      host = {
        log_field = "host"
        type = "string"
      }
    }
  }
)";

TEST_F(NumericalFieldsTest, ChosenFieldsWithTheirDataBecomeDatabaseFields) {
  UseProfile(Field("host", "host", 1) + Field("size", "size", 2) + Field("time_taken", "flat", 3), {}, "",
             kNumericalDefinitions);
  Options(R"(  numerical_fields = {
    hits = "true"
    bytes = "t"
    time_per_hit = "true"
    largest = "true"
    visitors = "true"
    sessions = "true"
    not_chosen = "false"
    missing = "true"
  }
  track_host = "individually"
)");
  SetUpNumericalDatabaseFields(ts, options);
  // Not chosen, or needing a log field that is not there: no database field.
  EXPECT_EQ(Database("not_chosen"), "<missing>");
  EXPECT_EQ(Database("missing"), "<missing>");
  EXPECT_EQ(Database("sessions"), "<missing>");
  EXPECT_EQ(Key("not_chosen"), "<missing>");
  // A field that needs no log field gets a flat one of its own.
  EXPECT_EQ(Key("hits.type"), "flat");
  EXPECT_EQ(Key("hits.index"), "0");
  EXPECT_EQ(Database("hits.log_field"), "hits");
  EXPECT_EQ(Database("hits.label"), "hits");
  EXPECT_EQ(Database("hits.default"), "<missing>");
  EXPECT_EQ(Database("hits.requires_log_field"), "<missing>");
  // sessions_event_field marks the log field whatever its own value.
  EXPECT_EQ(Key("hits.sessions_event_field"), "true");
  // Defaults reach the definition and the database field.
  EXPECT_EQ(Database("bytes.type"), "int");
  EXPECT_EQ(Database("bytes.display_format_type"), "integer");
  EXPECT_STREQ(config_get_string(ts, profile, "database.numerical_fields.bytes.type"), "int");
  EXPECT_EQ(Database("bytes.log_field"), "size");
  EXPECT_EQ(Database("bytes.label"), "$lang_stats.field_labels.bytes");
  EXPECT_EQ(Database("bytes.aggregation_method"), "sum");
  // The denominator of a chosen average comes along unchosen; an own label gets no tag.
  EXPECT_EQ(Database("time_per_hit.label"), "Time per hit");
  EXPECT_EQ(Database("time_per_hit.log_field"), "time_taken");
  EXPECT_EQ(Database("hits_counted.log_field"), "hits_counted");
  EXPECT_EQ(Database("largest.label"), "largest $lang_stats.field_labels.max_tag");
  // A unique field counts the values of its log field.
  EXPECT_EQ(Database("visitors.type"), "unique");
  EXPECT_EQ(Database("visitors.log_field"), "host");
  // The hosts are kept one by one.
  EXPECT_EQ(Database("host.suppress_top"), "99");
  EXPECT_EQ(Database("host.suppress_bottom"), "99");
  EXPECT_EQ(Database("host.always_include_leaves"), "true");
}

TEST_F(NumericalFieldsTest, WithoutDefinitionsOnlyTheHostIsTunedAndOnlyWhenThereIsOne) {
  UseProfile(Field("size", "size", 1), {}, "", "  database = {\n    fields = {\n    }\n  }\n");
  Options("  track_host = \"individually\"\n");
  SetUpNumericalDatabaseFields(ts, options);
  EXPECT_EQ(DatabaseFields()->NumNodes(ts), 0);

  // An average without its denominator is a lookup error.
  UseProfile(Field("size", "size", 1), {}, "",
             "  database = {\n    numerical_fields = {\n      mean = {\n        aggregation_method = \"average\"\n"
             "      }\n    }\n  }\n");
  gs->volatileRoot->DeleteNode(ts, options);
  Options("  numerical_fields = {\n    mean = \"true\"\n  }\n");
  EXPECT_NE(RaisedMessage(ts, [&] { SetUpNumericalDatabaseFields(ts, options); }).find("average_denominator_field"),
            std::string::npos);
}

}  // namespace
