// Cross-reference groups: their fields, form, sort and aggregation record layout.
#include <gtest/gtest.h>

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "database/database_field_info.h"
#include "database/xref_group_info.h"
#include "profile_database_support.h"

namespace {

// The combined profile with its database fields and the groups given (configuration
// text of the groups).
std::unique_ptr<CombinedProfile> WithGroups(const std::string& groups, const std::string& fields = "") {
  // The given texts are pasted in as the contents of `fields` and `cross_reference_groups`. Fields
  // a group names without defining them here, such as page, operation and host, have to come from
  // the combined profile itself.
  return std::make_unique<CombinedProfile>(
      "combined", "combined = {\n  database = {\n    fields = {\n" + fields + "    }\n" +
                      "    cross_reference_groups = {\n" + groups + "    }\n  }\n}\n");
}

// Groups are numbered in the order the configuration lists them, so the numbers 0 to 3 below
// follow the text: empty, mixed, flat, with_plain_int. Moving a group in the text changes which
// one each number reaches.
TEST(XrefGroupInfoTest, FieldsFormSortAndRecordLayout) {
  auto p = WithGroups(R"(      empty = {
        fields = {
        }
      }
      mixed = {
        label = "Mixed"
        sort_by = "page"
        sort_direction = "descending"
        disabled = "true"
        fields = {
          page ;
          visitors ;
          bytes ;
          operation ;
          unique_again ;
        }
      }
      flat = {
        use_flat_table = "true"
        fields = {
          page ;
        }
      }
      with_plain_int = {
        use_flat_table = "false"
        sort_by = "no_such_field"
        fields = {
          page ;
          response_code ;
        }
      }
)",
                      R"(      visitors = {
        type = "unique"
        log_field = "host"
      }
      bytes = {
        type = "int"
      }
      response_code = {
        type = "int"
        aggregation_method = "none"
      }
      unique_again = {
        type = "unique"
        log_field = "page"
      }
)");
  ThreadStruct* ts = p->ts;
  // The disabled group counts too: `disabled` only sets a flag and takes no number away from the
  // list.
  ASSERT_EQ(get_number_of_xref_groups(ts), 4);

  XrefGroupInfo* empty = get_xref_group_info(ts, 0);
  EXPECT_EQ(empty->number, 0);
  EXPECT_STREQ(empty->name.text, "empty");
  EXPECT_TRUE(empty->hierarchical);
  EXPECT_FALSE(empty->disabled);
  // A missing label reads as "0", while a missing sort direction reads as an empty text.
  EXPECT_STREQ(empty->label.text, "0");
  EXPECT_EQ(empty->sortField, -1);
  EXPECT_STREQ(empty->sortDirection.text, "");
  EXPECT_EQ(empty->numberOfFields, 0);
  // With no slots, what is left is the 8 bytes that come before the first slot in every entry.
  EXPECT_EQ(empty->entrySize, 8);

  // Slots from offset 8: 8 bytes each, 16 for a unique field.
  XrefGroupInfo* mixed = get_xref_group_info(ts, 1);
  EXPECT_STREQ(mixed->label.text, "Mixed");
  EXPECT_TRUE(mixed->disabled);
  EXPECT_EQ(mixed->sortField, get_database_field_num(ts, "page"));
  EXPECT_STREQ(mixed->sortDirection.text, "descending");
  ASSERT_EQ(mixed->numberOfFields, 5);
  const char* names[] = {"page", "visitors", "bytes", "operation", "unique_again"};
  const int64_t offsets[] = {8, 16, 32, 40, 48};
  for (int64_t i = 0; i < 5; i++) {
    // The arrays map both ways: `fieldNumbers` goes from position in the group to database field
    // number, `positionByField` from field number back to position. Offsets are indexed by
    // position.
    int64_t d = get_database_field_num(ts, names[i]);
    EXPECT_EQ(mixed->fieldNumbers[i], d) << names[i];
    EXPECT_EQ(mixed->positionByField[d], i) << names[i];
    EXPECT_EQ(mixed->entryFieldOffsets[i], offsets[i]) << names[i];
    EXPECT_TRUE(mixed->ContainsField(d));
  }
  // The entry ends with its last slot: unique_again starts at 48 and takes 16 bytes, which gives
  // 64.
  EXPECT_EQ(mixed->entrySize, 64);
  // A position in the group, not a database field number: operation is at 3. The unique field
  // after it, at 4, does not count as a string field.
  EXPECT_EQ(mixed->lastStringField, 3);
  // The group's visitors field reads the host log field, but that does not make the database field
  // host a member.
  EXPECT_FALSE(mixed->ContainsField(get_database_field_num(ts, "host")));
  EXPECT_TRUE(mixed->hierarchical);  // an aggregated int does not make it flat

  EXPECT_FALSE(get_xref_group_info(ts, 2)->hierarchical);
  // An int field that is not aggregated makes the group flat whatever it says.
  XrefGroupInfo* plainInt = get_xref_group_info(ts, 3);
  EXPECT_FALSE(plainInt->hierarchical);
  // An unknown `sort_by` name raises nothing and leaves the group unsorted, unlike an unknown name
  // among the group's fields, which is an error.
  EXPECT_EQ(plainInt->sortField, -1);
  EXPECT_EQ(RaisedMessage(ts, [&] { get_xref_group_info(ts, 4); }), "$lang_messages.ERROR_INTERNAL_MISC");
}

