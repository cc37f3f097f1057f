// QuorlinService: runs QuorlinCL as a service (see my_service.h), or with -v, -i or -u
// describes, installs or removes its systemd unit.
#include "service/my_service.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  {
    CMyService service;
    if (service.ProcessServiceSwitches(argc, argv) == 0) service.RunServiceDispatcher();
    exitCode = service.ExitCode();
  }
  return exitCode;
}
