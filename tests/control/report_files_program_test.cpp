// Report files from the command line with QuorlinCL: generate_report_files and
// generate_all_report_files over a built profile, with a small report template of the
// test's own (an index page and one page per report, each with a link and a picture),
// HTML into the -od folder and PDF through the browser, the option errors, and the
// refusal while another process writes the profile's database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

// The report template: the report's folder from -od (or the folder a PDF run gives it),
// an index page linking every report page (or only the one of -rn), and each report
// page with a link back and a picture copied into the folder by fileref.
const char* kReportTemplate = R"(
string folder = command_line.output_directory;
if folder eq '' then folder = command_line.generate_html_to_directory;
string only = command_line.report_name;
volatile.report_directory = folder;
string picture = fileref('picts/icon.gif');
string index_page = '<html><head><title>Reports</title></head><body><h1>Reports</h1>';
node report;
string name;
foreach report ('profiles.' . internal.profile_name . '.statistics.reports') (
  name = node_name(report);
  if (only eq '') or (only eq name) then (
    index_page = index_page . '<p><a href="' . name . '.html">' . name . '</a></p>';
    write_file(folder . '/' . name . '.html',
               '<html><head><title>' . name . '</title></head><body><h1>Quorlin report ' . name . '</h1>'
               . '<p><a href="index.html">All reports</a></p><img src="' . picture . '"></body></html>');
  );
);
write_file(folder . '/index.html', index_page . '<img src="' . picture . '"></body></html>');
)";

// A stand-in for the browser: writes its arguments, one per line, beside the page it is
// given, and a small file where --print-to-pdf= says.
const char* kFakeBrowser = R"(#!/bin/sh
out=""
for a in "$@"; do
  case "$a" in
    --print-to-pdf=*) out="${a#--print-to-pdf=}" ;;
  esac
done
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_BROWSER_LOG"
printf '%%PDF-1.4 fake\n' > "$out"
)";

const char* kReportsReportFilesProgramTest = R"(
      overview = {
        label = "Overview"
      }
      pages = {
        label = "Pages"
      }
      hosts = {
        label = "Hosts"
      }
)";

