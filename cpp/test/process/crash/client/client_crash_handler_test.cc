// The crash handler behind the client object's interface: the facts and the status server reach
// the crash report, the upload flag reaches the uploader, and the page is the process's one.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/status/status_server.h"
#include "client/status/status_server_page.h"
#include "process/crash/breakpad.h"
#include "process/crash/client/client_crash_handler.h"
#include "test/client/log/log_capture.h"
#include "test/process/crash/minidump_reader.h"

namespace norvane::testing {
namespace {

// Calls go in through the ClientCrashHandler interface, and their effect is read from the BreakPad
// behind the adapter. The same handler is asked for a report with a status server set and again
// after it is cleared, which gives fourteen sections and then two. Uploading is disabled through
// the environment for the length of the test.
TEST(BreakPadClientCrashHandlerTest, WhatTheClientHandsInReachesTheReport) {
  setenv("NORVANE_DISABLE_MINIDUMP_UPLOAD", "1", 1);
  TempDir directory;
  auto owned = std::make_unique<BreakPad>(directory.path(), false, false,
                                          std::function<void()>(), "/nonexistent");
  // Taken before the move, which leaves `owned` null. The adapter now owns the handler, so this
  // pointer is valid only while the adapter lives.
  BreakPad* crash_handler = owned.get();
  BreakPadClientCrashHandler adapter(std::move(owned));
  ClientCrashHandler* client = &adapter;

  client->SetHostname("gateway-1");
  client->SetClientUuid("uuid-1");
  client->SetClusterUuid("cluster-1");
  client->SetMountPoint("NFS Proxy");
  std::ostringstream json;
  crash_handler->WriteBasicInformationJson(json);
  EXPECT_THAT(json.str(), ::testing::HasSubstr("\"hostname\": \"gateway-1\",\"client-uuid\": "
                                               "\"uuid-1\",\"cluster-uuid\": \"cluster-1\","
                                               "\"mount-point\": \"NFS Proxy\", \"os_name\": "));

  StatusServer server;
  client->SetStatusServer(&server);
  std::ostringstream with_pages;
  crash_handler->WriteCrashReport(with_pages);
  bool complete = false;
  EXPECT_EQ(ParseReport(with_pages.str(), &complete).size(), 14u);
  // Besides shrinking the report, this drops the pointer to a server that is destroyed before the
  // adapter.
  client->SetStatusServer(nullptr);
  std::ostringstream without_pages;
  crash_handler->WriteCrashReport(without_pages);
  EXPECT_EQ(ParseReport(without_pages.str(), &complete).size(), 2u);

  client->SetMinidumpUploadEnabled(true);
  // The flag follows the call even with NORVANE_DISABLE_MINIDUMP_UPLOAD set, so the two are kept
  // apart.
  EXPECT_TRUE(crash_handler->uploader()->upload_enabled());
  client->SetMinidumpUploadEnabled(false);
  EXPECT_FALSE(crash_handler->uploader()->upload_enabled());

  StatusServerPage* page = client->GetMinidumpPage("uuid-1");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->GetUri(), "/client-minidump.dmp");
  // The page is made once; a later call with another id gets the same object.
  EXPECT_EQ(client->GetMinidumpPage("another"), page);
  unsetenv("NORVANE_DISABLE_MINIDUMP_UPLOAD");
}

}  // namespace
}  // namespace norvane::testing
