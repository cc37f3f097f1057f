// The fixture of the tests that run QuorlinCL as a process: a scratch copy of the
// shipped data directory with a few test actions added, profiles made from the shipped
// default profile, runs bound to that copy with -laid, and the task log's events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data_directory_support.h"
#include "run_program.h"
#include "test_support.h"

// Actions the tests add beside the shipped ones.
inline const char* kTestActions = R"(
  whoami = {
    shortcut = "who"
    expression = `"profile=" . internal.profile_name . "
"`
  }
  needs_profile = {
    shortcut = "np"
    requires_profile = true
    expression = `"ran"`
  }
  session = {
    shortcut = "sid"
    expression = `volatile.session_id`
  }
  needs_target = {
    shortcut = "nt"
    parameters = {
      target = {
        shortcut = "tg"
        required = true
      }
    }
    expression = `"target=" . action_parameters.target`
  }
)";

class ProgramTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::filesystem::path data;

  void SetUp() override {
    data = CopyShippedDataDirectory(scratch.path);
    std::string actions = ReadFileText(data / "actions.cfg");
    size_t end = actions.rfind('}');
    actions.insert(end, kTestActions);
    WriteFileText(data / "actions.cfg", actions);
  }

  // A profile made from the shipped default profile, with a label.
  void AddProfile(const std::string& name, const std::string& label) {
    std::string text = ReadFileText(data / "default_profile.cfg");
    size_t start = text.find("default_profile = {");
    ASSERT_NE(start, std::string::npos);
    text.replace(start, std::string("default_profile = {").size(), name + " = {\n  label = \"" + label + "\"");
    WriteFileText(data / "profiles" / (name + ".cfg"), text);
  }

  ProgramResult Run(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
    ProgramRunOptions options;
    options.environment = env;
    return RunWith(arguments, options);
  }

  ProgramResult RunWith(std::vector<std::string> arguments, const ProgramRunOptions& options) {
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    return RunQuorlinWith(arguments, scratch.str(), options);
  }

  // A run started in the background (FinishQuorlin waits for it).
  StartedProgram Start(std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
    ProgramRunOptions options;
    options.environment = env;
    arguments.push_back("-laid");
    arguments.push_back(data.string());
    return StartQuorlinWith(arguments, scratch.str(), options);
  }

  std::vector<std::vector<std::string>> Log() { return TaskLogLines(data); }

  // Fields 3 and on (event, action, profile, client, source, line, message) of each line.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const auto& fields : Log())
      if (fields.size() > 4) events.push_back(fields[2] + " " + fields[3] + " " + fields[4]);
    return events;
  }
};

// The rows an esq run printed: each line after the header (debug lines, which start
// with "[", left out), split at ", ".
inline std::vector<std::vector<std::string>> EsqRows(const std::string& output) {
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '[') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t at; (at = line.find(", ", start)) != std::string::npos; start = at + 2)
      cells.push_back(line.substr(start, at - start));
    cells.push_back(line.substr(start));
    rows.push_back(cells);
  }
  return rows;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}