bool ProgramOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return false;
  std::string list(path);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    fs::path candidate = fs::path(list.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The href and src targets of a page.
std::vector<std::string> ReferencesReportFilesProgramTest(const std::string& page) {
  std::vector<std::string> found;
  std::regex attribute(R"re((?:href|src)="([^"]*)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), attribute), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

class ReportFilesProgramTest : public ProgramTest {
 protected:
  static void TearDownTestSuite() { built.Free(); }

  // The profile of BuildWeb built once in the process, in a data directory of its own set
  // up as a test's. The tests only read its database, each in a copy of its own.
  inline static BuiltOnce<SharedBuild<ReportFilesProgramTest>> built;

  void SetUp() override {
    ProgramTest::SetUp();
    WriteFileText(data / "templates" / "command_line_report.cfv", kReportTemplate);
    // Tests may run as root, where the browser starts only without its sandbox.
    SetPreference("html_to_pdf_without_sandbox = \"false\"", "html_to_pdf_without_sandbox = \"true\"");
  }

  void SetPreference(const std::string& from, const std::string& to) {
    std::string text = ReadFileText(data / "preferences.cfg");
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFileText(data / "preferences.cfg", text);
  }

  // The fake browser in place of Chromium; the options of a run whose browser writes its
  // arguments to the file log.
  ProgramRunOptions UseFakeBrowser(const fs::path& log) {
    fs::path browser = scratch.path / "fake-browser";
    WriteFileText(browser, kFakeBrowser);
    fs::permissions(browser, fs::perms::owner_all);
    SetPreference("html_to_pdf_browser = \"chromium\"", "html_to_pdf_browser = \"" + browser.string() + "\"");
    ProgramRunOptions options;
    options.environment["FAKE_BROWSER_LOG"] = log.string();
    return options;
  }

  // Profile "web" from ten lines of the sample log, built, with three reports.
  void BuildWeb() {
    fs::path profile = CreateProfileFromLines("web", SampleLogLines(10));
    std::string config = ReadFileText(profile);
    // The profile file's lines may end in CR LF: the reports go after the line that opens
    // statistics.reports.
    size_t at = config.find("\n    reports = {");
    ASSERT_NE(at, std::string::npos);
    at = config.find('\n', at + 1);
    ASSERT_NE(at, std::string::npos);
    config.insert(at + 1, kReportsReportFilesProgramTest);
    WriteFileText(profile, config);
    Ok({"-p", "web", "-a", "bd"});
  }

  // The profile "web" of BuildWeb in this test's data directory: a copy of the one built
  // for the suite.
  void UseWeb() {
    auto* shared = built.Get("", [&](SharedBuild<ReportFilesProgramTest>& builder) {
      builder.Prepare();
      if (!HasFatalFailure()) builder.BuildWeb();
    });
    if (shared == nullptr) return;
    CopyBuiltProfile(shared->data, "web");
  }

  fs::path Main() { return data / "Databases" / "web" / "main"; }

  // The folders a PDF run left in TemporaryFiles for the report.
  std::vector<fs::path> TemporaryReportFolders(const std::string& report) {
    std::vector<fs::path> found;
    fs::path temporary = data / "TemporaryFiles";
    if (!fs::exists(temporary)) return found;
    for (const auto& entry : fs::directory_iterator(temporary))
      if (entry.path().filename().string().rfind(report + "_", 0) == 0) found.push_back(entry.path());
    return found;
  }

  // Every page of the folder: each link and picture names a file inside the folder.
  void ExpectReferencesInside(const fs::path& folder) {
    fs::path root = fs::canonical(folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".html") continue;
      std::string page = ReadFileText(entry.path());
      std::vector<std::string> references = ReferencesReportFilesProgramTest(page);
      EXPECT_FALSE(references.empty()) << entry.path();
      for (const std::string& reference : references) {
        fs::path target = folder / reference;
        ASSERT_TRUE(fs::exists(target)) << entry.path() << " -> " << reference;
        std::string real = fs::canonical(target).string();
        EXPECT_EQ(real.rfind(root.string() + "/", 0), 0u) << reference << " is outside the folder";
      }
    }
  }
};

TEST_F(ReportFilesProgramTest, HtmlReportAndAllReportsGoIntoTheOutputFolderWithLinksInsideIt) {
  UseWeb();
  fs::path one = scratch.path / "out" / "one";
  Ok({"-p", "web", "-a", "grf", "-rn", "pages", "-od", one.string()});
  EXPECT_TRUE(fs::exists(one / "index.html"));
  EXPECT_TRUE(fs::exists(one / "pages.html"));
  EXPECT_FALSE(fs::exists(one / "overview.html"));
  EXPECT_TRUE(fs::exists(one / "picts" / "icon.gif"));
  ExpectReferencesInside(one);
  EXPECT_TRUE(Contains(ReadFileText(Main() / "lastoperation"), "Generated report 'pages' in"));
  // The output folder by its other name, and html named outright.
  fs::path other = scratch.path / "out" / "other";
  Ok({"-p", "web", "-a", "generate_report_files", "-rn", "hosts", "-ghtd", other.string(), "-oft", "html"});
  EXPECT_TRUE(fs::exists(other / "hosts.html"));

  // Every report of the profile, and the action's other names.
  fs::path all = scratch.path / "out" / "all";
  Ok({"-p", "web", "-a", "garf", "-od", all.string()});
  for (const char* report : {"overview", "pages", "hosts"}) EXPECT_TRUE(fs::exists(all / (std::string(report) + ".html")));
  std::string index = ReadFileText(all / "index.html");
  for (const char* report : {"overview.html", "pages.html", "hosts.html"}) EXPECT_TRUE(Contains(index, report)) << index;
  ExpectReferencesInside(all);
  fs::path again = scratch.path / "out" / "again";
  Ok({"-p", "web", "-a", "generate_html_files", "-od", again.string()});
  EXPECT_TRUE(fs::exists(again / "hosts.html"));
}

TEST_F(ReportFilesProgramTest, OptionErrorsAreClearAndWriteNothing) {
  UseWeb();
  fs::path out = scratch.path / "out";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"-a", "grf", "-od", out.string()}, "No report name specified (use -rn)"},
      {{"-a", "grf", "-rn", "pages"}, "No output directory specified (use -od)"},
      {{"-a", "grf", "-rn", "pages", "-oft", "HTML", "-od", out.string()}, "Unknown output_format_type: 'HTML'"},
      {{"-a", "grf", "-rn", "pages", "-oft", "pdf"}, "No output file specified for the PDF report (use -of)"},
      // The report's name becomes a folder and a file name in TemporaryFiles.
      {{"-a", "grf", "-rn", "../../escaped", "-oft", "pdf", "-of", (out / "r.pdf").string()},
       "The name '../../escaped' cannot be used as a file name"},
      {{"-a", "grf", "-rn", ".hidden", "-oft", "pdf", "-of", (out / "r.pdf").string()},
       "The name '.hidden' cannot be used as a file name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"-p", "web"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ProgramResult result = Run(arguments);
    EXPECT_NE(result.exitCode, 0) << c.message;
    EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(data / "escaped"));
  EXPECT_TRUE(TemporaryReportFolders("..").empty());
  // A profile is required.
  ProgramResult noProfile = Run({"-a", "grf", "-rn", "pages", "-od", out.string()});
  EXPECT_NE(noProfile.exitCode, 0);
  EXPECT_TRUE(Contains(noProfile.output, "Please specify the profile with '-p profilename'")) << noProfile.output;
}

TEST_F(ReportFilesProgramTest, BothActionsRefuseWhileAnotherProcessWritesTheDatabase) {
  UseWeb();
  std::string before = ReadFileText(Main() / "lastoperation");
  fs::path out = scratch.path / "out";
  {
    HeldFileLock writer(data / "Locks" / "web" / "db_write_lock");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-p", "web", "-a", "garf", "-od", out.string()},
          std::vector<std::string>{"-p", "web", "-a", "grf", "-rn", "pages", "-od", out.string()},
          std::vector<std::string>{"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-of",
                                   (out / "r.pdf").string()}}) {
      ProgramResult refused = Run(arguments);
      EXPECT_NE(refused.exitCode, 0);
      EXPECT_TRUE(Contains(refused.output, "No report can be made from the database of profile 'web' now: another "
                                           "task is writing it"))
          << refused.output;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(TemporaryReportFolders("pages").empty());
    EXPECT_EQ(ReadFileText(Main() / "lastoperation"), before);
  }
  // Once the writer is gone the report is made.
  Ok({"-p", "web", "-a", "grf", "-rn", "pages", "-od", out.string()});
  EXPECT_TRUE(fs::exists(out / "pages.html"));
}

TEST_F(ReportFilesProgramTest, PdfPathsReachTheBrowserAsArgumentsAndTheHtmlGoesAfterward) {
  UseWeb();
  fs::path log = scratch.path / "browser-arguments.txt";
  ProgramRunOptions options = UseFakeBrowser(log);

  // A path that would end a quoted literal or expand a variable if it were pasted into
  // code; no -of, so -od names the PDF file.
  fs::path pdf = scratch.path / "it's $HOME" / "report $x.pdf";
  ProgramResult made = RunWith({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-od", pdf.string()}, options);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_TRUE(fs::exists(pdf)) << made.output;
  EXPECT_EQ(ReadFileText(pdf), "%PDF-1.4 fake\n");
  EXPECT_TRUE(Contains(made.output, "Wrote " + pdf.string() + "\n")) << made.output;

  std::vector<std::string> arguments;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) arguments.push_back(line);
  }
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments[0], "--headless");
  EXPECT_TRUE(std::count(arguments.begin(), arguments.end(), "--no-sandbox") == 1);
  // The page: TemporaryFiles/pages_<pid>/pages.html of the data directory, as a file URL.
  std::string page = arguments.back();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(page, match, std::regex("file://(.*)/TemporaryFiles/pages_([0-9]+)/pages\\.html")))
      << page;
  EXPECT_EQ(fs::canonical(match[1].str()), fs::canonical(data));
  bool printed = false;
  for (const std::string& argument : arguments)
    if (argument.rfind("--print-to-pdf=", 0) == 0) printed = true;
  EXPECT_TRUE(printed);
  // The folder is gone once the PDF is in place.
  EXPECT_TRUE(TemporaryReportFolders("pages").empty());
  EXPECT_TRUE(Contains(ReadFileText(Main() / "lastoperation"), "Generated report 'pages' in"));
}

