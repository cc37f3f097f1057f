// Typed values of a node, their conversions, value nodes, copying and cloning, and the
// named access functions (config_get_*, config_set_*).
//
// Numbers keep their precision: text read as a float is a full double, integers are
// 64-bit, unsigned values print as their whole value, and a uint64 converts to and from
// float as unsigned.
#include "config/config_access.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/long_text.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"

namespace {

// Converts between the value a node holds and the type a caller asks for. A node's nodeType says
// which member of valueWord counts; a getter loads the node first if needed and converts on the
// way out, while a setter converts its argument into the node's present type and then renews the
// generation stamps. Changing nodeType leaves the old bits in valueWord, so code that changes it
// must store a value of the new type straight after. The config_set_* functions work differently:
// they find or create the target and turn it into a string node holding the value's text. The tree
// lock is taken again by nested calls, so one thread must be able to hold it more than once.
#define RAISE_BAD_TYPE(ts) RaiseInternalMisc((ts), __FILE__, __LINE__)

// The C library's base-10 conversion to a 64-bit integer (leading blanks and a sign
// allowed, clamped to the 64-bit range).
int64_t CInteger(const char* text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

// Reads the longest number at the start and ignores the rest: "1.5x" gives 1.5 and "abc" gives 0.
// "nan" and "inf" are accepted too, which is why the conversions below have to deal with NaN and
// infinity.
double CDouble(const char* text) { return strtod(text, nullptr); }

// The run of digits at the start, wrapping on overflow; 0 without digits.
uint64_t LeadingDigits(const char* text) {
  // Unsigned arithmetic makes the overflow well defined: "18446744073709551616" (2^64) comes out
  // as 0. A sign or a blank is no digit, so "-5" and " 5" both give 0, while "12ab" gives 12.
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; p++) value = value * 10 + static_cast<uint64_t>(*p - '0');
  return value;
}

// An optional "-", then leading digits.
int64_t SignedDigits(const char* text) {
  // Stricter than CInteger about the start: a leading blank or "+" ends the number at once and
  // gives 0.
  bool negative = text[0] == '-';
  uint64_t value = LeadingDigits(negative ? text + 1 : text);
  // Negating as unsigned avoids signed overflow. "-9223372036854775808" reads as 2^63, and 0 minus
  // that is the same bit pattern, which as signed is exactly the minimum.
  return static_cast<int64_t>(negative ? (0 - value) : value);
}

// Truncation toward zero, clamped; NaN gives 0.
int64_t DoubleToSigned(double x) {
  if (std::isnan(x)) return 0;
  // As a double this constant rounds up to 2^63, the first value that does not fit, so >= catches
  // exactly the values too large. Casting one of those would be undefined behaviour, so the bounds
  // must be tested before the cast below.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

uint64_t DoubleToUnsigned(double x) {
  if (std::isnan(x)) return 0;
  if (x < 0) return static_cast<uint64_t>(DoubleToSigned(x));
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// The comparison is exact and case-sensitive: "TRUE", "1" and "yes" are all false.
bool TextIsTrue(const char* text) { return strcmp(text, "true") == 0 || strcmp(text, "t") == 0; }

// True when the whole path or its last name begins with "_": "_x", "_a.b" and "a._b" are working
// values, but "a._b.c" is not, since its last name is "c". AssignText uses this to decide whether
// to mark the node modified.
bool IsWorkingValuePath(const char* path) {
  if (path[0] == '_') return true;
  const char* lastDot = strrchr(path, '.');
  return lastDot != nullptr && lastDot[1] == '_';
}

// Does not return, so Required and GetOrCreate can go on to use the node without a further null
// test.
[[noreturn]] void RaiseNullNode(ThreadStruct* ts, const char* path) {
  sstring message = sstring("Attempt to access NULL configuration node \"") + EscapeDollars(path) + "\"";
  RaiseMessage(ts, message.text, __FILE__, __LINE__);
}

// The lookup flags make the path required: a missing one raises the lookup error. The config_get_*
// functions depend on this, as they call a getter on the result without testing it.
ConfigNode* Required(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) RaiseNullNode(ts, path);
  return node->GetSubnode(ts, path, false, true, false, true);
}

// Same lookup as Required but with the create flag in place of the required one, so a missing path
// is made instead of raising an error.
ConfigNode* GetOrCreate(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) RaiseNullNode(ts, path);
  return node->GetSubnode(ts, path, false, false, true, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Storing text

void ConfigNode::StoreText(ThreadStruct* ts, const char* text, size_t length) {
  // A stored text loses the mark here; CopyOfOneNode therefore copies valueReadBare after the
  // value, not before.
  valueReadBare = false;
  // Keeps one rule for string nodes: valueWord.text points to shortValue when the text fits inline
  // (a length equal to the limit still does), and otherwise to longValue's buffer. Each branch
  // must reset the pointer before it returns.
  if (length <= kConfigNodeInlineText) {
    // Copied before longValue is released, because text may point into that very buffer, for
    // instance when a node is given a part of its own value.
    CopyShortText(shortValue, text, length);
    if (longValue != nullptr) {
      longValue->Release();
      longValue = nullptr;
    }
    valueWord.text = shortValue;
    return;
  }
  if (longValue == nullptr) {
    longValue = NewLongText(ts, text, length);
    valueWord.text = longValue->buffer;
    return;
  }
  // The new text may be part of the text being replaced. It is copied out first, so that
  // AssignBytes never reads from the buffer it is writing.
  if (text >= longValue->buffer && text < longValue->buffer + longValue->capacity) {
    std::string copy(text, length);
    longValue->AssignBytes(copy.c_str(), 0, static_cast<int64_t>(length));
  } else {
    longValue->AssignBytes(text, 0, static_cast<int64_t>(length));
  }
  // Read again after the write, in case the buffer had to move to grow.
  valueWord.text = longValue->buffer;
}

// The text of a non-string value. Kept in the node's longValue, except while the tree
// is shared between threads: then it is a temporary string of the calling thread, so
// two readers of one node never overwrite each other's text.
static const char* KeepValueText(ThreadStruct* ts, ConfigNode* node, const char* text, size_t length) {
  GlobalsStruct* gs = ts->gs;
  // A temporary string belongs to the calling thread, so nothing in the node is written while
  // other threads may be reading it.
  if (gs != nullptr && gs->configTreeShared.load(std::memory_order_relaxed)) return ts->TempStrdup(text);
  if (node->longValue == nullptr) node->longValue = ts->GetEmptyFstring();
  // The text is kept beside the value: valueWord still holds the number and nodeType stays as it
  // is. The next text made for this node overwrites the buffer, so a caller that needs both texts
  // must copy the first.
  node->longValue->AssignBytes(text, 0, static_cast<int64_t>(length));
  return node->longValue->buffer;
}

// The decimal text of an integer ("%lld" / "%llu" in the C locale), written without the
// general printf: a report formats every figure of every row through here. The buffer
// holds any 64-bit value and its NUL.
static size_t FormatSigned(char* buffer, size_t size, int64_t n) {
  // One byte is held back because to_chars writes no terminating NUL; the next line adds it. The
  // longest results, such as "-9223372036854775808", have 20 characters.
  const std::to_chars_result end = std::to_chars(buffer, buffer + size - 1, n);
  *end.ptr = 0;
  return static_cast<size_t>(end.ptr - buffer);
}

static size_t FormatUnsigned(char* buffer, size_t size, uint64_t n) {
  const std::to_chars_result end = std::to_chars(buffer, buffer + size - 1, n);
  *end.ptr = 0;
  return static_cast<size_t>(end.ptr - buffer);
}

// Up to 16 significant digits, with trailing zeros dropped: 0.1 prints as "0.1" and 1.0 as "1".
// Large values switch to an exponent, so 1e20 prints as "1e+20".
static size_t FormatFloat(char* buffer, size_t size, double x) {
  return static_cast<size_t>(snprintf(buffer, size, "%.16g", x));
}

// ---------------------------------------------------------------------------
// Getters

const char* ConfigNode::GetStringValue(ThreadStruct* ts) {
  // Held while the node is loaded and its text made, since both can write to the node.
  ConfigTreeLockHolder hold(ts);
  if (!loaded) Load(ts);
  // Scratch space that ends with this call, so a number's text must go through KeepValueText
  // before it is returned. The longest "%.16g" result has about two dozen characters, well within
  // 64.
  char buffer[64];
  switch (nodeType) {
    case CONFIG_NODE_STRING:
      // This is the node's own storage, not a copy: the pointer is good until the node's next text
      // is stored.
      return valueWord.text;
    case CONFIG_NODE_BOOL:
      return valueWord.i != 0 ? "true" : "false";
    case CONFIG_NODE_INT:
    case CONFIG_NODE_INT64:
      return KeepValueText(ts, this, buffer, FormatSigned(buffer, sizeof buffer, valueWord.i));
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_UINT64:
      return KeepValueText(ts, this, buffer, FormatUnsigned(buffer, sizeof buffer, valueWord.u));
    case CONFIG_NODE_FLOAT:
      return KeepValueText(ts, this, buffer, FormatFloat(buffer, sizeof buffer, valueWord.f));
    case CONFIG_NODE_TABLE:
      if (valueWord.table == nullptr) return "[NULL TABLE]";
      // The listing comes from the table engine, which is not part of this build yet.
      RaiseServiceNotAvailable(ts, "the listing of a table value");
    case CONFIG_NODE_DATA:
      // Both a missing Data and a Data without text read as the empty string, so the caller gets a
      // usable pointer either way.
      return valueWord.data != nullptr && valueWord.data->dataText != nullptr ? valueWord.data->dataText : "";
    case CONFIG_NODE_NODE:
      return ReferencedNode() != nullptr ? ReferencedNode()->GetFullName(ts) : "NULL";
    default:
      RAISE_BAD_TYPE(ts);
  }
}

// The truth of a value, which every condition reads: a text is true only as "true" or
// "t"; a number when it is not zero. A float that is not a number (NaN, from the text
// "nan" or from arithmetic such as infinity minus infinity) is false: it is no true
// value, and a condition has to take one branch or the other.
bool ConfigNode::GetBoolValue(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  switch (nodeType) {
    case CONFIG_NODE_STRING:
      return TextIsTrue(valueWord.text);
    case CONFIG_NODE_BOOL:
    case CONFIG_NODE_INT:
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_INT64:
    case CONFIG_NODE_UINT64:
      // Tests the whole word, which serves signed and unsigned types alike: -1 has all its bits
      // set and is true.
      return valueWord.u != 0;
    case CONFIG_NODE_FLOAT:
      // NaN compares unequal to 0, so without the second test it would count as true.
      return valueWord.f != 0 && !std::isnan(valueWord.f);
    case CONFIG_NODE_TABLE:
    case CONFIG_NODE_DATA:
    case CONFIG_NODE_NODE:
      return false;
    default:
      RAISE_BAD_TYPE(ts);
  }
}

int64_t ConfigNode::GetIntValue(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  switch (nodeType) {
    case CONFIG_NODE_STRING:
      // Skips leading blanks, stops at the first character that is not a digit, and clamps: " 42x"
      // gives 42, and a number too large gives the 64-bit maximum.
      return CInteger(valueWord.text);
    case CONFIG_NODE_BOOL:
    case CONFIG_NODE_INT:
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_INT64:
    case CONFIG_NODE_UINT64:
      // The same 64 bits whatever the type, so an unsigned value of 2^63 or more comes out
      // negative.
      return valueWord.i;
    case CONFIG_NODE_FLOAT:
      return DoubleToSigned(valueWord.f);
    case CONFIG_NODE_TABLE:
    case CONFIG_NODE_DATA:
    // A reference has no number, as it has no float or truth value: reading its address
    // would hand arithmetic (and whatever shows the result) a heap address.
    case CONFIG_NODE_NODE:
      return 0;
    default:
      RAISE_BAD_TYPE(ts);
  }
}

// Differs from GetIntValue for text alone. " 5" gives 0 here but 5 there, and
// "9223372036854775808" wraps to the minimum here but is clamped to the maximum there.
int64_t ConfigNode::GetInt64Value(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  if (nodeType == CONFIG_NODE_STRING) return SignedDigits(valueWord.text);
  return GetIntValue(ts);
}

uint64_t ConfigNode::GetUInt64Value(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  switch (nodeType) {
    // A sign is not read here, so the text "-5" gives 0, while a signed integer node holding -5
    // takes the default branch and gives 18446744073709551611.
    case CONFIG_NODE_STRING:
      return LeadingDigits(valueWord.text);
    case CONFIG_NODE_FLOAT:
      // Converted directly, because GetIntValue would clamp at the signed maximum: 1e19 has to
      // give 10000000000000000000.
      return DoubleToUnsigned(valueWord.f);
    default:
      return static_cast<uint64_t>(GetIntValue(ts));
  }
}

uint64_t ConfigNode::GetUIntValue(ThreadStruct* ts) { return GetUInt64Value(ts); }

double ConfigNode::GetFloatValue(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  switch (nodeType) {
    case CONFIG_NODE_STRING:
      return CDouble(valueWord.text);
    case CONFIG_NODE_BOOL:
    case CONFIG_NODE_INT:
    case CONFIG_NODE_INT64:
      return static_cast<double>(valueWord.i);
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_UINT64:
      // Read through the unsigned member: 18446744073709551615 becomes about 1.8e19, where the
      // signed member would give -1.
      return static_cast<double>(valueWord.u);
    case CONFIG_NODE_FLOAT:
      return valueWord.f;
    case CONFIG_NODE_TABLE:
    case CONFIG_NODE_DATA:
    case CONFIG_NODE_NODE:
      return 0.0;
    default:
      RAISE_BAD_TYPE(ts);
  }
}

Table* ConfigNode::GetTableValue(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  return nodeType == CONFIG_NODE_TABLE ? valueWord.table : nullptr;
}

ConfigNode* ConfigNode::GetNodeValue(ThreadStruct* ts) {
  if (!loaded) Load(ts);
  if (nodeType == CONFIG_NODE_NODE) return ReferencedNode();
  // A text is taken as a path from the root and looked up as required, so one that names no node
  // raises an error instead of giving null.
  if (nodeType == CONFIG_NODE_STRING) return ts->gs->root->GetSubnode(ts, valueWord.text, false, true, false, true);
  // The node types are numbered in one run from STRING to NODE, so this range test does the work
  // of a switch's default branch. A new type must be numbered inside the run to pass here and in
  // the setters below.
  if (nodeType < CONFIG_NODE_STRING || nodeType > CONFIG_NODE_NODE) RAISE_BAD_TYPE(ts);
  return nullptr;
}

// Works on the text form, so a number node is parsed from its decimal digits.
int64_t ConfigNode::GetByteSizeValue(ThreadStruct* ts) { return ParseByteSize(ts, GetStringValue(ts)); }

// Reads the digits of the text form as octal: "755" gives 7*64 + 5*8 + 5 = 493, and so does an
// integer node holding 755. One character outside 0 to 7, a sign or blank included, makes the
// whole result 0; empty text gives 0 too.
int64_t ConfigNode::GetOctalValue(ThreadStruct* ts) {
  const char* text = GetStringValue(ts);
  int64_t value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '7') return 0;
    value = value * 8 + (*p - '0');
  }
  return value;
}

// ---------------------------------------------------------------------------
// Setters: each converts its argument into the node's type and renews the generation
// stamps of the node and its ancestors (no modified mark).

void ConfigNode::AssignString(ThreadStruct* ts, const char* text) {
  // Drops the old type instead of converting into it, unlike SetStringValue: an integer node given
  // "abc" becomes a string node holding "abc", not an integer node holding 0.
  nodeType = CONFIG_NODE_STRING;
  StoreText(ts, text, strlen(text));
  TouchGeneration();
}

// The node keeps its type and the text is converted to it, by the same helpers the getters use:
// "12ab" stores 12 in an integer node, and "yes" stores false in a bool node.
void ConfigNode::SetStringValue(ThreadStruct* ts, const char* text) {
  switch (nodeType) {
    case CONFIG_NODE_STRING:
      StoreText(ts, text, strlen(text));
      break;
    case CONFIG_NODE_BOOL:
      valueWord.i = TextIsTrue(text) ? 1 : 0;
      break;
    case CONFIG_NODE_INT:
      valueWord.i = CInteger(text);
      break;
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_UINT64:
      valueWord.u = LeadingDigits(text);
      break;
    case CONFIG_NODE_INT64:
      valueWord.i = SignedDigits(text);
      break;
    case CONFIG_NODE_FLOAT:
      valueWord.f = CDouble(text);
      break;
    case CONFIG_NODE_TABLE:
      valueWord.table = nullptr;
      break;
    case CONFIG_NODE_DATA:
      // An existing Data is changed in place. SetDataValue stores the pointer it is given, so
      // another node given the same Data sees the new text as well.
      if (valueWord.data == nullptr) valueWord.data = new Data();
      valueWord.data->SetText(ts, text);
      break;
    case CONFIG_NODE_NODE:
      nodeValue = ts->gs->root->GetSubnode(ts, text, false, true, false, true);
      // Taken together with the pointer, as in SetNodeValue, so that the stamp belongs to the node
      // now referred to; 0 goes with no node.
      nodeValueIncarnation = nodeValue != nullptr ? nodeValue->incarnation : 0;
      break;
    default:
      RAISE_BAD_TYPE(ts);
  }
  TouchGeneration();
}

// The common shape of the integer and bool setters; text is made only for a string node.
static void SetIntegerLike(ThreadStruct* ts, ConfigNode* node, int64_t n, bool isUnsigned, bool isBool) {
  switch (node->nodeType) {
    case CONFIG_NODE_STRING: {
      char buffer[32];
      size_t length;
      if (isBool) {
        length = n != 0 ? 4 : 5;
        // Copies one byte more than the length, to include the NUL.
        memcpy(buffer, n != 0 ? "true" : "false", length + 1);
      } else {
        length = isUnsigned ? FormatUnsigned(buffer, sizeof buffer, static_cast<uint64_t>(n))
                            : FormatSigned(buffer, sizeof buffer, n);
      }
      node->StoreText(ts, buffer, length);
      break;
    }
    case CONFIG_NODE_BOOL:
    case CONFIG_NODE_INT:
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_INT64:
    case CONFIG_NODE_UINT64:
      // Writing the signed member keeps all 64 bits, so SetUIntValue with 18446744073709551615
      // passes -1 through here and GetUIntValue still returns the full number.
      node->valueWord.i = n;
      break;
    case CONFIG_NODE_FLOAT:
      // Turned back to unsigned before it becomes a double; otherwise the largest uint64 would be
      // stored as -1.0.
      node->valueWord.f = isUnsigned ? static_cast<double>(static_cast<uint64_t>(n)) : static_cast<double>(n);
      break;
    case CONFIG_NODE_TABLE:
      // A table, data or node value has no form for a number, so setting one leaves the node with
      // null.
      node->valueWord.table = nullptr;
      break;
    case CONFIG_NODE_DATA:
      node->valueWord.data = nullptr;
      break;
    case CONFIG_NODE_NODE:
      node->nodeValue = nullptr;
      break;
    default:
      RAISE_BAD_TYPE(ts);
  }
  node->TouchGeneration();
}

void ConfigNode::SetIntValue(ThreadStruct* ts, int64_t n) { SetIntegerLike(ts, this, n, false, false); }

void ConfigNode::SetInt64Value(ThreadStruct* ts, int64_t n) { SetIntValue(ts, n); }

void ConfigNode::SetUIntValue(ThreadStruct* ts, uint64_t n) {
  SetIntegerLike(ts, this, static_cast<int64_t>(n), true, false);
}

void ConfigNode::SetUInt64Value(ThreadStruct* ts, uint64_t n) { SetUIntValue(ts, n); }

void ConfigNode::SetBoolValue(ThreadStruct* ts, bool flag) { SetIntegerLike(ts, this, flag ? 1 : 0, false, true); }

void ConfigNode::SetFloatValue(ThreadStruct* ts, double x) {
  switch (nodeType) {
    case CONFIG_NODE_STRING: {
      char buffer[64];
      StoreText(ts, buffer, FormatFloat(buffer, sizeof buffer, x));
      break;
    }
    case CONFIG_NODE_BOOL:
      // NaN is stored as false, the same answer GetBoolValue gives for a float node holding NaN.
      valueWord.i = (x != 0 && !std::isnan(x)) ? 1 : 0;
      break;
    case CONFIG_NODE_INT:
    case CONFIG_NODE_INT64:
      // Truncates toward zero, so 2.9 stores 2 and -2.9 stores -2; NaN stores 0 and values out of
      // range are clamped.
      valueWord.i = DoubleToSigned(x);
      break;
    case CONFIG_NODE_UINT:
    case CONFIG_NODE_UINT64:
      valueWord.u = DoubleToUnsigned(x);
      break;
    case CONFIG_NODE_FLOAT:
      valueWord.f = x;
      break;
    case CONFIG_NODE_TABLE:
      valueWord.table = nullptr;
      break;
    case CONFIG_NODE_DATA:
      valueWord.data = nullptr;
      break;
    case CONFIG_NODE_NODE:
      nodeValue = nullptr;
      break;
    default:
      RAISE_BAD_TYPE(ts);
  }
  TouchGeneration();
}

void ConfigNode::SetTableValue(ThreadStruct* ts, Table* table) {
  switch (nodeType) {
    case CONFIG_NODE_STRING: {
      char buffer[64];
      // The address in decimal, as a label: a null table gives "[TABLE:0]". With at most 20 digits
      // the text always fits, so n is its true length.
      int n = snprintf(buffer, sizeof buffer, "[TABLE:%llu]",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table)));
      StoreText(ts, buffer, static_cast<size_t>(n));
      break;
    }
    case CONFIG_NODE_TABLE:
      valueWord.table = table;
      break;
    case CONFIG_NODE_NODE:
      nodeValue = nullptr;
      break;
    default:
      if (nodeType < CONFIG_NODE_STRING || nodeType > CONFIG_NODE_NODE) RAISE_BAD_TYPE(ts);
      // Clearing the whole word gives each remaining type its empty value: 0, 0.0, false or a null
      // pointer.
      valueWord.u = 0;
      break;
  }
  TouchGeneration();
}

