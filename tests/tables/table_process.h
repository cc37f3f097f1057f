// Work on a test's tables by another process of the program: this test program started
// again (StartChildHelper) in the context a TableTest sets up, on the scratch folder of
// the test that starts it. The work is a job registered by name (TABLE_PROCESS_JOB), which
// gets the new process's fixture and the arguments it was started with and returns the
// process's exit status (a job may also end the process itself). A fresh process, not a
// fork of the test's, so that no lock held by another thread of the test process at the
// fork can hang it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/async_io_manager.h"
#include "ssql_execution_support.h"

struct TableProcess : SSQLExecutionTest {};

using TableProcessJob = std::function<int(TableProcess& t, const std::vector<std::string>& args)>;

inline std::map<std::string, TableProcessJob>& TableProcessJobs() {
  static std::map<std::string, TableProcessJob> jobs;
  return jobs;
}

struct TableProcessJobRegistration {
  TableProcessJobRegistration(const char* name, TableProcessJob job) { TableProcessJobs()[name] = std::move(job); }
};

#define TABLE_PROCESS_JOB_CONCAT2(a, b) a##b
#define TABLE_PROCESS_JOB_CONCAT(a, b) TABLE_PROCESS_JOB_CONCAT2(a, b)
#define TABLE_PROCESS_JOB_WITH_ID(name, id)                                                                 \
  static int TABLE_PROCESS_JOB_CONCAT(TableProcessJobBody, id)(TableProcess&, const std::vector<std::string>&); \
  static const TableProcessJobRegistration TABLE_PROCESS_JOB_CONCAT(tableProcessJob, id)(                    \
      name, TABLE_PROCESS_JOB_CONCAT(TableProcessJobBody, id));                                               \
  static int TABLE_PROCESS_JOB_CONCAT(TableProcessJobBody, id)(TableProcess & t,                             \
                                                               [[maybe_unused]] const std::vector<std::string>& args)
// TABLE_PROCESS_JOB("name") { ... } registers a job whose body sees `t` (the process's
// TableProcess fixture) and `args`.
#define TABLE_PROCESS_JOB(name) TABLE_PROCESS_JOB_WITH_ID(name, __COUNTER__)

// Starts the job on the tables below folder (a TableTest's dir); what this process wrote
// reaches the files first. The process id, or -1.
inline pid_t StartTableProcess(ThreadStruct* ts, const std::string& folder, const std::string& job,
                               const std::vector<std::string>& args = {}) {
  wait_for_async_io_to_finish(ts);
  std::vector<std::string> rest = {folder, job};
  rest.insert(rest.end(), args.begin(), args.end());
  return StartChildHelper("TableProcess.Run", "table-job", rest);
}

// Runs the job as StartTableProcess does and waits for it (a minute at most: a process
// that hangs is killed); its exit status, or 128 + the signal that ended it.
inline int RunTableProcess(ThreadStruct* ts, const std::string& folder, const std::string& job,
                           const std::vector<std::string>& args = {}) {
  pid_t child = StartTableProcess(ts, folder, job, args);
  if (child < 0) return -1;
  int status = 0;
  if (!WaitForChild(child, std::chrono::seconds(60), &status)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
