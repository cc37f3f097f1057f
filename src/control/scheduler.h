// The scheduler and housekeeping thread of the web server's serving process. Once a
// second it refreshes the process current time and runs the housekeeping beat with its
// IPC checks (DoPeriodicTasks): the hourly clean-up, the stop request IPC/Terminate and
// the end of a process whose master is gone. It works on a globals object and thread
// context of its own.
#pragma once

// Starts the thread once per process; later calls do nothing.
void StartSchedulerThread();
