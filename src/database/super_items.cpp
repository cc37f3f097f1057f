#include "database/super_items.h"

#include <cstring>
#include <memory>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "log/log_fields_info.h"
#include "tables/itemnums.h"

namespace {

constexpr int64_t kNoBottomLimit = 2147483647;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the divider scan reads bytes eight at a time");

// Calls found(i) for each position i < n of text whose byte is one of the characters
// (zero bytes of chars are unused and match nothing), in order, eight bytes at a time:
// the bytes equal to a character are the zero bytes of the word XORed with it repeated,
// and each zero byte gets 0x80 (exactly, without carries between bytes). Where the
// first readable bytes of text reach 7 past n, the last part word is read whole too,
// and what lies past n is not looked at.
template <typename Found>
void ForEachByteOf(const char* text, size_t n, size_t readable, const char chars[3], Found found) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  auto zeroBytes = [](uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); };
  uint64_t repeated[3];
  int used = 0;
  for (int k = 0; k < 3; k++)
    if (chars[k] != '\0') repeated[used++] = kOnes * static_cast<unsigned char>(chars[k]);
  // The word at i, each byte that is one of the characters marked by its 0x80 bit.
  auto hitsAt = [&](size_t i) {
    uint64_t v;
    memcpy(&v, text + i, 8);
    uint64_t hits = 0;
    for (int k = 0; k < used; k++) hits |= zeroBytes(v ^ repeated[k]);
    return hits;
  };
  auto report = [&](size_t i, uint64_t hits) {
    for (; hits != 0; hits &= hits - 1) found(i + static_cast<size_t>(__builtin_ctzll(hits) >> 3));
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) report(i, hitsAt(i));
  if (i < n && readable >= i + 8) {
    report(i, hitsAt(i) & ((uint64_t{1} << (8 * (n - i))) - 1));
    return;
  }
  for (; i < n; i++) {
    const char c = text[i];
    if (c != '\0' && (c == chars[0] || c == chars[1] || c == chars[2])) found(i);
  }
}

// ---- Flat: the item, then the root ----

class SuperItemsFlat : public SuperItems {
 public:
  SuperItemsFlat(int64_t field, bool always, int64_t top, int64_t bottom) : SuperItems(field, always, top, bottom) {}
  // The walk starts at the item, whatever the limits.
  bool IsOwnStoredForm(const char*, size_t) const override { return true; }

 protected:
  void ParseItem() override {}
  void Start() override {
    // A flat item is never cut by the limits.
    bottomLevel = 1;
    currentLevel = 1;
    ComputeLevel();
  }
  void ComputeLevel() override { currentText = Copy(); }
};

// ---- Date/time: "dd/Mon/yyyy hh:mm:ss", parts masked with "_" ----

class SuperItemsDateTime : public SuperItems {
 public:
  SuperItemsDateTime(int64_t field, bool always, int64_t top, int64_t bottom)
      : SuperItems(field, always, top, bottom) {}

 protected:
  static constexpr int kPositions[15] = {0, 1, 3, 4, 5, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19};

  void ParseItem() override {
    valid = CopyLength() == 20;
    if (!valid) return;
    char* c = Copy();
    for (int i = 0; i < 15; i++) saved[i] = c[kPositions[i]];
    c[11] = ' ';
  }
  void Start() override {
    if (!valid) {
      StartAt(0);
      return;
    }
    char* c = Copy();
    for (int i = 0; i < 15; i++) c[kPositions[i]] = saved[i];
    int64_t b = 1;
    if (c[19] != '_') {
      b = 6;
    } else if (c[16] != '_') {
      b = 5;
    } else if (c[13] != '_') {
      b = 4;
    } else if (c[0] != '_') {
      b = 3;
    } else if (c[3] != '_') {
      b = 2;
    }
    StartAt(b);
  }
  void ComputeLevel() override {
    currentText = Copy();
    if (!valid) return;
    char* c = Copy();
    int64_t k = currentLevel;
    if (k <= 5) c[18] = c[19] = '_';
    if (k <= 4) c[15] = c[16] = '_';
    if (k <= 3) c[12] = c[13] = '_';
    if (k <= 2) c[0] = c[1] = '_';
    if (k <= 1) c[3] = c[4] = c[5] = '_';
  }

