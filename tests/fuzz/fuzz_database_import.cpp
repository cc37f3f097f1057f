// The readers of the database import: an export folder (the item file of each normalized
// field of a profile, and main_table.txt, whose header line lists the fields it holds)
// read as the import reads it before it changes anything. Any folder is accepted or
// refused with an orderly error.
//
// Input: NUL-separated fields (no selector): main_table.txt, then the item files of the
// profile's normalized fields in field order (a missing one is no file; the first byte
// of each item-file field decides: "-" makes no file, anything else is the file's text
// after it).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "database/database_exporter.h"
#include "database/database_field_info.h"
#include "database/database_importer.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaximumFields = 64;

void WriteFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wbe");
  if (file == nullptr) fuzz::Fail("cannot write " + path);
  if (!text.empty() && fwrite(text.data(), 1, text.size(), file) != text.size()) fuzz::Fail("cannot write " + path);
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every byte is the folder's: a selector of 0 is read back as the first byte.
  std::string bytes(1, '0');
  bytes.append(reinterpret_cast<const char*>(data), size);
  fuzz::Input input = fuzz::ReadInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1, kMaximumFields);
  // The export folder, made with the folder of its item files.
  static const std::string folder = std::filesystem::path(fuzz::ScratchFolder("import/itemnums")).parent_path();

  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = ctx.ts;
  GlobalsStruct* gs = ctx.gs;
  // The shipped default profile, a web profile with normalized and numerical fields.
  gs->currentProfile = gs->root->GetSubnode(ts, "profiles.myprof");
  try {
    const sstring directory(folder.c_str());
    WriteFile(ExportMainTablePath(directory).text, input.fields[0]);
    DatabaseFieldsInfo* info = get_database_fields_info(ts);
    size_t next = 1;
    for (int64_t n = 0; n < info->GetNumberOfFields(); n++) {
      const std::string path = ExportItemnumsPath(directory, n).text;
      unlink(path.c_str());
      DatabaseFieldInfo* field = info->GetFieldInfo(ts, n);
      if (field->GetSourceDatabaseFieldNum(ts) != n || !field->IsNormalized(ts)) continue;
      const std::string text = next < input.fields.size() ? input.fields[next++] : std::string("x");
      if (!text.empty() && text[0] == '-') continue;
      WriteFile(path, text.empty() ? text : text.substr(1));
    }
    CheckImportFolder(ts, directory);
  } catch (const sstring&) {
    ctx.ClearError();
  }
  return 0;
}
