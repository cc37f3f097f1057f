// The process of a table job (table_process.h): in a normal run it does nothing.
#include "table_process.h"

#include "config/config_access.h"

TEST_F(TableProcess, Run) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "table-job") GTEST_SKIP() << "only runs as the process of a table job";
  const std::string folder = rest.at(0);
  auto job = TableProcessJobs().find(rest.at(1));
  if (job == TableProcessJobs().end()) _exit(126);
  // The starting test's scratch folder in place of this fixture's own.
  std::error_code ec;
  fs::remove_all(dir.path, ec);
  dir.path = folder;
  set_log_analysis_info_directory(sstring(folder.c_str()));
  config_set_string(ts, profile, "database.options.server.database_directory", (folder + "/db").c_str());
  int code = 3;
  try {
    code = job->second(*this, std::vector<std::string>(rest.begin() + 2, rest.end()));
    // A job that returns ended its work as a process does: its writes reach the files.
    // (One that stands for a process that dies ends itself on the spot.)
    wait_for_async_io_to_finish(ts);
  } catch (...) {
    _exit(3);
  }
  _exit(code);
}