void ConfigNode::SetDataValue(ThreadStruct* ts, Data* data) {
  switch (nodeType) {
    case CONFIG_NODE_STRING: {
      const char* text = data != nullptr && data->dataText != nullptr ? data->dataText : "";
      StoreText(ts, text, strlen(text));
      break;
    }
    case CONFIG_NODE_DATA:
      // Stores the pointer itself, so the node shares the Data with whoever passed it in.
      valueWord.data = data;
      break;
    case CONFIG_NODE_NODE:
      nodeValue = nullptr;
      break;
    default:
      if (nodeType < CONFIG_NODE_STRING || nodeType > CONFIG_NODE_NODE) RAISE_BAD_TYPE(ts);
      valueWord.u = 0;
      break;
  }
  TouchGeneration();
}

void ConfigNode::SetNodeValue(ThreadStruct* ts, ConfigNode* node) {
  switch (nodeType) {
    case CONFIG_NODE_STRING: {
      // A string node keeps the target's full name, which GetNodeValue later looks up as a path
      // from the root.
      const char* text = node != nullptr ? node->GetFullName(ts) : "";
      StoreText(ts, text, strlen(text));
      break;
    }
    case CONFIG_NODE_NODE:
      nodeValue = node;
      nodeValueIncarnation = node != nullptr ? node->incarnation : 0;
      break;
    default:
      if (nodeType < CONFIG_NODE_STRING || nodeType > CONFIG_NODE_NODE) RAISE_BAD_TYPE(ts);
      valueWord.u = 0;
      break;
  }
  TouchGeneration();
}

