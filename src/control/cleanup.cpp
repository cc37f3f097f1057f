#include "control/cleanup.h"

#include <ostream>

#include "config/globals_struct.h"
#include "core/thread_struct.h"

void DoPeriodicTasks(ThreadStruct* ts, bool ipcChecks) {
  (void)ts;
  (void)ipcChecks;
}

void Cleanup(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs != nullptr && gs->debugFile != nullptr) {
    gs->debugFile->flush();
    delete gs->debugFile;
    gs->debugFile = nullptr;
  }
}
