/*
 * Drives a status page through the life of RPCs and checks what its HTML and JSON show for each
 * recording mode. A test picks a mode, then registers an attempt, completes it and completes the
 * RPC, always with the same call id and start time, because that pair identifies the record. A
 * fake clock makes durations, timeouts and the move to the stuck list exact. The trace size and
 * verbosity constants are global, so the fixture restores them after each test. HTML is mostly
 * compared as literal text, which makes small changes of markup show up here.
 */
#include "client/rpc/channel/rpc_statuspage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "client/rpc/channel/rpc_constants.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace rpc_statuspage_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kName[] = "PosixFileService::listXattr";
// Nanoseconds in a millisecond. The page takes start and end times in nanoseconds, while the fake
// clock and the request timeouts are given in milliseconds.
constexpr int64_t kMs = 1000000;
constexpr int64_t kHourNs = 3600LL * 1000 * kMs;

// The script body shared by the toggle of a single block and the toggle of the full report. It
// expects a variable named protobufs to be set before it, and its final "return false" keeps the
// click from following the "#" link.
constexpr char kToggleLoop[] =
    "for (i = 0; i != protobufs.length; i++) {  if (protobufs[i].style.whiteSpace === 'pre') {"
    "    protobufs[i].style.whiteSpace = 'nowrap';    protobufs[i].style.backgroundColor = "
    "'rgb(255,255,255)';  } else {    protobufs[i].style.whiteSpace = 'pre';    "
    "protobufs[i].style.backgroundColor = 'rgb(240,240,240)';  }}return false;";

// Searching from "this" limits the toggle to the clicked link; the full report link searches the
// whole document instead.
const std::string kBlockToggle =
    std::string("var protobufs = this.getElementsByClassName('rpc_protobuf');") + kToggleLoop;

// Compared as text, so key order and spacing count. All four lists are present even when they are
// empty.
constexpr char kEmptyJson[] =
    R"({"finished-success":[],"finished-with-error":[],"in-flight":[],"stuck":[]})";

// The mode table as the page shows it with mode `current` selected.
std::string ModeTable(int current) {
  // Each row holds the sub path that selects the mode, the label and the description.
  const char* rows[4][3] = {
      {"off", "disabled", "All recording of RPCs is disabled"},
      {"retried", "retried", "RPCs are recorded that were retried at least once"},
      {"ondemand", "on-demand",
       "All RPCs are recorded with limited details which are filled on demand (page generation)"},
      {"verbose", "everything", "All RPCs are recorded with full detail"},
  };
  std::string html = "<table>";
  for (int mode = 0; mode < 4; ++mode) {
    html += mode == current ? std::string("<tr><td><b>") + rows[mode][1] + "</b></td>"
                            : std::string("<tr><td><a href=\"/rpc/") + rows[mode][0] + "\">" +
                                  rows[mode][1] + "</a></td>";
    html += std::string("<td><small>") + rows[mode][2] + "</small></td></tr>";
  }
  return html + "</table>";
}

pbrpc::RPCHeader_ErrorResponse Error(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// Records on a page of its own, under a fake clock that starts at 10 s.
class RpcStatusPageTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so page_ is created on the real clock and only
  // its later calls see the fake one.
  RpcStatusPageTest() {
    UseFakeClock();
    SetFakeTimeMs(10000);
  }
  // Runs before the members are destroyed, so page_ is torn down on the real clock again. Without
  // the resets, a trace size of 1 or a verbosity of 7 would leak into the next test.
  ~RpcStatusPageTest() override {
    rpcTraceSize.Set(rpcTraceSize.GetDefault());
    rpcStatusPageVerbosity.Set(rpcStatusPageVerbosity.GetDefault());
    UseRealClock();
  }

  // A request of kName for `message` (kept by the caller) with `data_bytes` of bulk data.
  std::shared_ptr<rpc::ClientRequestData> Request(const google::protobuf::Message* message,
                                                  uint32_t call_id, int64_t data_bytes = 0) {
    std::vector<BufferView> data;
    if (data_bytes > 0) {
      data.push_back(BufferView::AllocateUnpooled(data_bytes));
    }
    // The fixed values reappear in the expected output: 20001 is the interface id, 15 the proc id
    // and 99 the request id.
    return std::make_shared<rpc::ClientRequestData>(20001, 15, call_id, 99, nullptr, message, data,
                                                    0, false, 0);
  }

  // One RPC, started now with call id `call_id`, that succeeds at its first attempt.
  void SucceedingRpc(uint32_t call_id, const google::protobuf::Message* response) {
    const int64_t start = GetClock()->GetSteadyTimeNs();
    const auto data = Request(&request_, call_id);
    page_.RegisterRpcAttempt(call_id, start, kName, call_id, "mrc@h:1(P)", data, 30000);
    page_.CompleteAttempt(call_id, start, kName, data, start + kMs, nullptr);
    page_.RpcCompleted(call_id, start, false, response);
  }

  // The mode changes as a side effect of rendering the page for a sub path, so the returned HTML
  // is dropped.
  void SetMode(const char* sub_path) { page_.GenerateStatusPage(sub_path); }
  // Malformed JSON makes the parser throw, which fails the calling test.
  nlohmann::json Json() const { return nlohmann::json::parse(page_.GenerateJson("/json")); }

  // Declared before page_, so the buffer pool is set up first and outlives the page.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  RpcStatusPage page_;
  pbrpc::db::AccessKeyCredentials request_;
};

