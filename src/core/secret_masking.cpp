/*
 * Hides secret values by cutting a text at its separators, testing the name in each piece and
 * joining the pieces again with names and separators kept. MaskSecretArguments chooses per
 * argument: pairs go to MaskSecretText, words joined by "+" to MaskPlusWords, and a flag carries a
 * secret option word over to the following argument. Request targets take their own path with the
 * wider name test. Decoding serves the comparison only; the output keeps the spelling that came
 * in.
 */
#include "core/secret_masking.h"

#include <cstring>
#include <string>

#include "core/utilities.h"

const char* const kHiddenValue = "<hidden>";

namespace {

// A word that names a secret option and carries no value of its own ("-<name>", with
// or without dashes): the word after it is the secret.
bool IsSecretOptionWord(const std::string& word) {
  // A word with "=" brings its own value, so it must not cause the next word to be hidden.
  if (word.empty() || word.find('=') != std::string::npos) return false;
  size_t start = word.find_first_not_of('-');
  if (start == std::string::npos) return false;
  return NamesSecret(word.c_str() + start);
}

// Words of one argument joined by "+" (the form a CGI query without "=" takes): a word
// after a secret option word is hidden.
std::string MaskPlusWords(const std::string& argument) {
  std::string out;
  bool hideNext = false;
  size_t start = 0;
  for (;;) {
    size_t plus = argument.find('+', start);
    std::string word = argument.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // "-password+abc+x" becomes "-password+<hidden>+x": the hidden word is not tested as an
    // option, so x stays visible.
    if (hideNext) {
      out += kHiddenValue;
      hideNext = false;
    } else {
      out += word;
      hideNext = IsSecretOptionWord(word);
    }
    if (plus == std::string::npos) break;
    out += "+";
    start = plus + 1;
  }
  return out;
}

}  // namespace

bool NamesSecret(const char* name) {
  static const char* const kSecretWords[] = {"password", "passwd", "passphrase", "secret", "token"};
  std::string decoded = DecodeQueryComponent(name);
  for (const char* word : kSecretWords) {
    // Matches anywhere in the name, so "db_Passwd2" counts as well.
    if (strcasestr(decoded.c_str(), word) != nullptr) return true;
  }
  return false;
}

bool NamesRequestSecret(const char* name) {
  if (NamesSecret(name)) return true;
  static const char* const kRequestSecretWords[] = {"pass", "pw", "auth", "checksum"};
  std::string decoded = DecodeQueryComponent(name);
  for (const char* word : kRequestSecretWords) {
    if (strcasestr(decoded.c_str(), word) != nullptr) return true;
  }
  return false;
}

sstring MaskRequestTargetSecrets(const char* target, const char* hidden) {
  std::string text(target);
  size_t question = text.find('?');
  if (question == std::string::npos) return sstring(target);
  std::string out = text.substr(0, question + 1);
  size_t start = question + 1;
  while (start <= text.size()) {
    size_t end = text.find_first_of("&#", start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // Cut at the first "=", so a value that contains "=" itself is hidden whole.
    size_t equals = piece.find('=');
    if (equals != std::string::npos && NamesRequestSecret(piece.substr(0, equals).c_str()))
      piece = piece.substr(0, equals + 1) + hidden;
    out += piece;
    if (end == text.size()) break;
    // Copies the separator that was found: "/l?lpw=x#top" becomes "/l?lpw=<hidden>#top".
    out += text[end];
    start = end + 1;
  }
  return sstring(out.c_str());
}

sstring MaskSecretText(const char* text) {
  std::string input(text);
  if (input.find('=') == std::string::npos) return sstring(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = input.find('&', start);
    std::string piece = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      std::string name = piece.substr(0, equals);
      // Only the tested name loses its dash; the piece is rebuilt from the original text, so
      // "-token=a" is shown as "-token=<hidden>".
      if (!name.empty() && name[0] == '-') name.erase(0, 1);
      if (NamesSecret(name.c_str())) piece = piece.substr(0, equals + 1) + kHiddenValue;
    }
    out += piece;
    if (end == std::string::npos) break;
    out += "&";
    start = end + 1;
  }
  return sstring(out.c_str());
}

std::vector<sstring> MaskSecretArguments(const std::vector<sstring>& arguments, const std::set<size_t>& secretIndexes) {
  std::vector<sstring> shown;
  bool hideNext = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    std::string argument(arguments[i].text);
    // A hidden value is no option name: the argument after it is shown.
    if (hideNext || secretIndexes.count(i) > 0) {
      shown.push_back(sstring(kHiddenValue));
      hideNext = false;
      continue;
    }
    // Tests the whole argument, so "-password+abc" hides abc within itself and the next argument
    // too.
    hideNext = IsSecretOptionWord(argument);
    // Must come before the "+" test: "-password=a+b" is one pair, and MaskSecretText hides "a+b"
    // in full.
    if (argument.find('=') != std::string::npos) {
      shown.push_back(MaskSecretText(argument.c_str()));
    } else if (argument.find('+') != std::string::npos) {
      shown.push_back(sstring(MaskPlusWords(argument).c_str()));
    } else {
      shown.push_back(arguments[i]);
    }
  }
  return shown;
}