// ---------------------------------------------------------------------------
// Named subnodes

static ConfigNode* ForcedSubnode(ThreadStruct* ts, ConfigNode* node, const char* path, uint32_t type) {
  ConfigNode* subnode = node->GetSubnode(ts, path, false, false, true, true);
  if (type == CONFIG_NODE_STRING && subnode->nodeType != CONFIG_NODE_STRING) {
    // The value word does not hold text yet; give it some before the setter runs.
    subnode->nodeType = CONFIG_NODE_STRING;
    subnode->StoreText(ts, "", 0);
  }
  // For a type other than string, the value word may still hold bits of the old type, such as a
  // text pointer. The caller must run the matching setter before anything reads the node.
  subnode->nodeType = type;
  return subnode;
}

ConfigNode* ConfigNode::SetSubnodeString(ThreadStruct* ts, const char* path, const char* text) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_STRING);
  n->SetStringValue(ts, text);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeBool(ThreadStruct* ts, const char* path, bool flag) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_BOOL);
  n->SetBoolValue(ts, flag);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeInt64(ThreadStruct* ts, const char* path, int64_t value) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_INT64);
  n->SetInt64Value(ts, value);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeFloat(ThreadStruct* ts, const char* path, double x) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_FLOAT);
  n->SetFloatValue(ts, x);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeTable(ThreadStruct* ts, const char* path, Table* table) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_TABLE);
  n->SetTableValue(ts, table);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeData(ThreadStruct* ts, const char* path, Data* data) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_DATA);
  n->SetDataValue(ts, data);
  return n;
}

