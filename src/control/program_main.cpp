// QuorlinCL: the command-line program. For now it builds the process's first context
// and prints its version and usage; the run step and actions grow here.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

static void PrintUsage() {
  printf("Quorlin %s (%s)\n", get_version_string().text, get_platform_name().text);
  printf("Usage: QuorlinCL -p <profile> -a <action> [options]\n");
}

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail quietly instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  GlobalsStruct* globals = new GlobalsStruct();
  ThreadStruct* ts = new ThreadStruct(globals);
  globals->firstThreadStruct = ts;
  int status = 0;
  try {
    ts->MarkGlobalsInitialized();
    PrintUsage();
    (void)argc;
    (void)argv;
  } catch (const sstring& message) {
    fprintf(stderr, "%s\n", message.text);
    status = 1;
  }
  delete ts;
  delete globals;
  return status;
}
