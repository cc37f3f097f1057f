// The parsed settings of the database fields, the special fields and the per-thread
// type arrays.
#include <gtest/gtest.h>

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/utilities.h"
#include "database/database_field_info.h"
#include "log/log_fields_info.h"
#include "profile_database_support.h"

namespace {

// The combined profile with extra database fields (configuration text of the fields).
std::string WithFields(const std::string& fields) {
  // The text goes in verbatim between the braces of the fields group, so callers pass whole
  // entries with balanced braces, each ending in a newline.
  return "combined = {\n  database = {\n    fields = {\n" + fields + "    }\n  }\n}\n";
}

// Each test calls Use before anything else: ts stays null until then. The fixture owns the profile
// through p, while ts is only borrowed from it and is replaced together with it.
struct FieldInfoTest : ::testing::Test {
  std::unique_ptr<CombinedProfile> p;
  ThreadStruct* ts = nullptr;

  void Use(const std::string& fields) {
    // make_unique builds the new profile before the assignment destroys the old one. A test that
    // needs the old profile gone first has to reset p itself.
    p = std::make_unique<CombinedProfile>("combined", WithFields(fields));
    ts = p->ts;
  }
  // Looks the number up by name on every call, so a test sees renumbered fields after a change.
  // The check is EXPECT because a fatal ASSERT does not compile in a function that returns a
  // value; the name in the message tells which lookup failed.
  DatabaseFieldInfo* Field(const char* name) {
    int64_t n = get_database_field_num(ts, name);
    EXPECT_GE(n, 0) << name;
    return get_database_fields_info(ts)->GetFieldInfo(ts, n);
  }
};

// An empty entry is enough to make a field. Its log field falls back to its own name, and with no
// aggregation it counts as a string field that is indexed and kept in the main table.
TEST_F(FieldInfoTest, AFieldWithoutKeysHasTheDefaults) {
  Use("      bare = {\n      }\n");
  DatabaseFieldInfo* f = Field("bare");
  EXPECT_STREQ(f->GetName(ts).text, "bare");
  EXPECT_EQ(f->GetType(ts), DATABASE_FIELD_TYPE_STRING);
  EXPECT_EQ(f->GetAggregationOperator(ts), AGGREGATION_NONE);
  EXPECT_TRUE(f->IsNormalized(ts));
  EXPECT_STREQ(f->GetLogField(ts).text, "bare");
  EXPECT_EQ(f->GetSuppressTop(ts), 0);
  EXPECT_EQ(f->GetSuppressBottom(ts), 2);
  EXPECT_EQ(f->GetSQLFieldLength(ts), 200);
  EXPECT_EQ(f->GetSingleValueIntegerBits(ts), 32);
  EXPECT_STREQ(f->GetSingleValueSQLType(ts).text, "int32");
  EXPECT_EQ(f->GetAggregatedValueIntegerBits(ts), 32);
  EXPECT_STREQ(f->GetAggregatedValueSQLType(ts).text, "int32");
  EXPECT_TRUE(f->IsIndexed(ts));
  EXPECT_FALSE(f->IsCaseSensitive(ts));
  EXPECT_FALSE(f->GetAlwaysIncludeBottomLevelItems(ts));
  EXPECT_STREQ(f->GetColor(ts).text, "000000");
  EXPECT_EQ(f->GetItemnumsHashFunction(ts), 0);
  EXPECT_TRUE(f->IsMainTableField(ts));
  EXPECT_STREQ(f->GetSourceFieldName(ts).text, "");
  // A field that is not computed from another is its own source: the source name is empty, yet the
  // source number is the field's own and not -1.
  EXPECT_EQ(f->GetSourceDatabaseFieldNum(ts), get_database_field_num(ts, "bare"));
  // The type was written into the configuration.
  EXPECT_STREQ(config_get_string(ts, p->profile, "database.fields.bare.type"), "string");
  // On an ODBC back end the length is 255 (seen when the field is read again).
  p->Set("database.options.server.type", "odbc_mssql");
  // The label has no bearing on the length. Writing below the field is what makes it be read
  // again, since the server type lies outside database.fields; without this line the check could
  // still see the 200 read before.
  p->Set("database.fields.bare.label", "Bare");
  EXPECT_EQ(f->GetSQLFieldLength(ts), 255);
}

// Each entry isolates one rule. "INT" shows that type names ignore case, "average" is stored as a
// sum, and an unknown method such as "median" means no aggregation instead of an error. In
// smallest_int the aggregation_operator "minimum" wins over the aggregation_method "max". A
// maximum or minimum whose source is date_time gets the date/time operators.
TEST_F(FieldInfoTest, TypesAggregationsAndWidths) {
  Use(R"(      capital = {
        type = "INT"
      }
      floaty = {
        type = "float"
      }
      avg = {
        type = "float"
        aggregation_method = "average"
      }
      biggest = {
        aggregation_method = "maximum"
      }
      smallest_int = {
        type = "int"
        aggregation_operator = "minimum"
        aggregation_method = "max"
      }
      latest = {
        type = "int"
        aggregation_method = "max"
        source_database_field = "date_time"
      }
      earliest = {
        type = "int"
        aggregation_method = "min"
        source_database_field = "date_time"
      }
      counted = {
        aggregation_method = "count"
      }
      other = {
        aggregation_method = "median"
      }
      sixteen = {
        type = "int"
        integer_bits = "16"
      }
      mixed = {
        type = "int"
        integer_bits = "16"
        aggregated_value_integer_bits = "64"
      }
      entries = {
        type = "int"
        entries_field = "true"
      }
      unindexed = {
        index = "false"
        suppress_top = "1"
        suppress_bottom = "5"
        sql_field_length = "80"
        color = "ff0000"
        itemnums_hash_function = "rand_sum_shift"
        always_include_bottom_level_items = "true"
      }
      visitors = {
        type = "unique"
        log_field = "host"
      }
      computed = {
        type = "int"
        derivation_method = "database_filter"
      }
)");
  // The type column holds raw codes: 1 for string (also when no type is given), 2 for int, 3 for
  // float and 5 for unique. The last two columns are widths in bits. A sum or count widens to 64
  // by default, while a minimum or maximum stays at 32. Setting integer_bits to 16 narrows both
  // widths, as in sixteen, unless aggregated_value_integer_bits sets the second one, as in mixed,
  // which gives 16 and 64.
  struct Case {
    const char* name;
    int32_t type;
    int32_t aggregation;
    int32_t single;
    int32_t aggregated;
  } cases[] = {
      {"capital", 2, AGGREGATION_INT_SUM, 32, 64},
      {"floaty", 3, AGGREGATION_FLOAT_SUM, 32, 64},
      {"avg", 3, AGGREGATION_FLOAT_SUM, 32, 64},
      {"biggest", 1, AGGREGATION_FLOAT_MAXIMUM, 32, 32},
      {"smallest_int", 2, AGGREGATION_INT_MINIMUM, 32, 32},
      {"latest", 2, AGGREGATION_DATE_TIME_MAXIMUM, 32, 32},
      {"earliest", 2, AGGREGATION_DATE_TIME_MINIMUM, 32, 32},
      {"counted", 1, AGGREGATION_COUNT, 32, 64},
      {"other", 1, AGGREGATION_NONE, 32, 32},
      {"sixteen", 2, AGGREGATION_INT_SUM, 16, 16},
      {"mixed", 2, AGGREGATION_INT_SUM, 16, 64},
      {"entries", 2, AGGREGATION_INT_SUM, 8, 64},
      {"visitors", 5, AGGREGATION_UNIQUE, 32, 32},
      {"hour_of_day", 1, AGGREGATION_NONE, 32, 32},
      {"worm", 1, AGGREGATION_NONE, 8, 8},
      {"file_type", 1, AGGREGATION_NONE, 16, 16},
  };
  // The names hour_of_day, worm and file_type are not in the text above; they come with the
  // combined profile and show that its own fields follow the same table.
  for (const Case& k : cases) {
    DatabaseFieldInfo* f = Field(k.name);
    EXPECT_EQ(f->GetType(ts), k.type) << k.name;
    EXPECT_EQ(f->GetAggregationOperator(ts), k.aggregation) << k.name;
    EXPECT_EQ(f->GetSingleValueIntegerBits(ts), k.single) << k.name;
    EXPECT_EQ(f->GetAggregatedValueIntegerBits(ts), k.aggregated) << k.name;
    // Among these fields the index depends on aggregation alone, since none of them sets the index
    // key; the unindexed field below covers that key.
    EXPECT_EQ(f->IsIndexed(ts), k.aggregation == AGGREGATION_NONE) << k.name;
  }
  // The SQL type name follows the width of the value asked for, so mixed gives int64 for its
  // aggregated value although its single value has 16 bits.
  EXPECT_STREQ(Field("mixed")->GetAggregatedValueSQLType(ts).text, "int64");
  EXPECT_STREQ(Field("sixteen")->GetSingleValueSQLType(ts).text, "int16");
  EXPECT_STREQ(Field("entries")->GetSingleValueSQLType(ts).text, "int8");

