// The names a mistyped name most likely meant.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/closest_names.h"

namespace {

TEST(ClosestNames, NamesAFewLettersOffOrBeginningAlikeComeNearestFirst) {
  const std::vector<std::string> actions = {"list_profiles", "list_reports", "build_database", "bd", "lp",
                                            "update_database", "ud", "lr"};
  struct Case {
    const char* typed;
    std::vector<std::string> closest;
  };
  const std::vector<Case> cases = {
      {"list_profil", {"list_profiles"}},      // cut short
      {"list_porfiles", {"list_profiles"}},    // two letters swapped
      {"bulid_database", {"build_database"}},  // swapped
      {"build_databse", {"build_database"}},   // one left out
      {"Build_Database", {"build_database"}},  // only the letter case differs: that one alone
      {"BD", {"bd"}},
      {"list_", {"list_profiles", "list_reports"}},
      {"lx", {"lp", "lr"}},                    // one letter off a short name
      {"update", {"update_database"}},
      {"nosuchaction", {}},
      {"", {}},
      {"x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestNames(c.typed, actions, 3), c.closest) << c.typed;
  // At most as many as asked for, each name once.
  EXPECT_EQ(ClosestNames("lx", {"lp", "lp", "lr", "ls", "lt"}, 2), (std::vector<std::string>{"lp", "lr"}));
  // A name far too long to be meant is not compared.
  EXPECT_TRUE(ClosestNames(std::string(5000, 'a'), {std::string(5000, 'a') + "b"}, 3).empty());
}

}  // namespace