 private:
  bool valid = false;
  char saved[15] = {0};
};

// ---- Shared by the divider kinds: a zero written after a divider, undone later ----

class SuperItemsDivided : public SuperItems {
 public:
  SuperItemsDivided(int64_t field, bool always, int64_t top, int64_t bottom) : SuperItems(field, always, top, bottom) {}

 protected:
  void Restore() {
    if (cutPosition >= 0) Copy()[cutPosition] = cutCharacter;
    cutPosition = -1;
  }
  // The copy up to and including position p.
  void CutAfter(int64_t p) {
    cutPosition = p + 1;
    cutCharacter = Copy()[cutPosition];
    Copy()[cutPosition] = '\0';
    currentText = Copy();
  }
  void StartDivided(int64_t b) {
    Restore();
    StartAt(b);
  }

  std::vector<int64_t> dividers;
  int64_t cutPosition = -1;
  char cutCharacter = 0;
};

// ---- URL: "/" before the first "?" ("://" counts once), and every "?" ----

class SuperItemsURL : public SuperItemsDivided {
 public:
  using SuperItemsDivided::SuperItemsDivided;
  // A non-empty item's own level is the item whole, and the walk stops there when the
  // bottom level is kept or lies within suppress_bottom. Every "/" and "?" counted as a
  // divider bounds that level (the walk's count skips one slash of "://" and those
  // after the query's "?").
  bool IsOwnStoredForm(const char* item, size_t length) const override {
    if (length == 0 || memchr(item, '\0', length) != nullptr) return false;
    if (alwaysIncludeBottomLevelItems) return true;
    // Most texts that the limits cut show it within their first few dividers.
    int64_t levels = 1;
    for (size_t i = 0; i < length; i++)
      if ((item[i] == '/' || item[i] == '?') && ++levels > suppressBottom) return false;
    return true;
  }

 protected:
  void ParseItem() override {
    cutPosition = -1;
    dividers.clear();
    const char* c = Copy();
    int64_t n = CopyLength();
    bool query = false;
    static constexpr char kDividers[3] = {'/', '?', '\0'};
    ForEachByteOf(c, static_cast<size_t>(n), copy.size(), kDividers, [&](size_t at) {
      const auto i = static_cast<int64_t>(at);
      if (c[i] == '?') {
        query = true;
        dividers.push_back(i);
      } else if (!query) {
        if (i > 0 && c[i - 1] == ':' && i + 1 < n && c[i + 1] == '/') return;
        dividers.push_back(i);
      }
    });
    endsWithSlash = n > 0 && c[n - 1] == '/';
  }
  void Start() override {
    int64_t n = static_cast<int64_t>(dividers.size());
    if (CopyLength() == 0) {
      StartDivided(0);
    } else {
      StartDivided(endsWithSlash ? n : n + 1);
    }
  }
  void ComputeLevel() override {
    Restore();
    int64_t k = currentLevel;
    int64_t n = static_cast<int64_t>(dividers.size());
    if (k == 0) {
      currentText = "";
    } else if (k >= 1 && k <= n && !(k == n && endsWithSlash)) {
      CutAfter(dividers[static_cast<size_t>(k - 1)]);
    } else {
      currentText = Copy();
    }
  }

 private:
  bool endsWithSlash = false;
};

// ---- Hierarchical: up to three divider characters, either direction ----