  // Each setting here differs from its default, for example 5 against 2 for suppress_bottom and 80
  // against 200 for the length, so a key that was ignored would show.
  DatabaseFieldInfo* unindexed = Field("unindexed");
  EXPECT_FALSE(unindexed->IsIndexed(ts));
  EXPECT_EQ(unindexed->GetSuppressTop(ts), 1);
  EXPECT_EQ(unindexed->GetSuppressBottom(ts), 5);
  EXPECT_EQ(unindexed->GetSQLFieldLength(ts), 80);
  EXPECT_STREQ(unindexed->GetColor(ts).text, "ff0000");
  EXPECT_EQ(unindexed->GetItemnumsHashFunction(ts), 4);
  EXPECT_TRUE(unindexed->GetAlwaysIncludeBottomLevelItems(ts));

  // A unique count of the hosts is computed from the host field.
  DatabaseFieldInfo* visitors = Field("visitors");
  EXPECT_FALSE(visitors->IsMainTableField(ts));
  EXPECT_STREQ(visitors->GetSourceFieldName(ts).text, "host");
  // For a unique field, log_field names the field to count. The source number is therefore that of
  // host, unlike a plain field, which is its own source.
  EXPECT_EQ(visitors->GetSourceDatabaseFieldNum(ts), get_database_field_num(ts, "host"));
  EXPECT_TRUE(visitors->IsNormalized(ts));
  EXPECT_FALSE(Field("latest")->IsMainTableField(ts));
  // A field the database filters compute has no log field and no role.
  EXPECT_EQ(Field("computed")->GetLogFieldNum(ts), -1);
  EXPECT_EQ(Field("page")->GetLogFieldNum(ts), FindLogFieldIndex(ts, "page"));
  // The host's field is case-insensitive; a case-sensitive log field makes its field so.
  EXPECT_FALSE(Field("host")->IsCaseSensitive(ts));
  // This setting belongs to the log field, outside database.fields, so the label written next is
  // needed to have the database field read again.
  p->Set("log.fields.page.case_sensitive", "true");
  p->Set("database.fields.page.label", "Page");
  EXPECT_TRUE(Field("page")->IsCaseSensitive(ts));
}

