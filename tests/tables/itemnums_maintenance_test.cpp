/*
 * Exercises a dictionary of numbered texts as it is written to a text file, read back, checked,
 * repaired and listed. Texts go in through GetNumFromItem or AddItemWithNum, Export turns them
 * into "number=text" lines, and Import builds a replacement dictionary from such lines. Because a
 * successful import puts new folders in the place of the old, dictionary pointers are fetched
 * again afterwards. Results are checked through lookups in both directions, the folder list, the
 * captured output and the raised errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "tables/itemnums.h"
#include "tables_test_support.h"

namespace fs = std::filesystem;

namespace {

void WriteFileText(const std::string& path, const std::string& text) {
  // Binary mode keeps the CR LF and lone LF endings of the test data byte for byte; the "e" is the
  // C library's close-on-exec flag.
  FILE* f = fopen(path.c_str(), "wbe");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Member order matters: db is built from c.ts and dir, and field from db. Destruction runs the
// other way, so the database goes before the folder it works in.
struct MaintenanceFixture {
  TablesContext c;
  ScratchDir dir;
  FakeItemnumsDatabase db{c.ts, (dir.path / "items").string()};
  int64_t field = db.AddField("page", true, false);

  // Asks the database each time instead of keeping a pointer, since imports and CloseItemnums come
  // between uses.
  Itemnums* Items() { return db.GetItemnums(c.ts, field); }
  std::string ExportText(TableAccess* marks = nullptr) {
    std::string path = (dir.path / "export.txt").string();
    Items()->Export(c.ts, field, path.c_str(), marks);
    return ReadFileText(path);
  }
  // Reuses one path, so each call overwrites the previous import file.
  // BadImportFilesLeaveTheOldDictionary relies on this when it imports from a path worked out
  // once.
  std::string WriteImportFile(const std::string& text) {
    std::string path = (dir.path / "import.txt").string();
    WriteFileText(path, text);
    return path;
  }
  void Import(const std::string& path) { Itemnums::Import(c.ts, &db, field, path.c_str()); }
  std::string Text(int64_t n) {
    const char* t = Items()->GetItemFromNum(c.ts, n);
    return t != nullptr ? t : "<none>";
  }
  // Directory iteration has no fixed order, so a caller expecting more than one folder must sort
  // the result.
  std::vector<std::string> Folders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path / "items")) names.push_back(e.path().filename());
    return names;
  }
};

}  // namespace

// The root item already holds number 1, so the first added text gets 2. Escaping "%" itself as
// "%25" is what keeps a literal "%0A" apart from a line feed: it is written as "%250A".
TEST(ItemnumsExport, WritesOneLinePerItemWithLineBreaksEscaped) {
  MaintenanceFixture f;
  Itemnums* items = f.Items();
  for (const char* t : {"a", "b\nc", "x\r\ny", "50%", "%0A is not a line feed", "caf\xC3\xA9"})
    items->GetNumFromItem(f.c.ts, t, true);
  // Leaves 8 and 9 without items, and the export has no lines for them.
  items->AddItemWithNum(f.c.ts, 10, "ten");
  EXPECT_EQ(f.ExportText(),
            "1=\r\n2=a\r\n3=b%0Ac\r\n4=x%0D%0Ay\r\n5=50%25\r\n6=%250A is not a line feed\r\n7=caf\xC3\xA9\r\n10=ten\r\n");

  // Marked numbers only: row n, column 0 holds 1; numbers past the rows are skipped.
  FakeTable marks;
  // Rows 0 and 2 are marked. No item has number 0, and the root's row 1 is unmarked, which leaves
  // only item 2.
  marks.cells = {1, 0, 1};
  EXPECT_EQ(f.ExportText(&marks), "2=a\r\n");
}

// Export and import are a true round trip: the same numbers, texts with line breaks
// and "%", gaps in the numbering, and the host field's compact form.
TEST(ItemnumsExport, ImportReproducesTheNumbers) {
  MaintenanceFixture f;
  int64_t host = f.db.AddField("host", false, true);
  Itemnums* items = f.Items();
  Itemnums* hosts = f.db.GetItemnums(f.c.ts, host);
  // "%25" and "%0d%0A" already look like escapes, so they would come back changed if "%" were not
  // escaped. The empty text adds nothing and gets the root's number 1.
  std::vector<std::string> texts = {"one", "two\nlines", "cr\rhere", "100%", "%25", "%0d%0A", "tab\there", ""};
  std::vector<int64_t> numbers;
  for (int i = 0; i < 2000; i++) texts.push_back("/page/" + std::to_string(i));
  for (const std::string& t : texts) numbers.push_back(items->GetNumFromItem(f.c.ts, t.c_str(), true));
  // The texts before this end at 2008 (2 to 8, then 2000 pages from 9), so 2009 to 4999 stay
  // without items.
  items->AddItemWithNum(f.c.ts, 5000, "far away");
  std::vector<std::string> hostTexts = {"10.0.0.1", "1.2.3.300", "0.0.0.0", "Name.Example.org"};
  std::vector<int64_t> hostNumbers;
  for (const std::string& t : hostTexts) hostNumbers.push_back(hosts->GetNumFromItem(f.c.ts, t.c_str(), true));

  std::string exported = f.ExportText();
  std::string hostPath = (f.dir.path / "hosts.txt").string();
  hosts->Export(f.c.ts, host, hostPath.c_str(), nullptr);
  f.Import(f.WriteImportFile(exported));
  Itemnums::Import(f.c.ts, &f.db, host, hostPath.c_str());

  // The imports replaced both dictionaries, so the earlier pointers must not be used from here on.
  items = f.Items();
  hosts = f.db.GetItemnums(f.c.ts, host);
  // GetNumItems gives the highest number, not how many numbers have items.
  EXPECT_EQ(items->GetNumItems(f.c.ts), 5000);
  for (size_t i = 0; i < texts.size(); i++) {
    // Number to text and text to number are checked separately, since they read different tables:
    // the offsets and the hash slots.
    ASSERT_EQ(f.Text(numbers[i]), texts[i]) << i;
    ASSERT_EQ(items->GetNumFromItem(f.c.ts, texts[i].c_str(), false), numbers[i]) << i;
  }
  EXPECT_EQ(f.Text(5000), "far away");
  EXPECT_EQ(f.Text(4999), "<none>");
  for (size_t i = 0; i < hostTexts.size(); i++) {
    EXPECT_EQ(std::string(hosts->GetItemFromNum(f.c.ts, hostNumbers[i])), hostTexts[i]);
    EXPECT_EQ(hosts->GetNumFromItem(f.c.ts, hostTexts[i].c_str(), false), hostNumbers[i]);
  }
  EXPECT_EQ(hosts->FindNumFromItem(f.c.ts, "1.2.3.44"), -1);
  EXPECT_EQ(f.ExportText(), exported);
  // The new folders took the old ones' places; nothing is left beside them.
  std::vector<std::string> folders = f.Folders();
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"host", "page"}));
  // Lines from a Windows installation end in CR LF.
  f.Import(f.WriteImportFile("1=\r\n2=windows\r\n"));
  EXPECT_EQ(f.Text(2), "windows");
  // An import replaces the dictionary and does not merge into it: the count falls from 5000 to 2.
  EXPECT_EQ(f.Items()->GetNumItems(f.c.ts), 2);
}

// Numbers without an item (those an import skipped, or a purge took back) are no
// damage; a non-root number whose text is empty is, and a repair gives it a text.
TEST(ItemnumsExport, ImportWithGapsThenRepair) {
  MaintenanceFixture f;
  f.Items()->GetNumFromItem(f.c.ts, "replaced", true);
  // The file has no line for 1, yet the root item is there after the import.
  f.Import(f.WriteImportFile("7=x\n"));
  Itemnums* items = f.Items();
  EXPECT_EQ(items->GetNumItems(f.c.ts), 7);
  EXPECT_EQ(f.Text(7), "x");
  EXPECT_EQ(f.Text(1), "");
  for (int n = 2; n <= 6; n++) EXPECT_EQ(f.Text(n), "<none>");
  EXPECT_EQ(items->FindNumFromItem(f.c.ts, "replaced"), -1);

  std::string directory = items->directory.text;
  // The captured output only grows, so each check cuts off what was there before its own Repair
  // call.
  std::string before = f.c.Output();
  items->Repair(f.c.ts);
  EXPECT_EQ(f.c.Output().substr(before.size()),
            "  Done checking itemnums for " + directory + "; checked items 1 through 7; found 0 errors\n");

  // Item 3 made to point at the root's empty text.
  f.db.CloseItemnums(f.c.ts, f.field);
  {
    // Offsets are 8 bytes each, indexed by number: the root's is at byte 8 and item 3's at byte
    // 24. The dictionary is closed during the edit so that the next opening reads the changed
    // file.
    int64_t rootOffset = 0;
    std::fstream offsets(directory + "/offsets_by_num", std::ios::in | std::ios::out | std::ios::binary);
    offsets.seekg(8);
    offsets.read(reinterpret_cast<char*>(&rootOffset), 8);
    offsets.seekp(3 * 8);
    offsets.write(reinterpret_cast<const char*>(&rootOffset), 8);
  }
  items = f.Items();
  before = f.c.Output();
  // The one bad offset counts twice: item 3 has no hash slot, and its text is empty though it is
  // not the root. The third line is the closing summary.
  EXPECT_EQ(items->Repair(f.c.ts), 2);
  std::vector<std::string> lines = Lines(f.c.Output().substr(before.size()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "    !!! " + directory + ": 1 items have no hash slot");
  EXPECT_EQ(lines[1], "    !!! Corrupt item detected with itemnum=3; item is empty and not itemnum=1");
  EXPECT_EQ(f.Text(3), "");  // checking alone changes nothing

  // Repair only reports until this setting is "true"; from here on it also changes the dictionary.
  config_set_string(f.c.ts, f.c.gs->volatileRoot, "repair", "true");
  // Takes number 8, the next after 7, so the text the repair picks for item 3 already belongs to
  // another number.
  items->GetNumFromItem(f.c.ts, "item#3", true);  // a repair text that is taken already
  before = f.c.Output();
  items->Repair(f.c.ts);
  lines = Lines(f.c.Output().substr(before.size()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "        REPAIRING: Setting itemnum 3 to 'item#3', in the " + directory + " field");
  EXPECT_EQ(lines[3], "        REPAIRED: NOW itemnum 3 is 'item#3'");
  EXPECT_EQ(f.Text(3), "item#3");
  // The text that was there first keeps its number for lookups.
  EXPECT_EQ(items->FindNumFromItem(f.c.ts, "item#3"), 8);

  before = f.c.Output();
  items->Repair(f.c.ts);
  lines = Lines(f.c.Output().substr(before.size()));
  ASSERT_FALSE(lines.empty());
  // Items 3 and 8 now share a text that lookups give to 8, and one error is still counted after
  // the repair.
  EXPECT_EQ(lines.back(), "  Done checking itemnums for " + directory + "; checked items 1 through 8; found 1 errors");
}

// A file that cannot be imported leaves the old dictionary as it was.
TEST(ItemnumsExport, BadImportFilesLeaveTheOldDictionary) {
  MaintenanceFixture f;
  f.Items()->GetNumFromItem(f.c.ts, "keep", true);
  f.Items()->GetNumFromItem(f.c.ts, "also kept", true);
  std::string path = (f.dir.path / "import.txt").string();
  // Raised is either the whole message or a message key. With a key, the parameters are the line
  // number, the path and the offending number as written; for a duplicate item, the last is the
  // number that already has the text, such as 1 for "2=", since the root owns the empty text.
  struct Case {
    std::string file;
    std::string raised;
    std::vector<std::string> parameters;  // param1..param3 for message keys
  } cases[] = {
      {"1=\n2=a\n3=b\nabc\n", "Syntax error in line 4 of file " + path + "; no '=' in itemnum record", {}},
      {"1=\n\n2=a\n", "Syntax error in line 2 of file " + path + "; no '=' in itemnum record", {}},
      {"1=\nx=y\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", {"2", path, "x"}},
      {"=y\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", {"1", path, ""}},
      {"0=zero\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", {"1", path, "0"}},
      {"12a=b\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", {"1", path, "12a"}},
      {"99999999999=b\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", {"1", path, "99999999999"}},
      {"1=\n2=a\n2=b\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER", {"3", path, "2"}},
      {"1=root\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER", {"1", path, "1"}},
      {"2=a\n3=a\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_ITEM", {"2", path, "2"}},
      {"2=\n", "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_ITEM", {"1", path, "1"}},
  };
  for (const Case& k : cases) {
    f.WriteImportFile(k.file);
    EXPECT_EQ(f.c.Raised([&] { f.Import(path); }), k.raised) << k.file;
    for (size_t i = 0; i < k.parameters.size(); i++)
      EXPECT_EQ(std::string(GetErrorParameter(f.c.ts, static_cast<int>(i + 1)).text), k.parameters[i]) << k.file;
    // The root and the two kept texts make three.
    EXPECT_EQ(f.Items()->GetNumItems(f.c.ts), 3) << k.file;
    EXPECT_EQ(f.Text(2), "keep");
    EXPECT_EQ(f.Text(3), "also kept");
    // The replacement is built in a folder named after the old one plus ".import", so a leftover
    // from a failed import would show up here.
    EXPECT_EQ(f.Folders(), std::vector<std::string>{"page"}) << k.file;
  }
  // A line given twice with the same text is harmless.
  f.Import(f.WriteImportFile("1=\n1=\n2=a\n2=a\n"));
  EXPECT_EQ(f.Text(2), "a");

  // A missing file and a read-only database import nothing either.
  std::string missing = (f.dir.path / "missing.txt").string();
  EXPECT_NE(f.c.Raised([&] { f.Import(missing); }), "<nothing raised>");
  EXPECT_EQ(f.Text(2), "a");
  // Closed first so that the next GetItemnums opens the dictionary under the read-only setting.
  f.db.CloseItemnums(f.c.ts, f.field);
  f.db.readOnly = true;
  std::string directory = f.Items()->directory.text;
  // The message names item 1 because adding the root is already refused, before the line for 3 is
  // reached.
  EXPECT_EQ(f.c.Raised([&] { f.Import(f.WriteImportFile("1=\n3=new\n")); }),
            "Internal Error: attempt to add itemnum=1; item= to read-only itemnum table at " + directory +
                ".import");
  EXPECT_EQ(f.Text(2), "a");
  EXPECT_EQ(f.Folders(), std::vector<std::string>{"page"});
}

TEST(ItemnumsDump, ListsItemsSlotsAndOffsets) {
  MaintenanceFixture f;
  // The same listing is expected from a dictionary on disk and from one in memory, apart from the
  // cache flag, the directory and the offsets capacity.
  for (bool memory : {false, true}) {
    std::unique_ptr<Itemnums> owned;
    Itemnums* items = f.Items();
    if (memory) {
      owned = std::make_unique<Itemnums>(f.c.ts, nullptr, -1, "", 0, false, true);
      items = owned.get();
    }
    items->GetNumFromItem(f.c.ts, "a", true);
    items->AddItemWithNum(f.c.ts, 4, "d");
    std::ostringstream out;
    items->Dump(f.c.ts, &out);
    std::vector<std::string> lines = Lines(out.str());
    std::string dir = items->directory.text;
    std::vector<std::string> head = {
        "---- Dumping items from itemnum table " + dir + " (cache=" + (memory ? "1" : "0") + "): ",
        "Hash table size: 1000",
        "numitems: 4",
        "  num 1: ",
        "  num 2: a",
        "  num 3: {no offset for this number -- removed?}",
        "  num 4: d",
        "nums_by_item_size: 1000"};
    // Eight head lines, three slots, the offsets size, three offsets, then the total and the end
    // line: 17 in all.
    ASSERT_EQ(lines.size(), head.size() + 3 + 1 + 3 + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    // Which slot an item lands in depends on its hash, so only the start of these lines is
    // compared.
    for (size_t i = head.size(); i < head.size() + 3; i++) EXPECT_EQ(lines[i].rfind("  slot ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[head.size() + 3], memory ? "offsets_by_num_size: 9223372036854775807" : "offsets_by_num_size: 1000");
    // The pool starts with an 8-byte position, so the root's empty text is at 8. Its NUL puts "a"
    // at 9, and "a" with its NUL puts "d" at 11. Number 3 has no offset and gets no line.
    EXPECT_EQ(lines[head.size() + 4], "  num 1 -> offset 8");
    EXPECT_EQ(lines[head.size() + 5], "  num 2 -> offset 9");
    EXPECT_EQ(lines[head.size() + 6], "  num 4 -> offset 11");
    EXPECT_EQ(lines[head.size() + 7], "Total slots occupied: 3");
    EXPECT_EQ(lines.back(), "---------- END OF DUMP");
  }
}