TEST_F(RpcStatusPageTest, EmptyPage) {
  // Guards the script pieced together from several literals: a space lost where two pieces meet
  // changes the length.
  EXPECT_EQ(std::string(kToggleLoop).size(), 323u);
  EXPECT_EQ(page_.GetUri(), "/rpc");
  EXPECT_EQ(page_.GetTitle(), "RPCs");
  EXPECT_TRUE(page_.IsHidden());
  // A new page starts switched off although the configured default is 1; the configured mode
  // counts only after ApplyConfiguredVerbosity().
  EXPECT_EQ(page_.verbosity(), kRpcStatusOff);
  EXPECT_EQ(page_.GenerateJson(""), kEmptyJson);
  EXPECT_EQ(page_.GenerateStatusPage(""),
            "<div>RPCs, sorted by performance degradation (0 RPCs):</div>" + ModeTable(0) +
                "<hr /><a href=\"/rpc/json\">JSON</a><br /><a href=\"#\" onclick=\"var protobufs = "
                "document.getElementsByClassName('rpc_protobuf');" +
                kToggleLoop +
                "\"><div>Full report (show all hidden protobufs)</div></a>"
                "<div><h3> Stuck RPCs</h3><pre style=\"font-size: 10pt;\">None</pre></div>"
                "<div><h3>RPCs in flight</h3>"
                "<h3>Last 50 finished RPCs with retries or error</h3>"
                "</div><div><h3>Last 50 finished RPCs w/o retries</h3></div>");
}

TEST_F(RpcStatusPageTest, SubPathsSwitchTheMode) {
  struct Case {
    const char* sub_path;
    RpcStatusVerbosity mode;  // afterwards, starting from kRpcStatusRetried
    StatusPageContentType type;
    // A switch, which the status server takes from local callers only.
    bool changes_state;
  };
  const Case cases[] = {
      {"/retried", kRpcStatusRetried, StatusPageContentType::HTML, true},
      {"/ondemand", kRpcStatusOnDemand, StatusPageContentType::HTML, true},
      {"/verbose", kRpcStatusVerbose, StatusPageContentType::HTML, true},
      {"/off", kRpcStatusOff, StatusPageContentType::HTML, true},
      {"", kRpcStatusRetried, StatusPageContentType::HTML, false},
      {"/x", kRpcStatusRetried, StatusPageContentType::HTML, false},
      {"/verbose/", kRpcStatusRetried, StatusPageContentType::HTML, false},
      {"/json", kRpcStatusRetried, StatusPageContentType::JSON, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_path);
    // Every case starts from the same mode, so the result of "/off" or "/verbose" cannot carry
    // over. Sub paths must match exactly: "/verbose/" with its trailing slash leaves the mode at
    // retried.
    SetMode("/retried");
    EXPECT_EQ(page_.GetContentType(c.sub_path), c.type);
    EXPECT_EQ(page_.ChangesState(c.sub_path), c.changes_state);
    // JSON output has no mode table to compare, so this branch checks only that producing it
    // leaves the mode alone.
    if (c.type == StatusPageContentType::JSON) {
      page_.GenerateJson(c.sub_path);
      EXPECT_EQ(page_.verbosity(), c.mode);
      continue;
    }
    const std::string html = page_.GenerateStatusPage(c.sub_path);
    EXPECT_EQ(page_.verbosity(), c.mode);
    EXPECT_THAT(html, HasSubstr(ModeTable(c.mode)));
  }
  // A configured mode outside the table is kept; every row is a link then.
  rpcStatusPageVerbosity.Set(7);
  page_.ApplyConfiguredVerbosity();
  EXPECT_EQ(page_.verbosity(), 7);
  EXPECT_THAT(page_.GenerateStatusPage(""), HasSubstr(ModeTable(7)));
}

