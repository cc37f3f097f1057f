// The other process of the tests that run statements from two processes, or kill one
// midway (StartStatementProcess): in a normal run it does nothing.
#include <unistd.h>

#include <cstring>

#include "config/config_access.h"
#include "ssql_execution_support.h"
#include "tables/table_rebuild.h"

namespace {

const char* endAtStage = nullptr;

void EndAtStage(const char* stage) {
  if (strcmp(stage, endAtStage) == 0) _exit(kEndedAtTheStage);
}

}  // namespace

TEST(StatementProcess, Run) {
  std::vector<std::string> rest;
  if (ChildHelperMode(rest) != "statement") GTEST_SKIP() << "only runs as the other process of a statement test";
  const std::string folder = rest.at(0);
  const int startFd = std::stoi(rest.at(1));
  const int closeFd = std::stoi(rest.at(2));
  const std::string stage = rest.at(3);
  const std::string statement = rest.at(4);
  // The context a TableTest sets up, on the parent's scratch folder.
  TestContext c;
  ThreadStruct* ts = c.ts;
  set_log_analysis_info_directory(sstring(folder.c_str()));
  ConfigNode* profile = new_ConfigNode_named(ts, nullptr, "tableprofile");
  config_set_string(ts, profile, "database.options.server.database_directory", (folder + "/db").c_str());
  c.gs->currentProfile = profile;
  c.gs->root = new_ConfigNode_named(ts, nullptr, "root");
  if (closeFd >= 0) close(closeFd);
  if (startFd >= 0) {
    char go;
    if (read(startFd, &go, 1) != 1) _exit(2);
    close(startFd);
  }
  if (stage != "-") {
    endAtStage = stage.c_str();
    SetTableRebuildHook(EndAtStage);
  }
  try {
    auto q = ParseSSQL(ts, statement);
    release_table(ts, q->Execute(ts, false));
  } catch (...) {
    _exit(3);
  }
  // The file writer's queue reaches the files before the process ends.
  wait_for_async_io_to_finish(ts);
  _exit(stage != "-" ? 4 : 0);
}