// Use accepts the bad type without raising; the error comes only when a getter reads the field.
// RaisedMessage gives the message's unexpanded key, RaisedText the finished text.
TEST_F(FieldInfoTest, BadSettingsAreRefusedNamingTheField) {
  Use("      f = {\n        type = \"date\"\n      }\n");
  EXPECT_EQ(RaisedMessage(ts, [&] { Field("f")->GetType(ts); }), "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_TYPE");
  // The message takes its details from these two volatile parameters: the refused value first,
  // then the name of the field.
  EXPECT_EQ(std::string(config_get_string(ts, p->gs->volatileRoot, "param1")), "date");
  EXPECT_EQ(std::string(config_get_string(ts, p->gs->volatileRoot, "param2")), "f");
  // The same read raises a second time, so a failed read does not leave the field looking as if it
  // had been read.
  EXPECT_NE(RaisedText(ts, [&] { Field("f")->GetType(ts); }).find("'date'"), std::string::npos);
  // An empty type names no type either; a fixed one is read again.
  p->Set("database.fields.f.type", "");
  EXPECT_EQ(RaisedMessage(ts, [&] { Field("f")->GetType(ts); }), "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_TYPE");
  p->Set("database.fields.f.type", "int");
  EXPECT_EQ(Field("f")->GetType(ts), DATABASE_FIELD_TYPE_INT);

  // The type is valid by now, yet GetType still raises: reading a field parses its settings
  // together, so any getter reports a bad value in another key.
  p->Set("database.fields.f.itemnums_hash_function", "md5");
  EXPECT_EQ(RaisedText(ts, [&] { Field("f")->GetType(ts); }), "Unknown itemnums_hash_function 'md5'");
  p->Set("database.fields.f.itemnums_hash_function", "shift_sum");
  EXPECT_EQ(Field("f")->GetItemnumsHashFunction(ts), 2);

  // A width a column cannot have is refused when the field is read.
  p->Set("database.fields.f.integer_bits", "24");
  EXPECT_EQ(RaisedMessage(ts, [&] { Field("f")->GetType(ts); }), "$lang_messages.ERROR_DATABASE_FIELD_INTEGER_BITS");
  EXPECT_NE(RaisedText(ts, [&] { Field("f")->GetType(ts); }).find("'f'"), std::string::npos);
  // Eight bits is an accepted width where 24 is not. With no separate aggregated width given, it
  // replaces the default of 64 for the sum of an int field.
  p->Set("database.fields.f.integer_bits", "8");
  EXPECT_EQ(Field("f")->GetAggregatedValueIntegerBits(ts), 8);

  EXPECT_EQ(RaisedText(ts, [&] { DatabaseFieldInfo::AggregationOperatorAsString(ts, 14); }),
            "Unknown op 14 in DatabaseFieldInfo::AggregationOperatorAsString()");
  EXPECT_STREQ(DatabaseFieldInfo::AggregationOperatorAsString(ts, AGGREGATION_INT64_SUM), "int64_sum");
  // These codes have names but belong to no class. The expected text is built from
  // AggregationOperatorAsString, which would itself raise for a code without a name, as it does
  // for 14.
  for (int32_t code : {0, 10, 12})
    EXPECT_EQ(RaisedText(ts, [&] { aggregation_operator_class(ts, code); }),
              std::string("Unknown database field aggregation type ") +
                  DatabaseFieldInfo::AggregationOperatorAsString(ts, code) + " (" + std::to_string(code) + ")\n");
  // Operators that differ only in the kind of value share a class: the 64-bit sum is a plain sum,
  // and the date/time minimum is a plain minimum.
  EXPECT_EQ(aggregation_operator_class(ts, AGGREGATION_INT64_SUM), AGGREGATION_CLASS_SUM);
  EXPECT_EQ(aggregation_operator_class(ts, AGGREGATION_DATE_TIME_MINIMUM), AGGREGATION_CLASS_MINIMUM);
  EXPECT_EQ(aggregation_operator_class(ts, AGGREGATION_UNIQUE), AGGREGATION_CLASS_UNIQUE);
}