TEST_F(RpcStatusPageTest, OffRendersDisabledAndDropsRecordsAndQueuedKeys) {
  SetMode("/verbose");
  for (uint32_t id = 1; id <= 3; ++id) {
    SucceedingRpc(id, &request_);
  }
  const auto data = Request(&request_, 9);
  // RPC 9 is left in flight, so switching off has to drop unfinished records as well as the three
  // finished ones.
  page_.RegisterRpcAttempt(9, 1, kName, 9, "mrc@h:1(P)", data, 30000);
  ASSERT_EQ(Json()["finished-success"].size(), 3u);

  // The records are gone before this same page is rendered, which is why it already counts 0 RPCs.
  const std::string html = page_.GenerateStatusPage("/off");
  EXPECT_THAT(html, HasSubstr("(0 RPCs)"));
  EXPECT_THAT(html, HasSubstr("<tr><td><b>disabled</b></td>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"/rpc/verbose\">everything</a>"));
  EXPECT_EQ(page_.GenerateJson(""), kEmptyJson);

  // Nothing is recorded while off; after switching on again no stale key is trimmed.
  SucceedingRpc(20, &request_);
  EXPECT_EQ(page_.GenerateJson(""), kEmptyJson);
  SetMode("/verbose");
  // With room for two, the third RPC forces a trim. Only the key of RPC 30 should leave, and its
  // record exists, so nothing is logged. Keys left over from RPCs 1 to 3 would be trimmed first
  // and each would log a warning.
  rpcTraceSize.Set(2);
  testing::LoggedMessages logged;
  for (uint32_t id = 30; id < 33; ++id) {
    SucceedingRpc(id, &request_);
  }
  EXPECT_THAT(logged.Get(), IsEmpty());
  EXPECT_EQ(Json()["finished-success"].size(), 2u);
}

TEST_F(RpcStatusPageTest, HistoryKeepsTraceSizeRecordsOldestLeaveFirst) {
  SetMode("/verbose");
  for (uint32_t id = 1; id <= 51; ++id) {
    SucceedingRpc(id, &request_);
    // Moving the clock after each RPC gives them distinct start times, from 10000 ms for RPC 1 to
    // 10050 ms for RPC 51. With 51 finished and a limit of 50, only RPC 1 has to go.
    SetFakeTimeMs(10000 + id);
  }
  const nlohmann::json json = Json();
  ASSERT_EQ(json["finished-success"].size(), 50u);
  for (const nlohmann::json& record : json["finished-success"]) {
    EXPECT_NE(record["attempts"][0]["callid"], 1u);
  }
  EXPECT_THAT(page_.GenerateStatusPage(""), HasSubstr("(50 RPCs)"));
}

