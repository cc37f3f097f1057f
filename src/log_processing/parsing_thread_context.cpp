// A parsing thread's context: a globals object of its own whose command line names the
// profile and the parsing-server action, read as a run reads its options, so that the
// thread parses with what a spawned server would have.
#include "log_processing/parsing_thread_context.h"

#include <cstdlib>

#include "config/cfg_format.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "config/read_command_line_config.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "log_processing/local_parsing_thread.h"

namespace {

void EndContext(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  delete ts;
  delete gs;
}

ThreadStruct* MakeContext(const ParsingThreadSettings& settings) {
  GlobalsStruct* gs = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(gs);
  gs->firstThreadStruct = ts;
  ts->MarkGlobalsInitialized();
  // Errors go back to the master, which reports them as its own.
  ts->printErrors = false;
  ts->taskProcessId = settings.taskProcessId;
  try {
    gs->CreateConfigRoots(ts);
    gs->commandLineArguments = {sstring("QuorlinCL"), sstring("-p"), settings.profileName, sstring("-a"),
                                sstring("start_parsing_server")};
    ReadCommandLineConfig(ts);
    // A server process gets the environment's extra options too.
    if (const char* extra = getenv("QUORLIN_EXTRA_OPTIONS"))
      parse_config_sstring(ts, gs->root, sstring(extra), "QUORLIN_EXTRA_OPTIONS", 1);
    PostConfigSetup(ts);
    if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
    RefreshConfigCaches(ts);
    ts->debugFlags = settings.debugFlags;
    ts->debugFlagsParsed = true;
  } catch (...) {
    ts->ClearError();
    EndContext(ts);
    throw;
  }
  return ts;
}

}  // namespace

void InstallParsingThreadContexts() { SetParsingThreadContextFactory(MakeContext, EndContext); }