TEST_F(FieldInfoTest, SpecialFieldsAndLookupsByName) {
  // Three of these entries compete for a role by reusing a log field that another field already
  // has. Only time_again can take one over: filtered is computed by the database filters and
  // unique_hosts is a unique count.
  Use(R"(      time_again = {
        log_field = "date_time"
      }
      filtered = {
        log_field = "page"
        derivation_method = "database_filter"
      }
      unique_hosts = {
        type = "unique"
        log_field = "host"
      }
      entries = {
        type = "int"
        entries_field = "true"
      }
)");
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  // The later of two fields on the date/time log field holds the role.
  EXPECT_EQ(info->date_time_dbfieldnum, get_database_field_num(ts, "time_again"));
  // The later entry filtered also names the page log field, but its derivation method leaves it
  // without a log field, so the role stays with page.
  EXPECT_EQ(info->page_dbfieldnum, get_database_field_num(ts, "page"));
  EXPECT_EQ(info->host_dbfieldnum, get_database_field_num(ts, "host"));
  EXPECT_EQ(info->day_of_week_dbfieldnum, get_database_field_num(ts, "day_of_week"));
  EXPECT_EQ(info->hour_of_day_dbfieldnum, get_database_field_num(ts, "hour_of_day"));
  EXPECT_EQ(info->domain_description_dbfieldnum, get_database_field_num(ts, "domain_description"));
  // This role is found by the entries_field flag and not through a log field.
  EXPECT_EQ(info->entries_dbfieldnum, get_database_field_num(ts, "entries"));
  EXPECT_EQ(info->search_phrase_dbfieldnum, get_database_field_num(ts, "search_phrase"));
  EXPECT_EQ(info->url_dbfieldnum, get_database_field_num(ts, "referrer"));

  // Names compare exactly.
  EXPECT_EQ(get_database_field_num(ts, "Page"), -1);
  EXPECT_EQ(get_database_field_num(ts, "nothing"), -1);
  // The helper ignores case, in contrast to the lookup above, but still compares whole strings: a
  // common prefix is not enough.
  EXPECT_TRUE(strings_equal_ignore_case("Page", "pAGE"));
  EXPECT_FALSE(strings_equal_ignore_case("Page", "Pages"));

  // A change of the fields is seen at the next read.
  int64_t count = info->GetNumberOfFields();
  // Writing a type at a path that does not exist yet creates the field. The count was taken before
  // this line, so exactly one more is expected.
  config_set_string(ts, p->profile, "database.fields.added.type", "int");
  EXPECT_EQ(get_number_of_database_fields(ts), count + 1);
  // Removing the later holder of the date/time role hands it back to the earlier field, date_time.
  p->profile->GetSubnode(ts, "database.fields")->DeleteNode(ts, p->profile->GetSubnode(ts, "database.fields.time_again"));
  EXPECT_EQ(get_database_fields_info(ts)->date_time_dbfieldnum, get_database_field_num(ts, "date_time"));

  // The thread's arrays of type and aggregation codes.
  ts->CacheDatabaseFieldTypes();
  // The arrays are indexed by field number and must have one entry for each field. A fatal check
  // is needed because the lines below index them without bounds checks.
  ASSERT_EQ(static_cast<int64_t>(ts->databaseFieldTypes.size()), get_number_of_database_fields(ts));
  int64_t added = get_database_field_num(ts, "added");
  EXPECT_EQ(ts->databaseFieldTypes[static_cast<size_t>(added)], DATABASE_FIELD_TYPE_INT);
  EXPECT_EQ(ts->databaseFieldAggregationOperators[static_cast<size_t>(added)], AGGREGATION_INT_SUM);
  int64_t unique = get_database_field_num(ts, "unique_hosts");
  EXPECT_EQ(ts->databaseFieldTypes[static_cast<size_t>(unique)], DATABASE_FIELD_TYPE_UNIQUE);
}

