// The names a mistyped name most likely meant, for errors that suggest what to type.
#pragma once

#include <string>
#include <vector>

// The candidates closest to typed, at most `most` of them, nearest first (then in the
// order given; each name once): a candidate counts as close when typed differs from it
// by a few letters (inserted, left out, changed or swapped; ASCII case ignored) or when
// one of the two begins with the other. A candidate that differs from typed only in
// letter case is the only one given. None when nothing is close.
std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& candidates,
                                      size_t most);
