// The end of a run: the periodic housekeeping pass and the final clean-up. Only what the
// start-up and shut-down need stands here so far: housekeeping (old temporary files,
// the IPC folder, the terminate request) arrives with the scheduler and housekeeping
// thread.
#pragma once

class ThreadStruct;

// One housekeeping pass; with ipcChecks the IPC requests are looked at as well. Nothing
// is due in a command-line run yet.
void DoPeriodicTasks(ThreadStruct* ts, bool ipcChecks);

// The final clean-up of a process: closes the debug file of the leading word "debug".
void Cleanup(ThreadStruct* ts);