class SuperItemsHierarchical : public SuperItemsDivided {
 public:
  SuperItemsHierarchical(int64_t field, bool always, int64_t top, int64_t bottom, const char* dividerText,
                         bool leftToRightField, bool hostField)
      : SuperItemsDivided(field, always, top, bottom), fieldLeftToRight(leftToRightField), isHostField(hostField) {
    for (int i = 0; i < 3 && dividerText[i] != '\0'; i++) dividerCharacters[i] = dividerText[i];
  }
  // An item that does not end with a divider is its own bottom level in either
  // direction (one that does is cut at its first divider when read from the right, and
  // one of dividers alone is the root), and the walk stops there when the bottom level
  // is kept or lies within suppress_bottom: the levels are at most the dividers + 1.
  bool IsOwnStoredForm(const char* item, size_t length) const override {
    if (length == 0 || IsDivider(item[length - 1]) || memchr(item, '\0', length) != nullptr) return false;
    if (alwaysIncludeBottomLevelItems) return true;
    // Eight bytes at a time: the bytes equal to a divider are the zero bytes of the word
    // XORed with it repeated. The text holds no zero byte, so an unused divider
    // character (zero) counts nothing.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    // 0x80 in each zero byte of v, then those bits summed by one multiply.
    auto zeroBytes = [](uint64_t v) {
      return static_cast<int64_t>(((~(((v & kLow7) + kLow7) | v | kLow7) >> 7) * kOnes) >> 56);
    };
    const uint64_t d0 = kOnes * static_cast<unsigned char>(dividerCharacters[0]);
    const uint64_t d1 = kOnes * static_cast<unsigned char>(dividerCharacters[1]);
    const uint64_t d2 = kOnes * static_cast<unsigned char>(dividerCharacters[2]);
    const bool one = dividerCharacters[1] == '\0' && dividerCharacters[2] == '\0';
    int64_t count = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      uint64_t v;
      memcpy(&v, item + i, 8);
      count += zeroBytes(v ^ d0);
      if (!one) count += zeroBytes(v ^ d1) + zeroBytes(v ^ d2);
    }
    for (; i < length; i++) count += IsDivider(item[i]) ? 1 : 0;
    return count + 1 <= suppressBottom;
  }

 protected:
  void ChooseDirection() {
    leftToRight = fieldLeftToRight;
    if (isHostField && CopyLength() > 0) {
      // An IP number reads from its first part; a host name from its last.
      bool numeric = true;
      for (const char* p = Copy(); *p != '\0'; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '.')) {
          numeric = false;
          break;
        }
      leftToRight = numeric;
    }
  }
  bool IsDivider(char ch) const {
    return ch != '\0' && (ch == dividerCharacters[0] || ch == dividerCharacters[1] || ch == dividerCharacters[2]);
  }
  void ParseItem() override {
    cutPosition = -1;
    ChooseDirection();
    dividers.clear();
    const char* c = Copy();
    int64_t n = CopyLength();
    ForEachByteOf(c, static_cast<size_t>(n), copy.size(), dividerCharacters, [&](size_t at) {
      const auto i = static_cast<int64_t>(at);
      // A run of dividers counts once, at its last character.
      if (!dividers.empty() && dividers.back() == i - 1) {
        dividers.back() = i;
      } else {
        dividers.push_back(i);
      }
    });
    startsWithDivider = n > 0 && IsDivider(c[0]);
    endsWithDivider = n > 0 && IsDivider(c[n - 1]);
  }
  void Start() override {
    int64_t n = static_cast<int64_t>(dividers.size());
    int64_t b;
    if (leftToRight) {
      b = n - (endsWithDivider ? 1 : 0) + (startsWithDivider ? 0 : 1);
    } else {
      b = n + (endsWithDivider ? 0 : 1);
    }
    if (CopyLength() == 0) b = 0;
    StartDivided(b);
  }
  void ComputeLevel() override {
    Restore();
    int64_t k = currentLevel;
    int64_t n = static_cast<int64_t>(dividers.size());
    if (k <= 0) {
      currentText = "";
      return;
    }
    if (leftToRight) {
      int64_t j = startsWithDivider ? k : k - 1;
      if (j >= 0 && j < n) {
        CutAfter(dividers[static_cast<size_t>(j)]);
      } else {
        currentText = Copy();
      }
    } else if (k <= n) {
      currentText = Copy() + dividers[static_cast<size_t>(n - k)];
    } else {
      currentText = Copy();
    }
  }

 private:
  char dividerCharacters[3] = {0, 0, 0};
  bool fieldLeftToRight;
  bool isHostField;
  bool leftToRight = true;
  bool startsWithDivider = false;
  bool endsWithDivider = false;
};

