// The item walkers, which walk log values up their levels: page, host and hierarchical
// fields (dividers read left to right or right to left), url fields, date/time fields and
// flat ones, under field limits and without them. The walkers find dividers a word at a
// time in a copy of the item that keeps room past its end, where a longer item set before
// left its bytes. Besides never reading outside their copy, each walk is held to what the
// walker promises:
// - it ends, at the root (the empty text), within as many levels as the item has bytes;
// - every level above the item is a part of the item as its kind cuts it: a prefix that
//   ends at a divider (read left to right, and url fields), a suffix that starts at one
//   (read right to left), the item with its later parts masked by "_" (date/time), and
//   each level is shorter than the one below it (a date/time one masks no less; a url
//   item that ends with "?", and one read from the right that starts with a divider, are
//   their own level twice);
// - a flat item's walk is the item, then the root;
// - SetItem(text) and SetItem(text, its length) give the same walk, and so do a fresh
//   walker, a walker reused after every earlier text of the input (longer ones among
//   them), and the thread's own walker of the field;
// - an item's stored form is the first level of its walk, and where the walker says
//   without walking that the item is its own stored form, the walk starts at the item.
// Each text is also walked cut to each length up to 17 bytes, longest first, by the
// reused walker: the short texts around the word size after longer ones.
//
// Input: a selector byte (the field and whether its limits apply), then NUL-separated
// texts.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "database/super_items.h"
#include "fuzz_support.h"

namespace {

constexpr const char* kProfileName = "fuzz_super_items";

// How each database field's levels are cut.
enum class Kind { kLeftToRight, kRightToLeft, kUrl, kDateTime, kFlat };

struct Field {
  const char* name;
  Kind kind;
  // The dividers of a hierarchical field, read left to right or right to left.
  const char* dividers;
  // A host name reads from its last part, an IP number from its first (KindOf).
  bool host = false;
};

const Field kFields[] = {
    {"fz_page_all", Kind::kLeftToRight, "/"},
    {"fz_page_top1", Kind::kLeftToRight, "/"},
    {"fz_page_bottom2", Kind::kLeftToRight, "/"},
    {"fz_page_bottom2_all", Kind::kLeftToRight, "/"},
    {"fz_referrer", Kind::kUrl, ""},
    {"fz_date_time", Kind::kDateTime, ""},
    {"fz_date_time3", Kind::kDateTime, ""},
    {"fz_host", Kind::kRightToLeft, ".", true},
    {"fz_host_bottom2", Kind::kRightToLeft, ".", true},
    {"fz_operation", Kind::kFlat, ""},
    {"fz_three_ltr", Kind::kLeftToRight, "/.:"},
    {"fz_two_rtl", Kind::kRightToLeft, "-."},
    {"fz_two_rtl_top1", Kind::kRightToLeft, "-."},
};
constexpr unsigned kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

const char* const kProfileOverlay = R"(fuzz_super_items = {
  log = {
    fields = {
      fz_three = { type = "hierarchical" index = "0" subindex = "0" hierarchy_dividers = "/.:"
                   left_to_right = "true" leading_divider = "false" case_sensitive = "true" }
      fz_two = { type = "hierarchical" index = "0" subindex = "0" hierarchy_dividers = "-."
                 left_to_right = "false" leading_divider = "false" case_sensitive = "true" }
    }
  }
  database = {
    fields = {
      fz_page_all = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "0" }
      fz_page_top1 = { type = "string" log_field = "page" suppress_top = "1" suppress_bottom = "0" }
      fz_page_bottom2 = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "2" }
      fz_page_bottom2_all = { type = "string" log_field = "page" suppress_top = "0" suppress_bottom = "2"
                              always_include_bottom_level_items = "true" }
      fz_referrer = { type = "string" log_field = "referrer" suppress_top = "0" suppress_bottom = "0" }
      fz_date_time = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "0" }
      fz_date_time3 = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "3" }
      fz_host = { type = "string" log_field = "host" suppress_top = "0" suppress_bottom = "0" }
      fz_host_bottom2 = { type = "string" log_field = "host" suppress_top = "0" suppress_bottom = "2" }
      fz_operation = { type = "string" log_field = "operation" suppress_top = "0" suppress_bottom = "1" }
      fz_three_ltr = { type = "string" log_field = "fz_three" suppress_top = "0" suppress_bottom = "0" }
      fz_two_rtl = { type = "string" log_field = "fz_two" suppress_top = "0" suppress_bottom = "0" }
      fz_two_rtl_top1 = { type = "string" log_field = "fz_two" suppress_top = "1" suppress_bottom = "0" }
    }
  }
})";

