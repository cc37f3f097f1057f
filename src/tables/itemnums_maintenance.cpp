// Maintenance of item-number dictionaries: the debugging listing, the consistency check
// and repair, and the text form written by Export and read back by Import.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "tables/itemnums.h"
#include "tables/itemnums_database.h"
#include "tables/table_access.h"
#include "tables/table_support.h"

namespace {

const int kExportCategory = 10;  // "d"
const int kImportCategory = 11;  // "D"
// The largest item number a text-form file may give. Larger numbers would make the
// offsets file (8 bytes per number up to the largest) absurdly large.
const int64_t kMaxImportedItemNumber = int64_t{1} << 32;

std::ostream& Out(ThreadStruct* ts) { return *ts->outputStream; }

// "%" first, so that the escapes written for line breaks are not escaped again.
std::string EscapeLineBreaks(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    if (*p == '%')
      out += "%25";
    else if (*p == '\n')
      out += "%0A";
    else if (*p == '\r')
      out += "%0D";
    else
      out += *p;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of EscapeLineBreaks: %25, %0A and %0D (either case); any other "%" stays.
std::string UnescapeLineBreaks(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    if (p[0] == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      int value = HexValue(p[1]) * 16 + HexValue(p[2]);
      if (value == '%' || value == '\n' || value == '\r') {
        out += static_cast<char>(value);
        p += 2;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

void RaiseImportLineError(ThreadStruct* ts, const char* key, int64_t line, const char* path,
                          const sstring& third) {
  SetErrorParameter(ts, 1, DecimalText(line));
  SetErrorParameter(ts, 2, sstring(path));
  SetErrorParameter(ts, 3, third);
  RaiseMessage(ts, key, __FILE__, __LINE__);
}

// Puts the folder built at from in the place of the folder at to, in one step when the
// file system can swap two names; afterwards from holds what to held (if anything).
void SwapIntoPlace(ThreadStruct* ts, const sstring& from, const sstring& to) {
  if (!FileExists(ts, to)) {
    RenameWithRetry(ts, from, to, true, false);
    return;
  }
  if (renameat2(AT_FDCWD, from.text, AT_FDCWD, to.text, RENAME_EXCHANGE) == 0) return;
  // No atomic swap here: move the old folder aside first. An open that finds the folder
  // missing and the aside copy present takes the aside copy back.
  sstring aside = to + ".old";
  DeletePath(ts, aside, true, false, true);
  RenameWithRetry(ts, to, aside, true, false);
  RenameWithRetry(ts, from, to, true, false);
  RenameWithRetry(ts, aside, from, true, false);
}

// The consistency of a dictionary's files as they lie on disk (the layout is described in
// itemnums.h). Problems are counted, and the first few printed as "!!!" lines.
class DictionaryFileCheck {
 public:
  // emptyText tells whether a stored text reads as the empty text (the host field's
  // compact form has a flag byte).
  DictionaryFileCheck(std::ostream& out, const sstring& folder, std::function<bool(const char*, int64_t)> emptyText)
      : o(out), directory(folder), isEmpty(std::move(emptyText)) {}

  void Problem(const std::string& text) {
    if (++problems <= kShownProblems) o << "    !!! " << directory << ": " << text << "\n";
    if (problems == kShownProblems + 1) o << "    !!! (further problems of this dictionary suppressed)\n";
  }

  // pool, offsets_by_num, nums_by_item and header of the folder. A header that is not
  // clean (a writer died; the next writable open rebuilds the counts) is checked only for
  // what holds anyway: every text its number points at lies whole in the pool, and the
  // root item is empty. A clean one also for its counts: the files are as long as they
  // count, and every slot names an item with a text and every such item has one slot.
  int64_t Run(const sstring& poolPath, const sstring& offsetsPath, const sstring& numsPath) {
    int64_t words[3] = {0, 0, 0};
    sstring headerPath = JoinPath(directory, "header");
    int64_t headerSize = SizeOf(headerPath);
    if (headerSize < kHeaderBytes || !ReadAt(headerPath, 0, words, kHeaderBytes)) {
      Problem("the header is missing or cut short");
      return problems;
    }
    bool clean = words[0] == kHeaderCleanMark;
    int64_t numItems = words[1];
    int64_t occupied = words[2];
    int64_t poolSize = SizeOf(poolPath);
    int64_t offsetsSize = SizeOf(offsetsPath);
    int64_t numsSize = SizeOf(numsPath);
    if (poolSize < kPoolFirstText || offsetsSize < 0 || numsSize < 0) {
      Problem("a data file is missing or cut short");
      return problems;
    }
    int64_t poolEnd = 0;
    ReadAt(poolPath, 0, &poolEnd, 8);
    int64_t entries = offsetsSize / 8 - 1;
    if (clean) {
      if (numItems < 1) Problem("the header counts " + std::to_string(numItems) + " items; the root item is one");
      if (poolEnd < kPoolFirstText || poolEnd > poolSize)
        Problem("the pool ends at " + std::to_string(poolSize) + " bytes; its texts reach " + std::to_string(poolEnd));
      if (offsetsSize % 8 != 0 || entries < numItems)
        Problem("offsets_by_num holds " + std::to_string(std::max<int64_t>(entries, 0)) + " numbers; the header counts " +
                std::to_string(numItems));
      if (numsSize % 8 != 0 || numsSize < 8 || occupied > numsSize / 8)
        Problem("nums_by_item is " + std::to_string(numsSize) + " bytes; the header counts " +
                std::to_string(occupied) + " slots in use");
      entries = std::min(entries, numItems);
    }
    if (poolEnd < kPoolFirstText || poolEnd > poolSize) poolEnd = poolSize;
    if (problems > 0) return problems;

    // Every number's text lies whole in the pool.
    Mapping pool(poolPath, poolSize);
    std::vector<bool> withText(static_cast<size_t>(std::max<int64_t>(entries, 0)) + 1, false);
    int64_t texts = 0;
    std::vector<int64_t> block(kBlockEntries);
    for (int64_t first = 1; first <= entries; first += kBlockEntries) {
      int64_t count = std::min(kBlockEntries, entries - first + 1);
      if (!ReadAt(offsetsPath, first * 8, block.data(), count * 8)) {
        Problem("offsets_by_num cannot be read");
        return problems;
      }
      for (int64_t j = 0; j < count; j++) {
        int64_t n = first + j;
        int64_t offset = block[static_cast<size_t>(j)];
        if (offset == 0 || offset == -1) continue;  // no item (a purged number)
        if (offset < kPoolFirstText || offset >= poolEnd || pool.bytes == nullptr) {
          Problem("item " + std::to_string(n) + " points at " + std::to_string(offset) + ", outside the pool's texts");
          continue;
        }
        const void* end = memchr(pool.bytes + offset, 0, static_cast<size_t>(poolEnd - offset));
        if (end == nullptr) {
          Problem("the text of item " + std::to_string(n) + " runs past the end of the pool");
          continue;
        }
        int64_t length = static_cast<const char*>(end) - (pool.bytes + offset);
        if (n == 1 && !isEmpty(pool.bytes + offset, length)) Problem("the root item 1 is not empty");
        withText[static_cast<size_t>(n)] = true;
        texts++;
      }
    }
    if (!clean) return problems;

    // Every slot names an item with a text, once; every item with a text has its slot.
    int64_t slots = numsSize / 8;
    int64_t used = 0;
    std::vector<bool> slotted(withText.size(), false);
    for (int64_t first = 0; first < slots; first += kBlockEntries) {
      int64_t count = std::min(kBlockEntries, slots - first);
      if (!ReadAt(numsPath, first * 8, block.data(), count * 8)) {
        Problem("nums_by_item cannot be read");
        return problems;
      }
      for (int64_t j = 0; j < count; j++) {
        int64_t n = block[static_cast<size_t>(j)];
        if (n == 0) continue;
        used++;
        if (n < 1 || n > entries || !withText[static_cast<size_t>(n)]) {
          Problem("hash slot " + std::to_string(first + j) + " names item " + std::to_string(n) + ", which has no text");
        } else if (slotted[static_cast<size_t>(n)]) {
          Problem("item " + std::to_string(n) + " has two hash slots");
        } else {
          slotted[static_cast<size_t>(n)] = true;
        }
      }
    }
    if (used != occupied)
      Problem("the header counts " + std::to_string(occupied) + " hash slots in use; nums_by_item has " + std::to_string(used));
    if (used < texts) Problem(std::to_string(texts - used) + " items have no hash slot");
    return problems;
  }

 private:
  static constexpr int64_t kShownProblems = 10;
  static constexpr int64_t kBlockEntries = 8192;
  static constexpr int64_t kHeaderBytes = 24;
  static constexpr int64_t kHeaderCleanMark = 24;
  static constexpr int64_t kPoolFirstText = 8;

  // A file mapped for reading (nothing for an empty one).
  struct Mapping {
    const char* bytes = nullptr;
    int64_t size = 0;
    Mapping(const sstring& path, int64_t length) : size(length) {
      int fd = open(path.text, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || size <= 0) {
        if (fd >= 0) close(fd);
        return;
      }
      void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      if (p != MAP_FAILED) bytes = static_cast<const char*>(p);
    }
    ~Mapping() {
      if (bytes != nullptr) munmap(const_cast<char*>(bytes), static_cast<size_t>(size));
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
  };

  static int64_t SizeOf(const sstring& path) {
    struct stat st;
    if (stat(path.text, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  static bool ReadAt(const sstring& path, int64_t offset, void* into, int64_t size) {
    int fd = open(path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = pread(fd, into, static_cast<size_t>(size), static_cast<off_t>(offset));
    close(fd);
    return got == size;
  }

  std::ostream& o;
  sstring directory;
  std::function<bool(const char*, int64_t)> isEmpty;
  int64_t problems = 0;
};

}  // namespace

namespace {

// The dotted quad of a compact address (flag byte and four octets) written into text;
// returns its length. Written in place: the scan of a host field's new items forms
// every address.
size_t DottedQuad(const char* stored, char text[16]) {
  const auto flag = static_cast<unsigned char>(stored[0]);
  size_t at = 0;
  for (int j = 0; j < 4; j++) {
    unsigned octet = (flag & (0x10 << j)) != 0 ? 0u : static_cast<unsigned char>(stored[1 + j]);
    if (j > 0) text[at++] = '.';
    if (octet >= 100) text[at++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) text[at++] = static_cast<char>('0' + octet / 10 % 10);
    text[at++] = static_cast<char>('0' + octet % 10);
  }
  return at;
}

}  // namespace

std::string Itemnums::TextFormString(const char* stored, int64_t length) const {
  std::string text;
  AppendTextForm(stored, length, text);
  return text;
}

void Itemnums::AppendTextForm(const char* stored, int64_t length, std::string& out) const {
  if (hostField && length > 0) {
    const auto flag = static_cast<unsigned char>(stored[0]);
    if (length == 5 && (flag & 0x0F) == 1) {
      char text[16];
      out.append(text, DottedQuad(stored, text));
      return;
    }
    if ((flag & 0x0F) == 2) {
      stored++;
      length--;
    }
  }
  out.append(stored, static_cast<size_t>(length));
}

void Itemnums::UseDirectory(ThreadStruct* ts, const sstring& path) {
  if (mapped) RAISE_TABLE_MESSAGE(ts, "Internal: itemnums table " + directory + " moved while open");
  directory = path;
  poolPath = JoinPath(directory, "pool");
  offsetsPath = JoinPath(directory, "offsets_by_num");
  numsPath = JoinPath(directory, "nums_by_item");
}

void Itemnums::Dump(ThreadStruct* ts, std::ostream* out) {
  EnsureOpen(ts);
  std::ostream& o = out != nullptr ? *out : Out(ts);
  o << "---- Dumping items from itemnum table " << directory << " (cache=" << (inMemory ? 1 : 0)
    << "): \n";
  o << "Hash table size: " << slotCount << "\n";
  o << "numitems: " << numItems << "\n";
  for (int64_t n = 1; n <= numItems; n++) {
    if (!inMemory && n >= offsetsCapacity) {
      o << "  num " << n << ": [NOT YET ALLOCATED IN OFFSETS_BY_NUM]\n";
      continue;
    }
    int64_t length;
    const char* stored = StoredTextOfNum(ts, n, length);
    if (stored == nullptr) {
      o << "  num " << n << ": {no offset for this number -- removed?}\n";
      continue;
    }
    o << "  num " << n << ": " << TextFormString(stored, length) << "\n";
  }
  o << "nums_by_item_size: " << slotCount << "\n";
  int64_t occupied = 0;
  for (int64_t s = 0; s < slotCount; s++) {
    int64_t v = ReadSlot(ts, s);
    if (v == 0) continue;
    o << "  slot " << s << ": " << v << "\n";
    occupied++;
  }
  o << "offsets_by_num_size: " << offsetsCapacity << "\n";
  for (int64_t n = 1; n <= numItems && (inMemory || n < offsetsCapacity); n++) {
    int64_t offset = ReadOffset(ts, n);
    if (offset >= 0) o << "  num " << n << " -> offset " << offset << "\n";
  }
  o << "Total slots occupied: " << occupied << "\n";
  o << "---------- END OF DUMP\n";
  o.flush();
}

int64_t Itemnums::Repair(ThreadStruct* ts, int64_t* checked) {
  bool repair = false;
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr) {
    ConfigNode* node = ts->gs->volatileRoot->GetSubnode(ts, "repair", false, false, false, false);
    if (node != nullptr) repair = node->GetBoolValue(ts);
  }
  std::ostream& o = Out(ts);
  int64_t errors = 0;
  // The files first, as they lie on disk: opening them would already mend what it can.
  if (!inMemory) {
    // An open writable copy is checked as its repair leaves the files (it may change
    // them below).
    if (mapped && !readOnly) RepairBeforeChange(ts);
    if (mapped) Close(ts);
    auto empty = [this](const char* stored, int64_t length) { return TextFormString(stored, length).empty(); };
    if (FileExists(ts, directory)) errors += DictionaryFileCheck(o, directory, empty).Run(poolPath, offsetsPath, numsPath);
  }
  EnsureOpen(ts);
  // Its own repair comes before any change below.
  if (!readOnly) RepairBeforeChange(ts);
  bool filesSound = errors == 0;
  for (int64_t n = 1; n <= numItems; n++) {
    int64_t length;
    const char* stored = StoredTextOfNum(ts, n, length);
    // A number without a text is one a purge took back (or one never handed out).
    if (stored == nullptr) continue;
    std::string text = TextFormString(stored, length);
    bool empty = text.empty();
    // Each text is found under its own number: no text twice, no slot astray.
    if (filesSound && !empty) {
      int64_t found = FindNumFromItem(ts, text.c_str());
      if (found != n) {
        errors++;
        o << "    !!! Item " << n << " ('" << text << "') is found as item " << found << " in " << directory << "\n";
      }
    }
    if (n != 1 && empty) {
      errors++;
      o << "    !!! Corrupt item detected with itemnum=" << n << "; item is empty and not itemnum=1\n";
      if (repair) {
        sstring text = sstring("item#") + DecimalText(n);
        o << "        REPAIRING: Setting itemnum " << n << " to '" << text << "', in the " << directory
          << " field\n";
        o.flush();
        if (readOnly) RaiseReadOnlyAdd(ts, n, text.text);
        int64_t textLength = text.length;
        const char* form = StoredForm(ts, text.text, textLength);
        int64_t present;
        uint64_t h;
        int64_t slot = FindSlot(ts, form, textLength, present, &h);
        AddItemAtSlot(ts, slot, n, form, textLength, h);
        lastItemValid = false;
        const char* now = GetItemFromNum(ts, n);
        o << "        REPAIRED: NOW itemnum " << n << " is '" << (now != nullptr ? now : "") << "'\n";
      }
    }
    o.flush();
    ts->ResetTempStrings();
  }
  o << "  Done checking itemnums for " << directory << "; checked items 1 through " << numItems
    << "; found " << errors << " errors\n";
  o.flush();
  if (checked != nullptr) *checked = numItems;
  return errors;
}

void Itemnums::Export(ThreadStruct* ts, int64_t fieldNum, const char* path, TableAccess* markingTable) {
  EnsureOpen(ts);
  if (std::ostream* d = ts->DebugLine(kExportCategory)) *d << "Exporting itemnums for " << fieldNum << "\n";
  FILE* file = OpenFileOrFail(ts, path, "w");
  try {
    int64_t markedRows = markingTable != nullptr ? markingTable->GetNumRows() : 0;
    for (int64_t n = 1; n <= numItems; n++) {
      if (markingTable != nullptr && (n >= markedRows || markingTable->GetIntCell(ts, n, 0, false) != 1))
        continue;
      int64_t length;
      const char* stored = StoredTextOfNum(ts, n, length);
      if (stored == nullptr) continue;
      std::string line = EscapeLineBreaks(TextFormString(stored, length).c_str());
      if (fprintf(file, "%" PRId64 "=%s\r\n", n, line.c_str()) < 0) {
        int error = errno;
        RAISE_TABLE_MESSAGE(ts, sstring("Error writing '") + path + "': " + ErrnoText(error));
      }
    }
  } catch (...) {
    fclose(file);
    throw;
  }
  CloseFile(ts, file);
}

void Itemnums::Import(ThreadStruct* ts, ItemnumsDatabase* owner, int64_t fieldNum, const char* path) {
  if (owner == nullptr) RAISE_TABLE_MESSAGE(ts, "Internal: Itemnums::Import() without a database");
  owner->CloseItemnums(ts, fieldNum);
  Itemnums* fresh = owner->GetItemnums(ts, fieldNum);
  sstring finalDirectory = fresh->directory;
  // The new dictionary is built beside the old one, which stays untouched until the
  // whole file has been read.
  sstring workDirectory = finalDirectory + ".import";
  DeletePath(ts, workDirectory, true, false, true);
  fresh->UseDirectory(ts, workDirectory);
  FILE* file = nullptr;
  try {
    fresh->Dump(ts, nullptr);
    file = OpenFileOrFail(ts, path, "rb");
    int64_t lineNumber = 0;
    while (true) {
      fstring* read = ReadLine(ts, file);
      if (read->length == 0) {
        read->Release();
        break;
      }
      lineNumber++;
      std::string line(read->buffer, read->length);
      read->Release();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t equals = line.find('=');
      if (line.empty() || equals == std::string::npos) {
        RAISE_TABLE_MESSAGE(
            ts, "Syntax error in line " + DecimalText(lineNumber) + " of file " + path + "; no '=' in itemnum record");
      }
      int64_t n = 0;
      bool number = equals > 0 && equals <= 11;
      for (size_t i = 0; number && i < equals; i++) {
        if (line[i] < '0' || line[i] > '9') number = false;
        else n = n * 10 + (line[i] - '0');
      }
      if (!number || n < 1 || n > kMaxImportedItemNumber) {
        RaiseImportLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", lineNumber, path,
                             sstring(line.substr(0, equals).c_str()));
      }
      std::string text = UnescapeLineBreaks(line.c_str() + equals + 1);
      if (std::ostream* d = ts->DebugLine(kImportCategory))
        *d << "Adding itemnum=" << n << "; item='" << text << "'\n";
      if (fresh->readOnly) fresh->RaiseReadOnlyAdd(ts, n, text.c_str());

      int64_t length = fresh->CutLength(text.c_str());
      const char* stored = fresh->StoredForm(ts, text.c_str(), length);
      int64_t oldLength;
      const char* old = fresh->StoredTextOfNum(ts, n, oldLength);
      if (old != nullptr) {
        // The same line again (the root item "1=" among them) changes nothing.
        if (oldLength == length && memcmp(old, stored, static_cast<size_t>(length)) == 0) continue;
        RaiseImportLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER", lineNumber,
                             path, DecimalText(n));
      }
      int64_t present;
      uint64_t h;
      int64_t slot = fresh->FindSlot(ts, stored, length, present, &h);
      if (present != 0) {
        RaiseImportLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_ITEM", lineNumber,
                             path, DecimalText(present));
      }
      fresh->AddItemAtSlot(ts, slot, n, stored, length, h);
    }
    CloseFile(ts, file);
    // Writes the new dictionary's header and pool position.
    owner->CloseItemnums(ts, fieldNum);
  } catch (...) {
    if (file != nullptr) fclose(file);
    try {
      owner->CloseItemnums(ts, fieldNum);
    } catch (...) {
      // The first error is the one reported.
    }
    DeletePath(ts, workDirectory, true, false, false);
    throw;
  }
  SwapIntoPlace(ts, workDirectory, finalDirectory);
  DeletePath(ts, workDirectory, true, false, true);
}