// A field's number is asked for by every table column and cross-reference group a step
// opens, and the answers are kept while the profile is unchanged: a rename, a deletion,
// another profile (also one made where a freed one was) or none is seen at the next ask.
TEST_F(FieldInfoTest, FieldNumbersFollowTheFieldsAndTheCurrentProfile) {
  // Numbers follow the order of the entries, so the two extra fields get consecutive ones.
  Use("      first_extra = {\n      }\n      second_extra = {\n      }\n");
  const int64_t first = get_database_field_num(ts, "first_extra");
  ASSERT_GE(first, 0);
  EXPECT_EQ(get_database_field_num(ts, "second_extra"), first + 1);

  // A rename keeps the position: the new name answers with the old number, and the old name is
  // gone.
  p->profile->GetSubnode(ts, "database.fields.first_extra")->SetName(ts, "renamed_extra");
  EXPECT_EQ(get_database_field_num(ts, "first_extra"), -1);
  EXPECT_EQ(get_database_field_num(ts, "renamed_extra"), first);

  ConfigNode* fields = p->profile->GetSubnode(ts, "database.fields");
  // Deleting an entry moves the later ones down by one, so second_extra goes from first + 1 to
  // first. A number held across such a change would name another field.
  fields->DeleteNode(ts, fields->GetSubnode(ts, "renamed_extra"));
  EXPECT_EQ(get_database_field_num(ts, "renamed_extra"), -1);
  EXPECT_EQ(get_database_field_num(ts, "second_extra"), first);

  ConfigNode* current = ts->gs->currentProfile;
  // With no current profile a lookup gives -1 even though the configuration still holds the field.
  // The pointer is put back afterwards, and the lookup must then find the number again instead of
  // a remembered -1.
  ts->gs->currentProfile = nullptr;
  EXPECT_EQ(get_database_field_num(ts, "second_extra"), -1);
  ts->gs->currentProfile = current;
  EXPECT_EQ(get_database_field_num(ts, "second_extra"), first);

  // The profile freed, and another made without those fields.
  p.reset();
  // The old profile is already freed, so the new one may get the same address; an answer kept by
  // address alone would be stale. The new extra field takes the number first because the same
  // built-in fields precede it.
  Use("      other_extra = {\n      }\n");
  EXPECT_EQ(get_database_field_num(ts, "second_extra"), -1);
  EXPECT_EQ(get_database_field_num(ts, "other_extra"), first);
  EXPECT_EQ(get_database_field_num(ts, "page"), get_database_fields_info(ts)->page_dbfieldnum);
}