ConfigNode* ConfigNode::SetSubnodeNode(ThreadStruct* ts, const char* path, ConfigNode* node) {
  ConfigNode* n = ForcedSubnode(ts, this, path, CONFIG_NODE_NODE);
  n->SetNodeValue(ts, node);
  return n;
}

// The path is looked up as required, so a missing one raises an error before the result is used.
const char* ConfigNode::GetSubnodeString(ThreadStruct* ts, const char* path) {
  return GetSubnode(ts, path, false, true, false, true)->GetStringValue(ts);
}

// ---------------------------------------------------------------------------
// Copying

void ConfigNode::CopyValueFrom(ThreadStruct* ts, ConfigNode* source) {
  switch (source->nodeType) {
    case CONFIG_NODE_STRING:
      SetStringValue(ts, source->GetStringValue(ts));
      break;
    case CONFIG_NODE_BOOL:
      SetBoolValue(ts, source->GetBoolValue(ts));
      break;
    case CONFIG_NODE_INT:
      SetIntValue(ts, source->GetIntValue(ts));
      break;
    case CONFIG_NODE_UINT:
      SetUIntValue(ts, source->GetUIntValue(ts));
      break;
    case CONFIG_NODE_INT64:
      SetInt64Value(ts, source->GetInt64Value(ts));
      break;
    case CONFIG_NODE_UINT64:
      SetUInt64Value(ts, source->GetUInt64Value(ts));
      break;
    case CONFIG_NODE_FLOAT:
      SetFloatValue(ts, source->GetFloatValue(ts));
      break;
    case CONFIG_NODE_TABLE:
      SetTableValue(ts, source->GetTableValue(ts));
      break;
    case CONFIG_NODE_DATA:
      SetDataValue(ts, source->GetData(ts));
      break;
    case CONFIG_NODE_NODE:
      SetNodeValue(ts, source->GetNodeValue(ts));
      break;
    default:
      RAISE_BAD_TYPE(ts);
  }
}

