// The binding started for real (port 2301, private namespaces): the server
// holds the agent's registration with one property per data group.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "httpserver/vezd.h"
#include "platform/testing/temp_root.h"
#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/HTTPServer.h"
#include "webovant/Tags.h"

namespace webovant {
namespace {

TEST(Binding, RegistersTheAgentWithItsGroupsAndStops) {
  torvex::testing::TempRoot root;
  root.write_file("/opt/torvex/webovant/images/a.gif", "GIF89a");
  AddGroup("Default", 2, 3);
  AddGroup("Thresholds", 3, 4);
  std::thread serving([] {
    HTTPServer server("/opt/torvex");
    EXPECT_TRUE(server.Running());
    server.Server = nullptr;   // stopped below
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    if (WorkingSet* ws = ServerHandle.load()) {
      vezo::CriticalSection cs(2, "test", __LINE__);
      for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
        if (std::string(r->Name) == "/webovant") {
          found = true;
          EXPECT_EQ(r->PropertiesCount, 3u);
          ASSERT_NE(r->Properties, nullptr);
          EXPECT_STREQ(r->Properties[0].Name, "Default");
          EXPECT_EQ(r->Properties[0].ReadAccess, 2u);
          EXPECT_EQ(r->Properties[0].WriteAccess, 3u);
          EXPECT_STREQ(r->Properties[1].Name, "Thresholds");
          EXPECT_EQ(r->Properties[1].WriteAccess, 4u);
          EXPECT_EQ(r->Flags & VEZO_EXT_HIDDEN, VEZO_EXT_HIDDEN);
          EXPECT_EQ(r->HttpExtensionProc, &HttpExtensionProc);
          EXPECT_STREQ(r->IsapiVersion.lpszExtensionDesc, "Vistrel Web Agent");
        }
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
  // The constructor exports the tags after the registration, then waits for
  // the shutdown: the server is stopped only once the tags are there.
  bool exported = false;
  while (!exported && std::chrono::steady_clock::now() < deadline) {
    if (WorkingSet* ws = ServerHandle.load()) {
      vezo::CriticalSection cs(2, "test", __LINE__);
      exported = !ws->ExportedTags.empty();
    }
    if (!exported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(exported);
  WorkingSet* ws = ServerHandle.load();
  ASSERT_NE(ws, nullptr);
  VEZOShutdownHTTPServer(ws);
  serving.join();
  ServerHandle = nullptr;
  DeleteAllTagsAndGroups();
}

}  // namespace
}  // namespace webovant
