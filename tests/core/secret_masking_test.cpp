/*
 * Checks that secret values are replaced by a fixed marker while the text around them stays
 * readable. Argument lists are masked and joined into one line, so each case compares a whole
 * command line; the name test and the masking of single texts are checked directly.
 */
#include "core/secret_masking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Shown(const std::vector<std::string>& arguments, const std::set<size_t>& secret = {}) {
  std::vector<sstring> given;
  for (const std::string& a : arguments) given.push_back(sstring(a.c_str()));
  std::string line;
  // The separator depends on line being empty, so a leading empty argument adds no space.
  for (const sstring& s : MaskSecretArguments(given, secret)) line += std::string(line.empty() ? "" : " ") + s.text;
  return line;
}

TEST(SecretMaskingTest, SecretOptionValuesAreHiddenWhereverTheyStand) {
  const struct {
    std::vector<std::string> arguments;
    const char* shown;
  } cases[] = {
      {{"-login_password", "hunter2", "-a", "lp"}, "-login_password <hidden> -a lp"},
      {{"-database.options.server.password", "s3cret"}, "-database.options.server.password <hidden>"},
      {{"--api_token", "t0k"}, "--api_token <hidden>"},
      {{"-GPG_Passphrase", "x"}, "-GPG_Passphrase <hidden>"},
      {{"client_secret", "x", "-p", "myprof"}, "client_secret <hidden> -p myprof"},
      // A hidden value names no option: what follows it is shown.
      {{"-password", "-token", "x"}, "-password <hidden> x"},
      {{"PASSWORD=topsecret", "plain"}, "PASSWORD=<hidden> plain"},
      {{"a=1&pass%77ord=x&b=2"}, "a=1&pass%77ord=<hidden>&b=2"},
      {{"-a+lp+-login_passwd+hunter2+-p+x"}, "-a+lp+-login_passwd+<hidden>+-p+x"},
      {{"-v", "e", "-p", "myprof", "a=lp&p=x"}, "-v e -p myprof a=lp&p=x"},
      {{"-login_password"}, "-login_password"},
  };
  for (const auto& k : cases) EXPECT_EQ(Shown(k.arguments), k.shown) << k.shown;
  // Nothing in "user" marks a secret: "hunter2" is hidden because the set holds its zero-based
  // position, 1.
  EXPECT_EQ(Shown({"user", "hunter2", "x"}, {1}), "user <hidden> x");
}

TEST(SecretMaskingTest, SecretNamesAndTexts) {
  // Case does not matter, and %77 is an encoded "w".
  for (const char* name : {"password", "db_PASSWD", "token", "Secret_key", "pass%77ord", "api+token"})
    EXPECT_TRUE(NamesSecret(name)) << name;
  for (const char* name : {"profile", "pass", "action", ""}) EXPECT_FALSE(NamesSecret(name)) << name;
  EXPECT_STREQ(MaskSecretText("no pairs here").text, "no pairs here");
  // The value runs past its second "=" up to "&": "a=b" is hidden whole, "x=1" stays.
  EXPECT_STREQ(MaskSecretText("-secret=a=b&x=1").text, "-secret=<hidden>&x=1");
}

}  // namespace