TEST_F(RpcStatusPageTest, RetriedModeRecordsOnlyRetriesAndErrors) {
  page_.ApplyConfiguredVerbosity();  // the default: retried
  ASSERT_EQ(page_.verbosity(), kRpcStatusRetried);
  request_.set_access_key_id("id-2");
  SucceedingRpc(1, &request_);
  EXPECT_EQ(page_.GenerateJson(""), kEmptyJson);

  const int64_t start = GetClock()->GetSteadyTimeNs();
  const auto data = Request(&request_, 2, 4096);
  // In this mode a first attempt is not recorded, so its target is lost. The record appears only
  // when the attempt fails.
  page_.RegisterRpcAttempt(2, start, kName, 2, "mrc@h:1(P)", data, 30000);
  SetFakeTimeMs(10500);
  const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::TIMEOUT, "slow");
  page_.CompleteAttempt(2, start, kName, data, start + 400 * kMs, &error);
  {
    const nlohmann::json json = Json();
    // RpcCompleted() has not been called yet; an RPC whose latest attempt failed is listed as
    // finished with error until a new attempt is registered.
    ASSERT_EQ(json["finished-with-error"].size(), 1u);
    const nlohmann::json& attempt = json["finished-with-error"][0]["attempts"][0];
    EXPECT_EQ(attempt["target"], "unknown target");
    EXPECT_EQ(attempt["callid"], 2u);
    // The attempt was unknown until its failure was reported, so its start is the clock at that
    // moment, 10500 ms, and not the RPC start of 10000 ms. The end is the value passed in, 10400
    // ms.
    EXPECT_EQ(attempt["start-ns"], 10500 * kMs);
    EXPECT_EQ(attempt["end-ns"], start + 400 * kMs);
    EXPECT_THAT(attempt["error"].get<std::string>(), HasSubstr("error_type: TIMEOUT"));
    EXPECT_THAT(attempt["error"].get<std::string>(), HasSubstr("error_message: \"slow\""));
  }
  // The RPC now has a record, so this attempt is stored with its real target and the RPC moves
  // back to the in-flight list.
  page_.RegisterRpcAttempt(2, start, kName, 3, "mrc@h:2(P)", data, 30000);
  EXPECT_EQ(Json()["in-flight"].size(), 1u);
  page_.CompleteAttempt(2, start, kName, data, start + 900 * kMs, nullptr);
  pbrpc::db::AccessKeyCredentials response;
  response.set_access_key_id("answer");
  page_.RpcCompleted(2, start, false, &response);

  const nlohmann::json json = Json();
  // The RPC succeeded in the end but needed a retry, so it stays in this list and not in
  // finished-success.
  ASSERT_EQ(json["finished-with-error"].size(), 1u);
  EXPECT_TRUE(json["finished-success"].empty());
  const nlohmann::json& record = json["finished-with-error"][0];
  EXPECT_EQ(record["name"], kName);
  EXPECT_EQ(record["interface-id"], 20001u);
  EXPECT_EQ(record["proc-id"], 15u);
  ASSERT_EQ(record["attempts"].size(), 2u);
  EXPECT_EQ(record["attempts"][1]["callid"], 3u);
  EXPECT_EQ(record["attempts"][1]["target"], "mrc@h:2(P)");
  // Success is shown by leaving out the key, not by an empty text.
  EXPECT_FALSE(record["attempts"][1].contains("error"));
  EXPECT_THAT(record["response"].get<std::string>(), HasSubstr("access_key_id: \"answer\""));
  EXPECT_THAT(record["request"].get<std::string>(), HasSubstr("access_key_id: \"id-2\""));
  EXPECT_THAT(page_.GenerateStatusPage(""), HasSubstr("<tr><td>Data Size:</td><td>4096</td></tr>"));
}