// A copy of source alone: name, type, value and form, no subnodes.
static ConfigNode* CopyOfOneNode(ThreadStruct* ts, ConfigNode* source) {
  // Loaded first, because the type, value and flags read below are settled once the node is
  // loaded.
  if (!source->loaded) source->Load(ts);
  ConfigNode* copy = new_ConfigNode_named(ts, nullptr, source->nameText, source->nameLength);
  try {
    // Set before the value is copied, so that the setter converts into the source's type and
    // nothing is lost on the way.
    copy->nodeType = source->nodeType;
    if (source->nodeType == CONFIG_NODE_NODE) copy->nodeValue = nullptr;
    copy->CopyValueFrom(ts, source);
  } catch (...) {
    // The copy has no parent yet, so nothing else would free it when reading or storing the value
    // raises an error.
    delete_ConfigNode(ts, copy);
    throw;
  }
  copy->isList = source->isList;
  copy->isGroup = source->isGroup;
  // Must follow CopyValueFrom, since StoreText clears this flag.
  copy->valueReadBare = source->valueReadBare;
  return copy;
}

ConfigNode* ConfigNode::Clone(ThreadStruct* ts) {
  // Held for the whole walk, so the subnode counts and positions read below stay valid between
  // steps.
  ConfigTreeLockHolder hold(ts);
  ConfigNode* copy = CopyOfOneNode(ts, this);
  // Level by level with a stack of (original, copy) pairs rather than recursion: a script
  // can build a tree deeper than a thread's stack could follow. Local indexes: cloning
  // leaves the originals' iteration positions alone. A failure part-way frees the copy.
  struct Level {
    ConfigNode* original;
    ConfigNode* copy;
    int64_t next;
  };
  // For a node with subnodes A (which has C) and B, the loop copies A and pushes it, copies C
  // under A's copy, pops A, then goes on to B. Each copy so gets its subnodes in the original
  // order.
  std::vector<Level> levels{Level{this, copy, 0}};
  try {
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next >= level.original->SubnodeCount()) {
        levels.pop_back();
        continue;
      }
      ConfigNode* original = level.original->SubnodeAt(level.next++);
      ConfigNode* parent = level.copy;
      ConfigNode* child = CopyOfOneNode(ts, original);
      // Attached as soon as it is made, so that a later failure frees it along with the top copy.
      parent->AddSubnode(ts, child, nullptr, nullptr, false);
      // CopyOfOneNode has loaded the original by now, so this count takes in the subnodes that
      // loading brings. The push may move the vector's elements, so the reference level must not
      // be used after it.
      if (original->SubnodeCount() > 0) levels.push_back(Level{original, child, 0});
    }
  } catch (...) {
    delete_ConfigNode(ts, copy);
    throw;
  }
  return copy;
}