// The profile: the shipped default profile with the combined format and the fields above
// laid over it; its walkers made once, so that what they settle in it is part of what each
// input starts from.
void SetUp(ThreadStruct* ts, GlobalsStruct* gs) {
  ConfigNode* profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
  profile->parentNode = nullptr;
  profile->SetName(ts, kProfileName);
  sstring format =
      gs->root->GetSubnode(ts, "log_formats.apache_combined")->ToConfigString(ts, sstring(), false, false, kProfileName);
  ParseConfigText(ts, profile, format.text, "overlaying log format", CFG_MODE_FILE);
  ParseConfigText(ts, profile, kProfileOverlay, "fuzz overlay", CFG_MODE_FILE);
  gs->root->AddSubnode(ts, profile);
  gs->currentProfile = profile;
  RefreshConfigCaches(ts);
  for (const Field& field : kFields) {
    const int64_t number = get_database_field_num(ts, field.name);
    if (number < 0) fuzz::Fail("the fuzz profile lacks a database field", field.name);
    std::unique_ptr<SuperItems> walker(NewSuperItems(ts, number, "", true));
    (void)GetSuperItems(ts, number, "");
  }
  gs->currentProfile = nullptr;
}

using Walk = std::vector<std::string>;

// Every level of the walker's walk; a walk of more levels than the limit fails the input.
Walk Levels(SuperItems* walker, size_t limit, const std::string& item) {
  Walk walk;
  for (const char* text = walker->GetCurrent(); text != nullptr; walker->Next(), text = walker->GetCurrent()) {
    walk.emplace_back(text);
    if (walk.size() > limit) fuzz::Fail("a walk does not end", item);
  }
  return walk;
}

std::string Shown(const Walk& walk) {
  std::string shown;
  for (const std::string& level : walk) shown += "[" + level + "]";
  return shown;
}

bool IsOneOf(char c, const char* dividers) { return c != '\0' && strchr(dividers, c) != nullptr; }

// The kind a host item's walk follows: an IP number (digits and dots alone) reads left to
// right.
Kind KindOf(const Field& field, const std::string& item) {
  if (field.host && !item.empty() &&
      item.find_first_not_of("0123456789.") == std::string::npos)
    return Kind::kLeftToRight;
  return field.kind;
}

// The walk is a walk of the item as the field's kind cuts it.
void CheckShape(const Field& field, const std::string& item, const Walk& walk) {
  const std::string detail = std::string(field.name) + " '" + item + "' " + Shown(walk);
  if (walk.empty() || !walk.back().empty()) fuzz::Fail("a walk does not end at the root", detail);
  const Kind kind = KindOf(field, item);
  if (kind == Kind::kFlat) {
    if (walk != Walk{item, ""}) fuzz::Fail("a flat item's walk is not the item, then the root", detail);
    return;
  }
  if (kind == Kind::kDateTime) {
    if (item.size() != 20) {
      if (walk != Walk{""}) fuzz::Fail("a text that is no date/time has levels", detail);
      return;
    }
    for (size_t k = 0; k + 1 < walk.size(); k++) {
      const std::string& level = walk[k];
      if (level.size() != 20) fuzz::Fail("a date/time level is not as long as the item", detail);
      for (size_t i = 0; i < 20; i++) {
        if (i == 11 ? level[i] != ' ' : level[i] != item[i] && level[i] != '_')
          fuzz::Fail("a date/time level is not the item with parts masked", detail);
      }
      // Parts the item masks already leave a level as the one below it.
      if (k > 0 && std::count(level.begin(), level.end(), '_') < std::count(walk[k - 1].begin(), walk[k - 1].end(), '_'))
        fuzz::Fail("a date/time level masks less than the level below it", detail);
    }
    return;
  }
  for (size_t k = 0; k + 1 < walk.size(); k++) {
    const std::string& level = walk[k];
    // A url item that ends with "?" is its own level twice, whole and cut after that "?";
    // so is an item read from the right that starts with a divider, whole and as the tail
    // from that divider.
    const bool twice = k == 1 && level == item && walk[0] == item &&
                       (kind == Kind::kUrl ? item.back() == '?' : kind == Kind::kRightToLeft && IsOneOf(item[0], field.dividers));
    if (k > 0 && level.size() >= walk[k - 1].size() && !twice)
      fuzz::Fail("a level is no shorter than the one below it", detail);
    if (level.size() > item.size()) fuzz::Fail("a level is longer than the item", detail);
    if (kind == Kind::kRightToLeft) {
      if (item.compare(item.size() - level.size(), level.size(), level) != 0)
        fuzz::Fail("a level read from the right is no suffix of the item", detail);
      if (level.size() < item.size() && !IsOneOf(level[0], field.dividers))
        fuzz::Fail("a level read from the right does not start at a divider", detail);
    } else {
      if (item.compare(0, level.size(), level) != 0) fuzz::Fail("a level is no prefix of the item", detail);
      if (level.size() < item.size()) {
        const char last = level.back();
        if (kind == Kind::kUrl ? last != '/' && last != '?' : !IsOneOf(last, field.dividers))
          fuzz::Fail("a level does not end at a divider", detail);
      }
    }
  }
}