TEST(XrefGroupInfoTest, TheRecordOfStringUniqueAndIntFields) {
  auto p = WithGroups(R"(      g = {
        fields = {
          page ;
          visitors ;
          bytes ;
        }
      }
)",
                      R"(      visitors = {
        type = "unique"
        log_field = "host"
      }
      bytes = {
        type = "int"
      }
)");
  // Slot by slot: page at 8, visitors at 8 + 8 = 16, bytes at 16 + 16 = 32, and the end at 32 + 8
  // = 40.
  XrefGroupInfo* g = get_xref_group_info(p->ts, 0);
  EXPECT_EQ(g->entryFieldOffsets[0], 8);
  EXPECT_EQ(g->entryFieldOffsets[1], 16);
  EXPECT_EQ(g->entryFieldOffsets[2], 32);
  EXPECT_EQ(g->entrySize, 40);
  EXPECT_EQ(g->lastStringField, 0);
}

TEST(XrefGroupInfoTest, AnUnknownFieldLeavesNoGroupsBehind) {
  auto p = WithGroups(R"(      good = {
        fields = {
          page ;
        }
      }
      bad = {
        fields = {
          page ;
          nonesuch ;
        }
      }
)");
  ThreadStruct* ts = p->ts;
  // The valid group comes before the bad one, so a build that stopped halfway could leave it in
  // the list. The second attempt must then fail the same way, not return a count of 1.
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(RaisedMessage(ts, [&] { get_number_of_xref_groups(ts); }),
              "$lang_messages.ERROR_UNKNOWN_DBFIELD_IN_XREF_GROUP");
    // The name of the offending field is left in `param1`, as the parameter of the message.
    EXPECT_EQ(std::string(config_get_string(ts, p->gs->volatileRoot, "param1")), "nonesuch");
    EXPECT_TRUE(ts->xrefGroupInfos.empty());
  }
  // A group without fields is refused by the lookup.
  p->profile->GetSubnode(ts, "database.cross_reference_groups")->DeleteAllSubnodes(ts);
  config_set_string(ts, p->profile, "database.cross_reference_groups.nofields.label", "x");
  // Setting only a label creates a group with no `fields` node at all. That is an error, whereas
  // the empty `fields` node of the first test is a valid group of zero fields.
  EXPECT_NE(RaisedText(ts, [&] { get_number_of_xref_groups(ts); }), "<nothing raised>");
  // No groups: none, at every request.
  p->profile->GetSubnode(ts, "database.cross_reference_groups")->DeleteAllSubnodes(ts);
  EXPECT_EQ(get_number_of_xref_groups(ts), 0);
  EXPECT_EQ(get_number_of_xref_groups(ts), 0);
}

TEST(XrefGroupInfoTest, EachProfileHasItsOwnGroups) {
  auto p = WithGroups("      one = {\n        fields = {\n          page ;\n        }\n      }\n");
  ThreadStruct* ts = p->ts;
  EXPECT_EQ(get_number_of_xref_groups(ts), 1);
  // Built once per thread: a later change of the configuration is not seen...
  config_set_string(ts, p->profile, "database.cross_reference_groups.two.fields.host", "");
  // Group two is complete, with host as its field, so only the list already built keeps the count
  // at 1.
  EXPECT_EQ(get_number_of_xref_groups(ts), 1);
  // ...but another profile has its own list.
  ConfigNode* other = p->MakeProfile(
      "other", "other = {\n  database = {\n    cross_reference_groups = {\n      a = {\n        fields = {\n"
               "          host ;\n        }\n      }\n      b = {\n        fields = {\n        }\n      }\n"
               "      c = {\n        fields = {\n        }\n      }\n    }\n  }\n}\n");
  p->gs->currentProfile = other;
  EXPECT_EQ(get_number_of_xref_groups(ts), 3);
  EXPECT_EQ(get_xref_group_info(ts, 0)->fieldNumbers[0], get_database_field_num(ts, "host"));
  p->gs->currentProfile = p->profile;
  // Now 2, not 1: switching profiles did not keep the first list, so it is built again from the
  // configuration and picks up group two.
  EXPECT_EQ(get_number_of_xref_groups(ts), 2);
  // Deleted only after `currentProfile` points back to the first profile, so that it never refers
  // to a freed node.
  delete_ConfigNode(ts, other);
}

}  // namespace