// The walkers of one thread for one profile.
struct ThreadSuperItems {
  ConfigNode* profile = nullptr;
  uint64_t incarnation = 0;
  std::vector<std::unique_ptr<SuperItems>> byField;
};

}  // namespace

// ---------------------------------------------------------------------------------------

SuperItems::SuperItems(int64_t fieldNum, bool alwaysIncludeBottom, int64_t top, int64_t bottom)
    : databaseFieldNum(fieldNum),
      alwaysIncludeBottomLevelItems(alwaysIncludeBottom),
      suppressTop(top),
      suppressBottom(bottom == 0 ? kNoBottomLimit : bottom) {
  copy.assign(1, '\0');
}

void SuperItems::SetItem(const char* item) { SetItem(item, strlen(item)); }

void SuperItems::SetItem(const char* item, size_t n) {
  // Room past the text lets a parse read its last bytes as a whole word.
  if (copy.size() < n + 8) copy.resize(n + 8);
  memcpy(copy.data(), item, n);
  copy[n] = '\0';
  copyLength = static_cast<int64_t>(n);
  currentText = copy.data();
  ParseItem();
  Start();
}

void SuperItems::StartAt(int64_t b) {
  bottomLevel = b;
  currentLevel = b + 1;
  Next();
}

const char* SuperItems::GetCurrent() const {
  if (currentLevel < 0) return nullptr;
  if (currentLevel == 0) return "";
  return currentText;
}

void SuperItems::Next() {
  const int64_t b = bottomLevel;
  const int64_t t = suppressTop;
  const int64_t s = suppressBottom;
  int64_t level;
  while (true) {
    level = --currentLevel;
    if (level == b && alwaysIncludeBottomLevelItems) break;
    if (level <= 0) break;
    if (level > s) continue;
    if (t == 0) break;
    if (t >= b && level == b) break;
    if (level > t) break;
  }
  if (level >= 0) ComputeLevel();
}

SuperItems* NewSuperItems(ThreadStruct* ts, int64_t databaseFieldNum, const char* item, bool applyLimits) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (databaseFieldNum < 0 || databaseFieldNum >= fields->GetNumberOfFields()) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, databaseFieldNum);
  bool always = field->GetAlwaysIncludeBottomLevelItems(ts);
  int64_t top = applyLimits ? field->GetSuppressTop(ts) : 0;
  int64_t bottom = applyLimits ? field->GetSuppressBottom(ts) : 0;
  int64_t logField = GetLogFieldIndexOfDatabaseField(ts, databaseFieldNum);
  SuperItems* made = nullptr;
  if (logField < 0) {
    made = new SuperItemsFlat(databaseFieldNum, always, top, bottom);
  } else {
    LogFieldsInfo* logFields = get_log_fields_info(ts);
    LogFieldInfo* info = logFields->GetFieldInfo(logField);
    switch (info->GetType(ts)) {
      case kLogFieldPage:
      case kLogFieldHost:
      case kLogFieldHierarchical:
        made = new SuperItemsHierarchical(databaseFieldNum, always, top, bottom, info->GetHierarchyDividers(ts).text,
                                          info->GetLeftToRight(ts), logField == logFields->host);
        break;
      case kLogFieldUrl: made = new SuperItemsURL(databaseFieldNum, always, top, bottom); break;
      case kLogFieldDateTime: made = new SuperItemsDateTime(databaseFieldNum, always, top, bottom); break;
      default: made = new SuperItemsFlat(databaseFieldNum, always, top, bottom); break;
    }
  }
  made->SetItem(item);
  return made;
}