// -od naming a folder: the PDF goes into it as <report>.pdf (the folder and what it holds
// stay), and the run says which file it wrote, as an HTML run does.
TEST_F(ReportFilesProgramTest, AFolderGivenForAPdfGetsTheReportInsideIt) {
  UseWeb();
  ProgramRunOptions options = UseFakeBrowser(scratch.path / "browser-arguments.txt");
  fs::path folder = scratch.path / "reports";
  WriteFileText(folder / "keep.txt", "kept");
  ProgramResult made = RunWith({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-od", folder.string()}, options);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(ReadFileText(folder / "pages.pdf"), "%PDF-1.4 fake\n");
  EXPECT_EQ(ReadFileText(folder / "keep.txt"), "kept");
  EXPECT_TRUE(Contains(made.output, "Wrote " + (folder / "pages.pdf").string() + "\n")) << made.output;

  fs::path html = scratch.path / "html";
  ProgramResult page = Run({"-p", "web", "-a", "grf", "-rn", "pages", "-od", html.string()});
  ASSERT_EQ(page.exitCode, 0) << page.output;
  EXPECT_TRUE(Contains(page.output, "Wrote " + (html / "pages.html").string() + "\n")) << page.output;
}

// As root Chromium starts only without its sandbox: the failure names the preference
// that turns it off (and only then).
TEST_F(ReportFilesProgramTest, AConversionFailingAsRootNamesThePreferenceOfTheSandbox) {
  UseWeb();
  SetPreference("html_to_pdf_browser = \"chromium\"", "html_to_pdf_browser = \"/bin/false\"");
  fs::path pdf = scratch.path / "r.pdf";
  const std::string hint = "set miscellaneous.html_to_pdf_without_sandbox to true in the preferences (for one run: "
                           "-preferences.miscellaneous.html_to_pdf_without_sandbox true)";
  ProgramResult off = Run({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-of", pdf.string()});
  EXPECT_EQ(off.exitCode, 255);
  EXPECT_FALSE(Contains(off.output, hint)) << off.output;
  SetPreference("html_to_pdf_without_sandbox = \"true\"", "html_to_pdf_without_sandbox = \"false\"");
  ProgramResult on = Run({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-of", pdf.string()});
  EXPECT_EQ(on.exitCode, 255);
  EXPECT_TRUE(Contains(on.output, "could not be converted to PDF: /bin/false ended with exit code 1")) << on.output;
  EXPECT_EQ(Contains(on.output, hint), geteuid() == 0) << on.output;
}

TEST_F(ReportFilesProgramTest, FailedConversionKeepsTheHtmlAndTheFormerPdf) {
  UseWeb();
  SetPreference("html_to_pdf_browser = \"chromium\"", "html_to_pdf_browser = \"/bin/false\"");
  fs::path pdf = scratch.path / "kept.pdf";
  WriteFileText(pdf, "former report");
  std::string before = ReadFileText(Main() / "lastoperation");
  ProgramResult failed = Run({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-of", pdf.string()});
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_TRUE(Contains(failed.output, "could not be converted to PDF: /bin/false ended with exit code 1")) << failed.output;
  EXPECT_EQ(ReadFileText(pdf), "former report");
  std::vector<fs::path> folders = TemporaryReportFolders("pages");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "pages.html"));
  EXPECT_TRUE(Contains(ReadFileText(folders[0] / "pages.html"), "@page { size: 612pt 792pt; }"));
  EXPECT_EQ(ReadFileText(Main() / "lastoperation"), before);
}

TEST_F(ReportFilesProgramTest, PdfFromTheRealBrowserHoldsTheReportText) {
  if (!ProgramOnPath("chromium") || !ProgramOnPath("pdftotext"))
    GTEST_SKIP() << "chromium or pdftotext is not installed (scripts/install-deps.sh installs both)";
  UseWeb();
  fs::path pdf = scratch.path / "pdf out" / "it's pages.pdf";
  ProgramResult made = Run({"-p", "web", "-a", "grf", "-rn", "pages", "-oft", "pdf", "-of", pdf.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_TRUE(fs::exists(pdf)) << made.output;
  EXPECT_EQ(ReadFileText(pdf).substr(0, 5), "%PDF-");
  fs::path text = scratch.path / "pages.txt";
  std::vector<std::string> command{"pdftotext", pdf.string(), text.string()};
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Contains(ReadFileText(text), "Quorlin report pages")) << ReadFileText(text);
  EXPECT_TRUE(TemporaryReportFolders("pages").empty());
}

}  // namespace