void ConfigNode::UrlDecodeValue(ThreadStruct* ts) {
  const char* text = GetStringValue(ts);
  // Without a "%" the value is left as it is and the generation stamps are not renewed.
  if (strchr(text, '%') == nullptr) return;
  // Decoding happens in a private copy, because text may point into the node's own storage or to a
  // constant string.
  sstring decoded(text);
  url_decode_in_place(decoded.text);
  SetStringValue(ts, decoded.text);
}

// ---------------------------------------------------------------------------
// Value nodes

// A parentless value node "untitled" of that type (its name prepared once: the
// interpreter makes many).
static ConfigNode* NewValueNode(ThreadStruct* ts, uint32_t type) {
  // A static local is built on the first call and shared by later ones. The node starts with empty
  // text, so each caller must run the setter for its type right after the type is changed.
  static const PreparedNodeName kName("untitled");
  ConfigNode* node = new_ConfigNode_prepared(ts, nullptr, kName, "", 0);
  node->nodeType = type;
  return node;
}

ConfigNode* new_string_value_node(ThreadStruct* ts, const char* text) {
  // The interpreter makes one for nearly every value it gives back: the name is prepared
  // once and the text stored as the node is made, where storing it after the empty text
  // gives the same node.
  static const PreparedNodeName kName("untitleds");
  ConfigNode* node = new_ConfigNode_prepared(ts, nullptr, kName, text, strlen(text));
  // The text went in without a setter, so the stamp that a setter would have renewed is renewed
  // here.
  node->TouchGeneration();
  return node;
}