TEST_F(RpcStatusPageTest, OnDemandFillsRequestOnlyWhenShownInFlight) {
  SetMode("/ondemand");
  request_.set_access_key_id("id-1");
  SucceedingRpc(1, &request_);
  {
    // Copied by value, because Json() returns a temporary and a reference into it would dangle
    // after this statement.
    const nlohmann::json record = Json()["finished-success"][0];
    EXPECT_FALSE(record.contains("request"));
    EXPECT_FALSE(record.contains("response"));
    EXPECT_THAT(page_.GenerateStatusPage(""), Not(HasSubstr("Data Size:")));
  }
  const auto data = Request(&request_, 2);
  page_.RegisterRpcAttempt(2, 5, kName, 2, "mrc@h:1(P)", data, 30000);
  // Rendering the page is what fills in the request text of RPC 2, so it has to happen before the
  // RPC completes. RPC 1 was never shown in flight and therefore has no text.
  EXPECT_FALSE(page_.GenerateStatusPage("").empty());
  page_.CompleteAttempt(2, 5, kName, data, 6, nullptr);
  page_.RpcCompleted(2, 5, false, &request_);
  // The text filled while the RPC was shown in flight stays; the response is not recorded.
  bool found = false;
  const nlohmann::json json = Json();
  for (const nlohmann::json& record : json["finished-success"]) {
    // Looks the record up by call id, so the test does not depend on the order of the history.
    if (record["attempts"][0]["callid"] == 2u) {
      found = true;
      EXPECT_THAT(record["request"].get<std::string>(), HasSubstr("access_key_id: \"id-1\""));
      EXPECT_FALSE(record.contains("response"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(RpcStatusPageTest, UnknownModeRecordsLikeOnDemand) {
  rpcStatusPageVerbosity.Set(7);
  page_.ApplyConfiguredVerbosity();
  SucceedingRpc(1, &request_);
  // A first-attempt success is listed, unlike in retried mode, but it carries no request or
  // response text, unlike in verbose mode.
  const nlohmann::json record = Json()["finished-success"][0];
  EXPECT_FALSE(record.contains("request"));
  EXPECT_FALSE(record.contains("response"));
}

TEST_F(RpcStatusPageTest, VerboseBlockShowsEveryAttempt) {
  SetMode("/verbose");
  request_.set_access_key_id("AKID");
  const int64_t start = GetClock()->GetSteadyTimeNs();
  const auto data = Request(&request_, 4, 12);
  page_.RegisterRpcAttempt(4, start, kName, 4, "mrc@h:1(P)", data, 5000);
  // Sets the start of the second attempt, which is taken from the clock when it is registered.
  SetFakeTimeMs(12000);
  const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::NETWORK_ERROR, "reset");
  page_.CompleteAttempt(4, start, kName, data, 11000 * kMs, &error);
  page_.RegisterRpcAttempt(4, start, kName, 5, "mrc@h:2(P)", data, 5000);
  page_.CompleteAttempt(4, start, kName, data, 12500 * kMs, nullptr);
  pbrpc::db::AccessKeyCredentials response;
  response.set_access_key_id("R");
  page_.RpcCompleted(4, start, false, &response);

  // The durations follow from the times above: attempt 1 runs from 10000 to 11000 ms (1s), attempt
  // 2 from 12000 to 12500 ms (500ms), and the RPC from 10000 to 12500 ms (2s 500ms). The header
  // keeps call id 4 from the request, while the second attempt shows its own call id 5. Quotes
  // inside the message texts appear as &quot;.
  const std::string expected =
      "<div class=\"rpc_title\">PosixFileService::listXattr (20001/15) (duration: 2s 500ms)"
      "</div><div class=\"rpc_content\"><table><tr><td>Header:</td><td><a href=\"#\" onclick=\"" +
      kBlockToggle + "\"><div class=\"rpc_header rpc_protobuf\">" +
      "call_id: 4\nmessage_type: RPC_REQUEST\nrequest_header {\n  interface_id: 20001\n  "
      "proc_id: 15\n  priority: 0\n  request_id: 99\n}\n" +
      "</div></a></td></tr><tr><td>Request:</td><td><a href=\"#\" onclick=\"" + kBlockToggle +
      "\"><div class=\"rpc_request rpc_protobuf\">access_key_id: &quot;AKID&quot;\n</div></a>"
      "</td></tr><tr><td>Data Size:</td><td>12</td></tr><tr><td>Attempts(2):</td><td>"
      "<div class=\"rpc_attempts\"><a href=\"#\" onclick=\"" +
      kBlockToggle +
      "\"><div class=\"rpc_attempt rpc_protobuf\">Attempt 1, CallId 4: mrc@h:1(P), " +
      FormatWallTimeNs(10000 * kMs) +
      "\n -> error_type: NETWORK_ERROR\nerror_message: &quot;reset&quot;\n (duration: 1s, "
      "timeout 5s)\n\n</div></a><br/><a href=\"#\" onclick=\"" +
      kBlockToggle +
      "\"><div class=\"rpc_attempt rpc_protobuf\">Attempt 2, CallId 5: mrc@h:2(P), " +
      FormatWallTimeNs(12000 * kMs) +
      "\n -> success (duration: 500ms, timeout 5s)\n\n</div></a><br/></div></td></tr>"
      "<tr><td>Response:</td><td><a href=\"#\" onclick=\"" +
      kBlockToggle +
      "\"><div class=\"rpc_response rpc_protobuf\">access_key_id: &quot;R&quot;\n</div></a>"
      "</td></tr></table></div>";
  const std::string html = page_.GenerateStatusPage("");
  // Joining the heading, the block and the closing tag proves that this block is the only one in
  // its section.
  EXPECT_THAT(html, HasSubstr("<h3>Last 50 finished RPCs with retries or error</h3>" + expected +
                              "</div>"));
}

TEST_F(RpcStatusPageTest, StuckAndStreamingRpcs) {
  SetMode("/verbose");
  const auto stuck_data = Request(&request_, 1);
  const auto stream_data = Request(&request_, 2);
  page_.RegisterRpcAttempt(1, 10000 * kMs, "Stuck::call", 1, "mrc@h:1(P)", stuck_data, 1000);
  page_.CompleteAttempt(1, 10000 * kMs, "Stuck::call", stuck_data, 10001 * kMs, nullptr);
  // Adds a second attempt with an unknown target to the existing record; the page shows it below
  // as "Attempt 2, CallId 1: unknown".
  page_.RegisterStuckRpc(1, 10000 * kMs, "Stuck::call", stuck_data);
  page_.RegisterRpcAttempt(2, 10000 * kMs, "Stream::call", 2, "mrc@h:1(P)", stream_data, 1000);
  pbrpc::db::AccessKeyCredentials update;
  update.set_access_key_id("update");
  // Passing true marks the response as an interim one of a streaming RPC.
  page_.RpcCompleted(2, 10000 * kMs, true, &update);
  // An interim response keeps the RPC in flight and out of the histories.
  EXPECT_EQ(Json()["in-flight"].size(), 2u);

  // One hour and 1 ms after both RPCs started. JSON then lists both as stuck, while the HTML page
  // keeps the streaming RPC under the RPCs in flight, since a long life is normal for a stream.
  SetFakeTimeMs(10000 + 3600 * 1000 + 1);
  const nlohmann::json json = Json();
  ASSERT_EQ(json["stuck"].size(), 2u);
  EXPECT_TRUE(json["in-flight"].empty());

  const std::string html = page_.GenerateStatusPage("");
  const size_t stuck = html.find("<h3> Stuck RPCs</h3>");
  const size_t in_flight = html.find("<h3>RPCs in flight</h3>");
  // A missing heading would give npos, the largest size_t, and the "less than" check below would
  // then pass for the wrong reason.
  ASSERT_NE(in_flight, std::string::npos);
  const size_t stuck_block = html.find("Stuck::call (20001/15) (duration: 1h 1ms)");
  const size_t stream_block =
      html.find("Stream::call (20001/15, streaming RPC) (duration: 1h 1ms)");
  EXPECT_GT(stuck_block, stuck);
  EXPECT_LT(stuck_block, in_flight);
  EXPECT_GT(stream_block, in_flight);
  EXPECT_THAT(html, HasSubstr("Attempt 2, CallId 1: unknown, "));
  // The stream's timeout of 1000 ms ran out long ago; the remaining time is shown as 0ns and not
  // as a negative value.
  EXPECT_THAT(html, HasSubstr("waiting for response, timeout in 0ns\n</div>"));
  EXPECT_THAT(html, HasSubstr("<tr><td>Last Response:</td>"));
  EXPECT_THAT(html, Not(HasSubstr("<pre style=\"font-size: 10pt;\">None</pre>")));
}

TEST_F(RpcStatusPageTest, WaitingAttemptCountsDownItsTimeout) {
  SetMode("/verbose");
  const auto data = Request(&request_, 1);
  page_.RegisterRpcAttempt(1, 10000 * kMs, kName, 1, "mrc@h:1(P)", data, 30000);
  SetFakeTimeMs(12000);
  // Registered at 10000 ms with a timeout of 30000 ms, the attempt has 28 s left at 12000 ms. JSON
  // reports the full timeout instead, in nanoseconds.
  EXPECT_THAT(page_.GenerateStatusPage(""), HasSubstr("waiting for response, timeout in 28s\n"));
  const nlohmann::json attempt = Json()["in-flight"][0]["attempts"][0];
  EXPECT_EQ(attempt["request-timeout-ns"], 30000 * kMs);
  EXPECT_FALSE(attempt.contains("end-ns"));
}

TEST_F(RpcStatusPageTest, BlocksAreOrderedNewestFirst) {
  SetMode("/verbose");
  for (uint32_t id = 1; id <= 3; ++id) {
    const auto data = Request(&request_, id);
    // The RPCs start at 36, 72 and 108 s, less than an hour apart from the clock, so none counts
    // as stuck. RPC 3 has the latest start and must come first.
    page_.RegisterRpcAttempt(id, id * kHourNs / 100, kName, id, "t" + std::to_string(id), data,
                             1000);
  }
  const std::string html = page_.GenerateStatusPage("");
  const size_t first = html.find("CallId 1: t1");
  const size_t second = html.find("CallId 2: t2");
  const size_t third = html.find("CallId 3: t3");
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
}

TEST_F(RpcStatusPageTest, RemovedAndClearedRecordsAreGone) {
  SetMode("/verbose");
  rpcTraceSize.Set(1);
  SucceedingRpc(1, &request_);
  const auto data = Request(&request_, 2);
  // No attempt was registered before, so this call creates the record itself, with one attempt of
  // unknown target. At an age of about 10 s it is listed as in flight, not as stuck.
  page_.RegisterStuckRpc(2, 7, kName, data);
  ASSERT_EQ(Json()["in-flight"].size(), 1u);
  EXPECT_EQ(Json()["in-flight"][0]["attempts"][0]["target"], "unknown");
  page_.RemoveRpc(2, 7);
  EXPECT_TRUE(Json()["in-flight"].empty());

  // Clear() drops the records but leaves the queue of finished keys, whereas switching the page
  // off empties both.
  page_.Clear();
  EXPECT_EQ(page_.GenerateJson(""), kEmptyJson);
  // The key of RPC 1 is still queued: trimming it finds no record.
  testing::LoggedMessages logged;
  // The queue now holds the keys of RPCs 1 and 3 with room for one, so key 1 is trimmed and the
  // warning is logged. The record of RPC 3 stays.
  SucceedingRpc(3, &request_);
  // Contains, not ElementsAre: the timer wheel's thread, started on the real clock, may warn of
  // its drift from the fake one at any moment.
  EXPECT_THAT(logged.Get(), ::testing::Contains("Cannot remove old RPC in status page "
                                                "(call_id=1): call id not registered"));
  EXPECT_EQ(Json()["finished-success"].size(), 1u);
}

TEST_F(RpcStatusPageTest, TextsAreMaskedAndEscaped) {
  SetMode("/verbose");
  request_.set_access_key_id("<script>alert('x')</script>");
  request_.set_secret_access_key("TOPSECRET");
  const auto data = Request(&request_, 1);
  page_.RegisterRpcAttempt(1, 10000 * kMs, kName, 1, "<b>target</b>", data, 1000);
  const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::ERRNO, "<i>no</i> & more");
  page_.CompleteAttempt(1, 10000 * kMs, kName, data, 10001 * kMs, &error);
  // The request also serves as the response, so masking is checked on both texts.
  page_.RpcCompleted(1, 10000 * kMs, false, &request_);

  const std::string html = page_.GenerateStatusPage("");
  // The escaped form "&amp; more" does not contain "& more", so that entry matches only an
  // unescaped ampersand.
  for (const char* raw : {"<script>", "<b>target", "<i>no", "TOPSECRET", "& more"}) {
    EXPECT_THAT(html, Not(HasSubstr(raw)));
  }
  EXPECT_THAT(html, HasSubstr("CallId 1: &lt;b&gt;target&lt;/b&gt;, "));
  EXPECT_THAT(html, HasSubstr("access_key_id: &quot;&lt;script&gt;alert("));
  EXPECT_THAT(html, HasSubstr("error_message: &quot;&lt;i&gt;no&lt;/i&gt; &amp; more&quot;"));
  EXPECT_THAT(html, HasSubstr("secret_access_key: &quot;-----SECRET_REMOVED-----&quot;"));

  // The JSON document carries the raw (masked) texts.
  const std::string json_text = page_.GenerateJson("");
  // Checked on the whole document before parsing, so a secret in any field would be found.
  EXPECT_THAT(json_text, Not(HasSubstr("TOPSECRET")));
  const nlohmann::json record = nlohmann::json::parse(json_text)["finished-with-error"][0];
  // The backslashes before the single quotes come from protobuf's text format; JSON parsing has
  // already removed its own escapes, and no HTML escaping is applied.
  EXPECT_THAT(record["request"].get<std::string>(),
              HasSubstr("access_key_id: \"<script>alert(\\'x\\')</script>\""));
  EXPECT_THAT(record["response"].get<std::string>(),
              HasSubstr("secret_access_key: \"-----SECRET_REMOVED-----\""));
  EXPECT_EQ(record["attempts"][0]["target"], "<b>target</b>");
}

}  // namespace
}  // namespace rpc_statuspage_test
}  // namespace norvane