struct Walkers {
  ThreadStruct* ts;
  const Field& field;
  int64_t number;
  bool applyLimits;
  // Set to every text of the input in turn.
  std::unique_ptr<SuperItems> reused;
};

void WalkText(Walkers& w, const std::string& item) {
  ThreadStruct* ts = w.ts;
  const size_t limit = item.size() + 3;
  std::unique_ptr<SuperItems> fresh(NewSuperItems(ts, w.number, item.c_str(), w.applyLimits));
  const Walk walk = Levels(fresh.get(), limit, item);
  CheckShape(w.field, item, walk);
  const std::string detail = std::string(w.field.name) + " '" + item + "' " + Shown(walk);

  w.reused->SetItem(item.c_str(), item.size());
  const Walk reused = Levels(w.reused.get(), limit, item);
  if (reused != walk) fuzz::Fail("a reused walker walks otherwise than a fresh one", detail + " " + Shown(reused));
  w.reused->SetItem(item.c_str());
  if (Levels(w.reused.get(), limit, item) != walk)
    fuzz::Fail("SetItem with the text's length walks otherwise than without", detail);

  if (!w.applyLimits) return;
  const std::string stored = StoredFormOfItem(ts, w.number, item.c_str(), item.size());
  if (stored != walk.front()) fuzz::Fail("an item's stored form is not the first level of its walk", detail + " " + stored);
  if (fresh->IsOwnStoredForm(item.c_str(), item.size()) && walk.front() != item)
    fuzz::Fail("a walker says an item is its own stored form, and its walk starts elsewhere", detail);
  if (Levels(GetSuperItems(ts, w.number, item.c_str()), limit, item) != walk)
    fuzz::Fail("the thread's walker walks otherwise than a fresh one", detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  fuzz::SetContextSetUp(fuzz::Surroundings::kDataDirectory, SetUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kFieldCount * 2, 64);
  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = ctx.ts;
  ConfigNode* profile = ctx.gs->root->GetSubnode(ts, kProfileName);
  if (profile == nullptr) fuzz::Fail("the fuzz profile is missing");
  ctx.gs->currentProfile = profile;
  const Field& field = kFields[input.selector % kFieldCount];
  const int64_t number = get_database_field_num(ts, field.name);
  Walkers walkers{ts, field, number, input.selector < kFieldCount, nullptr};
  walkers.reused.reset(NewSuperItems(ts, number, "", walkers.applyLimits));
  for (const std::string& piece : input.fields) {
    // A walker takes a text up to its first zero byte (the last field may hold some).
    const std::string text(piece.c_str());
    WalkText(walkers, text);
    for (size_t n = text.size() < 17 ? text.size() : 17; n-- > 0;) WalkText(walkers, text.substr(0, n));
  }
  ctx.gs->currentProfile = nullptr;
  return 0;
}
