// The serving half of the web server inside a test: a scratch copy of the shipped data
// directory, a listener on a free loopback port, the workers and the accept loop. Tests
// talk to it over real connections (http_client.h). Everything it changes process-wide
// is put back when it goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "web/http_server.h"
#include "web/server_util.h"

class InProcessServer {
 public:
  ScratchDir scratch;
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext c{data};
  uint16_t port = 0;

  ~InProcessServer() { Stop(); }

  void SetPreference(const char* path, const char* value) { config_set_string(c.ts, c.gs->preferences, path, value); }

  // Serves with two workers per preference N (at least four, so that one slow request
  // never holds the others up).
  void Start(const char* maximumThreads = "2") {
    SetPreference("server.server_hostname", "127.0.0.1");
    SetPreference("server.maximum_number_of_threads", maximumThreads);
    int listener = StartListening(c.ts, 0, false);
    port = c.gs->webServerPort;
    BeginServing(c.ts, listener);
    StartConnectionWorkers(c.ts);
    acceptContext = std::make_unique<ThreadStruct>(c.gs);
    ThreadStruct* acceptTs = acceptContext.get();
    acceptThread = std::thread([acceptTs, listener] { AcceptConnections(acceptTs, listener); });
  }

  void Stop() {
    if (acceptThread.joinable()) {
      StopServing(c.ts);
      acceptThread.join();
    }
    acceptContext.reset();
    SetWebServerStarted(wasStarted);
    c.gs->webOrCGIMode = false;
  }

 private:
  bool wasStarted = IsWebServerStarted();
  std::unique_ptr<ThreadStruct> acceptContext;
  std::thread acceptThread;
};