ConfigNode* new_bool_value_node(ThreadStruct* ts, bool flag) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_BOOL);
  node->SetBoolValue(ts, flag);
  return node;
}

ConfigNode* new_int_value_node(ThreadStruct* ts, int64_t n) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_INT);
  node->SetIntValue(ts, n);
  return node;
}

ConfigNode* new_int64_value_node(ThreadStruct* ts, int64_t n) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_INT64);
  node->SetInt64Value(ts, n);
  return node;
}

ConfigNode* new_uint64_value_node(ThreadStruct* ts, uint64_t n) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_UINT64);
  node->SetUInt64Value(ts, n);
  return node;
}

ConfigNode* new_float_value_node(ThreadStruct* ts, double x) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_FLOAT);
  node->SetFloatValue(ts, x);
  return node;
}

ConfigNode* new_table_value_node(ThreadStruct* ts, Table* table) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_TABLE);
  node->SetTableValue(ts, table);
  return node;
}

ConfigNode* new_data_value_node(ThreadStruct* ts, Data* data) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_DATA);
  node->SetDataValue(ts, data);
  return node;
}

ConfigNode* new_node_value_node(ThreadStruct* ts, ConfigNode* target) {
  ConfigNode* node = NewValueNode(ts, CONFIG_NODE_NODE);
  node->SetNodeValue(ts, target);
  return node;
}

// Copies the value alone into a fresh parentless node; unlike Clone it takes no name, list or
// group flags, or subnodes.
ConfigNode* new_value_node_copy(ThreadStruct* ts, ConfigNode* node) {
  switch (node->nodeType) {
    case CONFIG_NODE_STRING:
      return new_string_value_node(ts, node->GetStringValue(ts));
    case CONFIG_NODE_BOOL:
      return new_bool_value_node(ts, node->GetBoolValue(ts));
    case CONFIG_NODE_INT:
      return new_int_value_node(ts, node->GetIntValue(ts));
    case CONFIG_NODE_UINT:
      // An unsigned node comes back as a signed INT one, the one case here where the copy is made
      // with a different type.
      return new_int_value_node(ts, static_cast<int64_t>(node->GetUIntValue(ts)));
    case CONFIG_NODE_INT64:
      return new_int64_value_node(ts, node->GetInt64Value(ts));
    case CONFIG_NODE_UINT64:
      return new_uint64_value_node(ts, node->GetUInt64Value(ts));
    case CONFIG_NODE_FLOAT:
      return new_float_value_node(ts, node->GetFloatValue(ts));
    case CONFIG_NODE_TABLE:
      return new_table_value_node(ts, node->GetTableValue(ts));
    case CONFIG_NODE_DATA:
      return new_data_value_node(ts, node->GetData(ts));
    case CONFIG_NODE_NODE:
      return new_node_value_node(ts, node->GetNodeValue(ts));
    default:
      RAISE_BAD_TYPE(ts);
  }
}

// ---------------------------------------------------------------------------
// Named access

const char* config_get_string(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetStringValue(ts);
}

int64_t config_get_int(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetIntValue(ts);
}

double config_get_float(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetFloatValue(ts);
}

bool config_get_bool(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetBoolValue(ts);
}

