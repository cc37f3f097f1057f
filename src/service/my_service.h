// The service QuorlinService runs: it starts the program QuorlinCL (in the service's
// own folder) as "QuorlinCL -mpi <service pid>", starts it again when the file
// IPC/Restart appears in the data directory, and on a stop request asks it to end by
// writing "DIE\n" to IPC/Terminate, then waits for it. Everything it does is written to
// the service log QuorlinServiceLog.txt beside the executable.
//
// The data directory is "VedIvuzidarInfo" in the service's folder, or the folder named
// by the first line of "VedIvuzidarInfoDirLoc" there (CR and LF trimmed; a relative
// path is taken from the service's folder; an empty line keeps the default).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "service/nt_service.h"

constexpr const char* kServiceName = "ServiceName";
constexpr const char* kProgramFileName = "QuorlinCL";
constexpr const char* kServiceLogFileName = "QuorlinServiceLog.txt";
// Written in the working folder when the service cannot tell where it is installed.
constexpr const char* kFallbackServiceLogFileName = "QuorlinServiceOutput.txt";
constexpr const char* kDataFolderName = "VedIvuzidarInfo";
constexpr const char* kDataFolderLocationFileName = "VedIvuzidarInfoDirLoc";
// The file code 128 writes in the data directory.
constexpr const char* kStatusFileName = "ServiceStatus";

// How long a stop waits for the program before the service ends anyway: a little less
// than the unit gives the whole stop.
constexpr int kProgramStopWaitSeconds = 25;

// The service log: one flushed line per call; does nothing while no file is open.
class ServiceLog {
 public:
  ServiceLog() = default;
  ~ServiceLog() { Close(); }
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Opens the file, replacing an earlier one; false when it cannot be opened.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  FILE* file_ = nullptr;
};

// The data directory for a service installed in installFolder (see above), each step
// written to the log.
std::string FindServiceDataFolder(const std::string& installFolder, ServiceLog& log);

class CMyService : public CNTService {
 public:
  CMyService();
  ~CMyService() override;

  void Run() override;
  bool OnInit() override;
  void OnStop() override;
  bool OnUserControl(uint32_t controlCode) override;

 private:
  // Starts the program; restart chooses the log lines. False when it could not start.
  bool StartProgram(bool restart);
  // Reaps every child that has ended; notes when it was the program.
  void ReapChildren();
  bool ProgramIsRunning() const { return programPid_ > 0; }
  void WriteTerminateFile();

  int32_t statusValue_ = 0;
  ServiceLog log_;
  std::string executablePathname_;
  std::string dataFolder_;
  std::string terminatePath_;
  std::string restartPath_;
  std::string pidText_;
  std::string commandLineText_;
  pid_t programPid_ = -1;
  bool restartPending_ = false;
};
