// What the built program maps for a short action: OpenSSL is loaded on first use (a hash,
// random bytes, TLS), the bzip2 and zip libraries when such a log is first read, and libpng
// when a picture is first written or read, so an action that uses none of them never maps
// them, and each of the many short processes of a
// report page or a small build saves their start-up cost.

#include <bzlib.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "control/program_fixture.h"

namespace fs = std::filesystem;

namespace {

// The shared objects the dynamic loader opened in the runs that wrote their LD_DEBUG=files
// traces (one file per process) into folder.
std::string LoadedFiles(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) all += ReadFileText(entry.path());
  return all;
}

TEST_F(ProgramTest, ShortActionsLoadNoOpenSslNorCompressionOrPictureLibraries) {
  CreateProfileFromLines("web", SampleLogLines(20));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-a", "lp"}, std::vector<std::string>{"-p", "web", "-a", "lr"}}) {
    fs::path traces = scratch.path / "loader-traces";
    fs::remove_all(traces);
    fs::create_directories(traces);
    ProgramResult r = Run(arguments, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (traces / "trace").string()}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string loaded = LoadedFiles(traces);
    // The trace names each library the loader opened: the check sees a real trace.
    EXPECT_NE(loaded.find("file=libc.so"), std::string::npos) << arguments.back();
    for (const char* name : {"libssl.so", "libcrypto.so", "libbz2.so", "libminizip.so", "libpng16.so"})
      EXPECT_EQ(loaded.find(name), std::string::npos) << name << " loaded by -a " << arguments.back();
  }
}

// A build from a bzip2 log and from a zip log: the library is loaded at the first read and
// every line comes through it.
TEST_F(ProgramTest, CompressedLogsLoadTheirLibraryWhenRead) {
  std::vector<std::string> lines = SampleLogLines(20);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  fs::path bzip2Log = scratch.path / "packed.log.bz2";
  {
    FILE* f = fopen(bzip2Log.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    int error = BZ_OK;
    BZFILE* b = BZ2_bzWriteOpen(&error, f, 9, 0, 0);
    ASSERT_EQ(error, BZ_OK);
    BZ2_bzWrite(&error, b, text.data(), static_cast<int>(text.size()));
    BZ2_bzWriteClose(&error, b, 0, nullptr, nullptr);
    fclose(f);
  }
  fs::path zipLog = scratch.path / "packed.zip";
  {
    zipFile z = zipOpen64(zipLog.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip64(z, "access.log", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    zipWriteInFileInZip(z, text.data(), static_cast<unsigned>(text.size()));
    zipCloseFileInZip(z);
    zipClose(z, nullptr);
  }
  for (const auto& [profile, log, library] : {std::tuple<std::string, fs::path, std::string>{"packedbz", bzip2Log, "libbz2.so"},
                                              {"packedzip", zipLog, "libminizip.so"}}) {
    CreateProfile(profile, log);
    fs::path traces = scratch.path / ("loader-traces-" + profile);
    fs::create_directories(traces);
    ProgramResult r = Run({"-p", profile, "-a", "bd"},
                          {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (traces / "trace").string()}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("20 log entries accepted"), std::string::npos) << r.output;
    EXPECT_NE(LoadedFiles(traces).find(library), std::string::npos) << library << " for " << profile;
  }
}

// A report page with a chart loads libpng when it writes the chart, and the chart is a PNG.
TEST_F(ProgramTest, AChartLoadsThePictureLibraryWhenWritten) {
  BuildProfile("charted", SampleLogLines(20));
  fs::path out = scratch.path / "charted-pages";
  fs::path traces = scratch.path / "loader-traces-charted";
  fs::create_directories(traces);
  ProgramResult r = Run({"-p", "charted", "-a", "grf", "-rn", "page", "-od", out.string()},
                        {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (traces / "trace").string()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(fs::exists(out / "page_0.png")) << r.output;
  EXPECT_EQ(ReadFileText(out / "page_0.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(LoadedFiles(traces).find("libpng16.so"), std::string::npos);
}

}  // namespace
