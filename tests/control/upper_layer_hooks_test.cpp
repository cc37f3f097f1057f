// Program control and the layers between it and the top reach the database object, the
// page display and the run step through hooks the top installs. Without them a call is
// an orderly error, never a call through a null pointer; installed, each call reaches
// the installed function with its arguments.

#include "control/upper_layer_hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Puts the hooks installed before the test back after it.
class HooksRestorer {
 public:
  HooksRestorer() : saved_(GetUpperLayerHooks()) {}
  ~HooksRestorer() { SetUpperLayerHooks(saved_); }

 private:
  UpperLayerHooks saved_;
};

std::string lastCall;

}  // namespace

TEST(UpperLayerHooksTest, EachCallRaisesUntilInstalledThenReachesTheHook) {
  TestContext context;
  ThreadStruct* ts = context.ts;
  HooksRestorer restorer;
  struct Case {
    const char* service;
    std::function<void()> call;
    std::string installedCall;
  };
  std::vector<Case> cases = {
      {"the database folder", [&] { lastCall = DatabaseDirectoryOf(ts, nullptr).text; }, "folder:null"},
      {"the database load", [&] { FinishDatabaseLoad(ts, nullptr); }, "finish"},
      {"the database item tables", [&] { LoadDatabaseItemTables(ts, nullptr); }, "items"},
      {"page display", [&] { DisplayPageFromBelow(ts, "templates.alert"); }, "page:templates.alert"},
      {"the run step", [&] { StartRunningFromBelow(ts); }, "run"},
  };

  SetUpperLayerHooks(UpperLayerHooks());
  for (const Case& c : cases)
    EXPECT_EQ(RaisedText(ts, c.call), std::string("Internal: ") + c.service + " is not available yet");
  // Deleting needs no answer: with nothing installed there is no database object to delete.
  DeleteDatabaseObject(nullptr);

  UpperLayerHooks hooks;
  hooks.databaseDirectory = [](ThreadStruct*, Database* database) {
    return sstring(database == nullptr ? "folder:null" : "folder:given");
  };
  hooks.finishDatabaseLoad = [](ThreadStruct*, Database*) { lastCall = "finish"; };
  hooks.loadDatabaseItemTables = [](ThreadStruct*, Database*) { lastCall = "items"; };
  hooks.displayPage = [](ThreadStruct*, const char* page) { lastCall = std::string("page:") + page; };
  hooks.startRunning = [](ThreadStruct*) { lastCall = "run"; };
  SetUpperLayerHooks(hooks);
  for (const Case& c : cases) {
    lastCall.clear();
    EXPECT_EQ(RaisedText(ts, c.call), "<nothing raised>") << c.service;
    EXPECT_EQ(lastCall, c.installedCall) << c.service;
  }
}