int64_t config_get_byte_size(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetByteSizeValue(ts);
}

int64_t config_get_octal(ThreadStruct* ts, ConfigNode* node, const char* path) {
  return Required(ts, node, path)->GetOctalValue(ts);
}

// The value assignments that the path setters and the key setters share: a value written
// as its text; a text also marks the node modified unless its path is a working value.
static ConfigNode* AssignText(ThreadStruct* ts, ConfigNode* target, const char* path, const char* text) {
  target->AssignString(ts, text);
  // The mark is made after the text is stored. Integers and bools set by name go through
  // AssignInteger and AssignBool, which set no mark.
  if (!IsWorkingValuePath(path)) target->MarkModified(ts, true, false);
  return target;
}

// The target becomes a string node holding the decimal text: -5 is stored as "-5", and
// config_get_int parses it back.
static ConfigNode* AssignInteger(ThreadStruct* ts, ConfigNode* target, int64_t n) {
  char buffer[32];
  FormatSigned(buffer, sizeof buffer, n);
  target->AssignString(ts, buffer);
  return target;
}

static ConfigNode* AssignBool(ThreadStruct* ts, ConfigNode* target, bool flag) {
  // These are spellings that TextIsTrue understands, so config_get_bool returns the same flag.
  target->AssignString(ts, flag ? "true" : "false");
  return target;
}

ConfigNode* config_set_string(ThreadStruct* ts, ConfigNode* node, const char* path, const char* text) {
  // Covers both the lookup and the store, so no other thread holding the lock can come between
  // making the node and giving it a value.
  ConfigTreeLockHolder hold(ts);
  return AssignText(ts, GetOrCreate(ts, node, path), path, text);
}

ConfigNode* config_set_sstring(ThreadStruct* ts, ConfigNode* node, const char* path, const sstring& text) {
  return config_set_string(ts, node, path, text.text);
}

ConfigNode* config_set_integer(ThreadStruct* ts, ConfigNode* node, const char* path, int64_t n) {
  ConfigTreeLockHolder hold(ts);
  return AssignInteger(ts, GetOrCreate(ts, node, path), n);
}

ConfigNode* config_set_bool(ThreadStruct* ts, ConfigNode* node, const char* path, bool flag) {
  ConfigTreeLockHolder hold(ts);
  return AssignBool(ts, GetOrCreate(ts, node, path), flag);
}

// The key's node among node's own subnodes, made when missing (as the path lookup makes
// it); null when the path lookup would treat the key or the node otherwise.
static ConfigNode* OwnKey(ThreadStruct* ts, ConfigNode* node, const char* key) {
  // A null node also returns null here, so the general setter gets to raise the usual error for
  // it.
  if (node == nullptr || !node->loaded || node->fileType == CONFIG_FILE_DIRECTORY) return nullptr;
  const size_t length = strlen(key);
  // A dotted key such as "a.b" names a node further down, which takes the full path lookup.
  if (length == 0 || memchr(key, '.', length) != nullptr) return nullptr;
  GlobalsStruct* gs = ts->gs;
  // These nodes are told apart by identity, not by name, so a node that merely shares a name with
  // one of them keeps the short way.
  if (gs != nullptr && (node == gs->root || node == gs->currentLanguage || node == gs->languages ||
                        node == gs->docs || node == gs->englishLanguage))
    return nullptr;
  ConfigNode* found = node->FindDirectSubnode(ts, key, length);
  if (found != nullptr) return found;
  found = new_ConfigNode_named(ts, node, key, length);
  node->AddSubnode(ts, found, nullptr, nullptr, false);
  return found;
}

ConfigNode* config_set_key_string(ThreadStruct* ts, ConfigNode* node, const char* key, const char* text) {
  ConfigTreeLockHolder hold(ts);
  ConfigNode* target = OwnKey(ts, node, key);
  // The general setter takes the same lock again while it is held here. In this branch the key is
  // passed on as a path.
  if (target == nullptr) return config_set_string(ts, node, key, text);
  return AssignText(ts, target, key, text);
}

ConfigNode* config_set_key_integer(ThreadStruct* ts, ConfigNode* node, const char* key, int64_t n) {
  ConfigTreeLockHolder hold(ts);
  ConfigNode* target = OwnKey(ts, node, key);
  if (target == nullptr) return config_set_integer(ts, node, key, n);
  return AssignInteger(ts, target, n);
}

ConfigNode* config_set_key_bool(ThreadStruct* ts, ConfigNode* node, const char* key, bool flag) {
  ConfigTreeLockHolder hold(ts);
  ConfigNode* target = OwnKey(ts, node, key);
  if (target == nullptr) return config_set_bool(ts, node, key, flag);
  return AssignBool(ts, target, flag);
}

// Clearing is optional work: a null node or a missing path is passed over in silence. The lookup
// is neither required nor creating, so it can return null and makes no node just to clear it.
void config_clear_modified(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) return;
  ConfigNode* target = node->GetSubnode(ts, path, false, false, false, true);
  if (target != nullptr) target->ClearModified(ts, true);
}