// Only names that need it are changed: order is an SQL keyword and gets quoted, page stays bare,
// and a leading underscore is replaced by S.
TEST_F(FieldInfoTest, ColumnNamesAreQuotedForTheBackEnd) {
  Use("      order = {\n      }\n      _hidden = {\n      }\n");
  EXPECT_STREQ(Field("page")->GetSQLColumnName(ts).text, "page");
  EXPECT_STREQ(Field("order")->GetSQLColumnName(ts).text, "\"order\"");
  EXPECT_STREQ(Field("_hidden")->GetSQLColumnName(ts).text, "Shidden");
  // MySQL quotes names with backticks instead of double quotes. The label written after it makes
  // the field be read again with the new server type.
  p->Set("database.options.server.type", "mysql");
  p->Set("database.fields.order.label", "Order");
  EXPECT_STREQ(Field("order")->GetSQLColumnName(ts).text, "`order`");
  // A thread without an SQL back end finds no name.
  ts->useSQLDatabase = 0;
  // A different label has the field read while the SQL back end is off, so the empty name comes
  // from that read and not from an earlier one.
  p->Set("database.fields.order.label", "The order");
  EXPECT_STREQ(Field("order")->GetSQLColumnName(ts).text, "");
  ts->useSQLDatabase = 1;
  // Nothing in the configuration changed since the empty answer, so this shows that the name
  // returns with the flag alone.
  EXPECT_STREQ(Field("order")->GetSQLColumnName(ts).text, "`order`");
}

}  // namespace
