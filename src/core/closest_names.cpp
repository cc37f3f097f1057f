#include "core/closest_names.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace {

std::string Lowered(const std::string& text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The edits (insertion, deletion, change, swap of two neighbours) between a and b.
size_t EditDistance(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1, 0));
  for (size_t i = 0; i <= n; i++) d[i][0] = i;
  for (size_t j = 0; j <= m; j++) d[0][j] = j;
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& candidates,
                                      size_t most) {
  // Names far longer than any name are not compared letter by letter.
  const size_t kLongest = 200;
  std::string wanted = Lowered(typed);
  if (wanted.empty() || wanted.size() > kLongest) return {};
  // A few letters off: one for a short name, up to three for a long one.
  size_t allowed = std::max<size_t>(1, std::min<size_t>(3, wanted.size() / 4));
  struct Scored {
    size_t score;
    size_t order;
    std::string name;
  };
  std::vector<Scored> close;
  for (size_t i = 0; i < candidates.size(); i++) {
    const std::string& name = candidates[i];
    std::string lowered = Lowered(name);
    if (lowered.empty() || lowered.size() > kLongest || name == typed) continue;
    size_t score = EditDistance(wanted, lowered);
    bool prefix = wanted.size() >= 3 && lowered.size() >= 3 &&
                  (lowered.compare(0, wanted.size(), wanted) == 0 || wanted.compare(0, lowered.size(), lowered) == 0);
    if (score > allowed && !prefix) continue;
    if (prefix) score = std::min(score, allowed);
    close.push_back({score, i, name});
  }
  std::stable_sort(close.begin(), close.end(),
                   [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score < b.score : a.order < b.order; });
  std::vector<std::string> names;
  for (const Scored& s : close) {
    if (names.size() >= most) break;
    // A name that differs only in letter case is the one meant.
    if (s.score > 0 && !close.empty() && close.front().score == 0) break;
    if (std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
  }
  return names;
}