namespace {

// The thread's walker slot for the field, of walkers made for the current profile.
std::unique_ptr<SuperItems>& ThreadWalkerSlot(ThreadStruct* ts, int64_t databaseFieldNum) {
  if (databaseFieldNum < 0) RAISE_INTERNAL_MISC(ts);
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  auto* state = static_cast<ThreadSuperItems*>(ts->superItemsState.get());
  // The walkers hold their field's limits: another profile gets walkers of its own.
  if (state == nullptr || state->profile != profile ||
      (profile != nullptr && state->incarnation != profile->incarnation)) {
    auto fresh = std::make_shared<ThreadSuperItems>();
    fresh->profile = profile;
    fresh->incarnation = profile != nullptr ? profile->incarnation : 0;
    ts->superItemsState = fresh;
    state = fresh.get();
  }
  if (databaseFieldNum >= static_cast<int64_t>(state->byField.size())) {
    int64_t count = get_number_of_database_fields(ts);
    if (databaseFieldNum >= count) RAISE_INTERNAL_MISC(ts);
    state->byField.resize(static_cast<size_t>(count));
  }
  return state->byField[static_cast<size_t>(databaseFieldNum)];
}

}  // namespace

SuperItems* GetSuperItems(ThreadStruct* ts, int64_t databaseFieldNum, const char* item) {
  std::unique_ptr<SuperItems>& slot = ThreadWalkerSlot(ts, databaseFieldNum);
  if (slot == nullptr) {
    slot.reset(NewSuperItems(ts, databaseFieldNum, item, true));
  } else {
    slot->SetItem(item);
  }
  return slot.get();
}

const char* StoredFormOfItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* item, size_t length) {
  std::unique_ptr<SuperItems>& slot = ThreadWalkerSlot(ts, databaseFieldNum);
  if (slot == nullptr) {
    slot.reset(NewSuperItems(ts, databaseFieldNum, item, true));
  } else {
    if (slot->IsOwnStoredForm(item, length)) return item;
    slot->SetItem(item);
  }
  return slot->GetCurrent();
}

int64_t EpochToDateTimeItemnum(ThreadStruct* ts, int64_t seconds, Itemnums* dictionary) {
  if (dictionary->bucketItemNum != 0 && seconds >= dictionary->bucketStart && seconds < dictionary->bucketEnd)
    return dictionary->bucketItemNum;
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  if (fields->date_time_dbfieldnum < 0) RAISE_INTERNAL_MISC(ts);
  DatabaseFieldInfo* field = fields->GetFieldInfo(ts, fields->date_time_dbfieldnum);
  int64_t s = field->GetSuppressBottom(ts);
  if (s == 0) s = kNoBottomLimit;
  if (s < 1) {
    sstring message = sstring("The suppress_bottom of the date/time database field ") + field->GetName(ts) +
                      " must be at least 1";
    RaiseMessage(ts, EscapeForMessage(message).text, __FILE__, __LINE__);
  }
  char text[24];
  snprintf(text, sizeof(text), "%s", EpochToDateTime(ts, seconds < 0 ? 0 : seconds));
  if (strlen(text) == 20) {
    if (s < 6) text[18] = text[19] = '_';
    if (s < 5) text[15] = text[16] = '_';
    if (s < 4) text[12] = text[13] = '_';
    if (s < 3) text[0] = text[1] = '_';
    if (s < 2) text[3] = text[4] = text[5] = '_';
  }
  int64_t item = dictionary->GetNumFromItem(ts, text, true);
  int64_t start = DateTimeToEpoch(ts, text);
  dictionary->bucketStart = start;
  dictionary->bucketEnd = start + DateTimeBucketSeconds(text);
  dictionary->bucketItemNum = item;
  return item;
}
