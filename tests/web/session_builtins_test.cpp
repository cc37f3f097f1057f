// The users built-ins of the administration pages, and those that tell what the user
// logged in may do, called as a page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "tarvic/evaluate_test_support.h"
#include "test_support.h"
#include "web/authentication.h"

namespace {

std::string Value(ThreadStruct* ts, const char* path) {
  ConfigNode* node = ts->gs->root->GetSubnode(ts, path, false, false, false, false);
  return node == nullptr ? "<none>" : node->GetStringValue(ts);
}

// Each parameter is read in its place: the administrator flag as a bool of any
// expression, the profile list and the record name as texts.
TEST(SessionBuiltinsTest, UserBuiltinsTakeTheirParametersInOrder) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  // Cheap hashes: their cost is the authentication tests' subject.
  config_set_string(ts, c.gs->preferences, "security.password_hash_iterations", "1000");
  EXPECT_EQ(EvaluateTextOrError(ts, "set_user('Chief', 'boss-' . 'pass', 1 == 1, 'ignored', 'root_admin')"), "");
  EXPECT_EQ(EvaluateTextOrError(ts, "set_user('Ann', 'pw', 1 == 2, 'shop, ' . 'blog', '')"), "");
  EXPECT_EQ(Value(ts, "users.root_admin.username"), "Chief");
  EXPECT_EQ(Value(ts, "users.root_admin.access.0.roles.0"), "role_1");
  EXPECT_EQ(Value(ts, "users.ann.access.0.roles.0"), "role_2");
  EXPECT_EQ(Value(ts, "users.ann.access.0.all_profiles"), "false");
  EXPECT_EQ(Value(ts, "users.ann.access.0.profiles.0"), "shop");
  EXPECT_EQ(Value(ts, "users.ann.access.0.profiles.1"), "blog");
  EXPECT_TRUE(CheckLogin(ts, "Chief", "boss-pass", true));
  EXPECT_TRUE(CheckLogin(ts, "Ann", "pw", true));

  EXPECT_EQ(EvaluateTextOrError(ts, "set_user_password('Ann', 'new' . 'er')"), "");
  EXPECT_TRUE(CheckLogin(ts, "Ann", "newer", true));
  EXPECT_FALSE(CheckLogin(ts, "Ann", "pw", true));
  EXPECT_EQ(Value(ts, "users.ann.access.0.profiles.1"), "blog") << "the access stays";

  EXPECT_EQ(EvaluateTextOrError(ts, "delete_user('Ann')"), "");
  EXPECT_EQ(Value(ts, "users.ann"), "<none>");
  EXPECT_FALSE(CheckLogin(ts, "Ann", "newer", true));
  for (const char* refused : {"delete_user('Ann')", "set_user_password('nobody', 'x')"})
    EXPECT_NE(EvaluateTextOrError(ts, refused).find("error:"), std::string::npos) << refused;
  EXPECT_EQ(EvaluateTextOrError(ts, "authenticate('Chief', 'boss-pass', true)"), "true");
  EXPECT_EQ(EvaluateTextOrError(ts, "authenticate('Chief', 'wrong', true)"), "false");
}

// What the user logged in may do, as the server's own checks decide it: nobody logged
// in may do nothing; an administrator's record (root_admin, the role role_1) or session
// sees every profile; another user sees what any access entry grants.
TEST(SessionBuiltinsTest, TheUsersRightsAreTheServersRule) {
  ScratchDir scratch;
  std::string dir = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c(dir);
  ThreadStruct* ts = c.ts;
  WriteFileText(std::filesystem::path(dir) / "users.cfg",
                "users = {\n"
                "  root_admin = { username = \"chief\" }\n"
                "  ops = { username = \"ops\" access = { 0 = { roles = { 0 = \"role_1\" } } } }\n"
                "  ann = { username = \"ann\" access = {\n"
                "    0 = { roles = { 0 = \"role_2\" } profiles = { 0 = \"shop\" } }\n"
                "    1 = { profiles = { 0 = \"blog\" } } } }\n"
                "  wide = { username = \"wide\" access = { 0 = { all_profiles = \"Yes\" } } }\n"
                "  host = { username = \"trusted_host_administrator\" }\n"
                "}\n");
  auto rights = [&] {
    return EvaluateTextOrError(ts, "user_is_administrator() . ' ' . user_may_see_profile('shop') . ' ' . "
                                   "user_may_see_profile('blog') . ' ' . user_may_see_profile('other') . ' ' . "
                                   "user_may_see_profile('')");
  };
  EXPECT_EQ(rights(), "false false false false false");
  struct Case {
    const char* user;
    bool sessionAdministrator;
    const char* expected;
  };
  for (const Case& k : std::vector<Case>{{"chief", false, "true true true true false"},
                                         {"ops", false, "true true true true false"},
                                         {"ann", false, "false true true false false"},
                                         {"wide", false, "false true true true false"},
                                         {"trusted_host_administrator", true, "true true true true false"}}) {
    StartAuthSession(ts, k.user, "", k.sessionAdministrator);
    EXPECT_EQ(rights(), k.expected) << k.user;
    ts->authenticated = false;
    ts->isAdministrator = false;
  }
}

}  // namespace
