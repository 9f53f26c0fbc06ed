#include "client/rpc/channel/rpc_control.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"

#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/pbrpc/checksum_record.h"
#include "client/rpc/channel/rpc_metrics.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/threads/executor.h"
#include "client/threads/operation_context.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/log_capture.h"
#include "testing/recording_rpc_channel.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kTarget[] = "mrc@10.0.0.1:32636(P)";
constexpr char kDescription[] = "Request 20001:15 (7) ";

BufferView Bytes(const std::string& bytes) {
  if (bytes.empty()) {
    return BufferView();
  }
  BufferView view = BufferView::AllocateUnpooled(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

pbrpc::ListXattrResponse XattrList(const std::vector<std::string>& names) {
  pbrpc::ListXattrResponse response;
  for (const std::string& name : names) {
    response.add_xattrs()->set_name(name);
  }
  return response;
}

// A list whose last entry lacks its required name.
pbrpc::ListXattrResponse XattrListMissingName(const std::vector<std::string>& names) {
  pbrpc::ListXattrResponse response = XattrList(names);
  response.add_xattrs()->set_value("v");
  return response;
}

BufferView Serialized(const google::protobuf::Message& message) {
  return Bytes(message.SerializePartialAsString());
}

pbrpc::RPCHeader_ErrorResponse Error(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// Completes `control` as the retry context does; the call is (7, 123) on the status page.
void Complete(RpcControl* control, const BufferView& message,
              const pbrpc::RPCHeader_ErrorResponse* error, const std::string& target = kTarget,
              bool run_inline = true) {
  control->RequestCompleted(message, Bytes("data"), error, kDescription, nullptr, 5000, true, 7,
                            123, target, run_inline);
}

// Waits for the answer to a call, a list of one attribute that another thread delivers while
// the caller waits: the number of attributes the answer holds.
int WaitForAnAnswerFromAnotherThread() {
  RpcControl control;
  pbrpc::ListXattrResponse response;
  control.SetResponseMessage(&response);
  std::thread network([&] { Complete(&control, Serialized(XattrList({"a"})), nullptr); });
  control.Wait();
  network.join();
  return response.xattrs_size();
}

struct LogLine {
  char level;  // letter of "eACEWNIDT"
  std::string message;
};

std::vector<LogLine> LinesSince(size_t mark) {
  std::vector<LogLine> lines;
  for (const std::string& line : testing::CapturingHook::Installed().LinesSince(mark)) {
    const size_t end_of_prefix = line.find(" ] ");
    lines.push_back({line.size() > 2 ? line[2] : '?',
                     end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 3)});
  }
  return lines;
}

// The cancel handle of a running call, counting the requests.
class CountingCallControl : public RpcCallControl {
 public:
  explicit CountingCallControl(std::function<void()> on_cancel = {})
      : on_cancel_(std::move(on_cancel)) {}
  void RequestCancel() override {
    ++cancels_;
    if (on_cancel_) {
      on_cancel_();
    }
  }
  int cancels() const { return cancels_; }

 private:
  std::function<void()> on_cancel_;
  int cancels_ = 0;
};

// An executor that keeps the tasks for the test to run.
class QueueingExecutor : public Executor {
 public:
  struct Task {
    std::string name;
    int64_t timeout_ms;
    std::function<void()> function;
  };
  void Add(const char* name, const std::function<void()>& task, int64_t timeout_ms) override {
    tasks.push_back({name, timeout_ms, task});
  }
  std::vector<Task> tasks;
};

// The status page, which every consumed response reaches, needs the process-wide buffer pool.
class RpcControlTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

class RpcControlErrorTest : public RpcControlTest {};
class RpcControlStreamTest : public RpcControlTest {};
class RpcControlWaitTest : public RpcControlTest {};
class RpcControlDeathTest : public RpcControlTest {};

TEST_F(RpcControlErrorTest, ErrorTypesMapToExceptionsAndLogLines) {
  struct Case {
    const char* name;
    pbrpc::ErrorType type;
    int posix_errno;  // 0: not set
    const char* message;
    const char* target;
    bool posix;      // PosixErrorException, else ErrorResponseException
    int32_t number;  // its errno or error type
    std::string what;
    char level;  // 0: nothing logged
    std::string logged;
    const char* code;  // qualifier counted in "/rpc/rpc_error_code"
  };
  const std::string t = kTarget;
  const std::string errno_text = "The server " + t + " returned an error. Error Value: ";
  const Case cases[] = {
      {"enoent", pbrpc::ERRNO, 2, "no such file", kTarget, true, 2,
       errno_text + "POSIX_ERROR_ENOENT Error message: no such file", 0, "", "POSIX_ERROR_ENOENT"},
      {"eio", pbrpc::ERRNO, 5, "broken", kTarget, true, 5,
       errno_text + "POSIX_ERROR_EIO Error message: broken", 'I',
       errno_text + "POSIX_ERROR_EIO Error message: broken", "POSIX_ERROR_EIO"},
      {"no errno", pbrpc::ERRNO, 0, "what", kTarget, true, 9999,
       errno_text + "POSIX_ERROR_NONE Error message: what", 'I',
       errno_text + "POSIX_ERROR_NONE Error message: what", "POSIX_ERROR_NONE"},
      {"eexist without message", pbrpc::ERRNO, 17, "", kTarget, true, 17,
       errno_text + "POSIX_ERROR_EEXIST Error message: none given", 0, "", "POSIX_ERROR_EEXIST"},
      {"device full", pbrpc::DEVICE_FULL, 0, "disk full", kTarget, true, ENOSPC, "disk full", 'E',
       "Device reports not having enough resources at the server: " + t + ". Error: disk full",
       "DEVICE_FULL"},
      {"out of quota", pbrpc::OUT_OF_QUOTA, 0, "", kTarget, true, EDQUOT, "none given", 'E',
       "Out of quota: " + t + ". Error: none given", "OUT_OF_QUOTA"},
      {"cancelled", pbrpc::CANCELLED, 0, "client stopped", kTarget, true, EINTR, "client stopped",
       0, "", "CANCELLED"},
      {"cancelled without message", pbrpc::CANCELLED, 0, "", kTarget, true, EINTR, "", 0, "",
       "CANCELLED"},
      {"network", pbrpc::NETWORK_ERROR, 0, "refused", kTarget, false, pbrpc::NETWORK_ERROR,
       "refused", 'E',
       "The client encountered a communication error sending a request to the server: " + t +
           ". Error: refused",
       "NETWORK_ERROR"},
      {"io", pbrpc::IO_ERROR, 0, "", kTarget, false, pbrpc::IO_ERROR, "none given", 'E',
       "The client encountered a communication error sending a request to the server: " + t +
           ". Error: none given",
       "IO_ERROR"},
      {"redirect", pbrpc::REDIRECT, 0, "elsewhere", kTarget, false, pbrpc::REDIRECT,
       "The RPC Request 20001:15 (7) to server " + t +
           " returned an error: REDIRECT Error: "
           "elsewhere",
       'E',
       "The RPC Request 20001:15 (7) to server " + t +
           " returned an error: REDIRECT Error: "
           "elsewhere",
       "REDIRECT"},
      {"redirect without target", pbrpc::REDIRECT, 0, "elsewhere", "", false, pbrpc::REDIRECT,
       "The RPC Request 20001:15 (7)  returned an error: REDIRECT Error: elsewhere", 'E',
       "The RPC Request 20001:15 (7)  returned an error: REDIRECT Error: elsewhere", "REDIRECT"},
      {"concurrent modification", pbrpc::CONCURRENT_MODIFICATION, 0, "raced", kTarget, false,
       pbrpc::CONCURRENT_MODIFICATION,
       "The RPC Request 20001:15 (7) to server " + t +
           " returned an error: CONCURRENT_MODIFICATION Error: raced",
       0, "", "CONCURRENT_MODIFICATION"},
  };
  // A thread that retries forever logs the generic error at Error.
  ScopedRpcRetryMode forever(kRpcRetryForever, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::RPCHeader_ErrorResponse error = Error(c.type, c.message);
    if (c.posix_errno != 0) {
      error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(c.posix_errno));
    }
    RpcControl control;
    pbrpc::ListXattrResponse response = XattrList({"untouched"});
    control.SetResponseMessage(&response);
    Complete(&control, BufferView(), &error, c.target);
    const int64_t counted = rpcRpcErrorCode.Get(c.code);
    const size_t mark = testing::CapturingHook::Installed().Mark();
    bool thrown = false;
    try {
      control.Wait();
    } catch (const PosixErrorException& e) {
      thrown = true;
      EXPECT_TRUE(c.posix);
      EXPECT_EQ(e.GetErrno(), c.number);
      EXPECT_EQ(e.what(), c.what);
    } catch (const ErrorResponseException& e) {
      thrown = true;
      EXPECT_FALSE(c.posix);
      EXPECT_EQ(e.GetErrorType(), c.number);
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_TRUE(thrown);
    const std::vector<LogLine> lines = LinesSince(mark);
    if (c.level == 0) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].message, c.logged);
    }
    EXPECT_EQ(rpcRpcErrorCode.Get(c.code), counted + 1);
    EXPECT_EQ(response.xattrs(0).name(), "untouched");
  }
}

TEST_F(RpcControlErrorTest, RetryModeOfThreadOrControllerChoosesLogLevel) {
  struct Case {
    RpcRetryMode thread_mode;  // forced on the thread; kRpcRetryUndefined leaves it to the call
    int32_t controller_mode;
    char level;
  };
  const Case cases[] = {
      {kRpcRetryOnlyRedirect, 0, 'I'}, {kRpcRetryNever, 3, 'I'},
      {kRpcRetryForever, 4, 'E'},      {kRpcRetryForeverUnlessFull, 0, 'E'},
      {kRpcRetryInteractive, 5, 'E'},  {kRpcRetryMaintenance, 0, 'E'},
      {kRpcRetryUndefined, 4, 'I'},    {kRpcRetryUndefined, 5, 'I'},
      {kRpcRetryUndefined, 3, 'E'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.thread_mode) + "/" + std::to_string(c.controller_mode));
    ScopedRpcRetryMode scope(c.thread_mode, true);
    RpcControl control;
    control.SetRetryMode(c.controller_mode);
    EXPECT_EQ(control.options().retry_mode, c.controller_mode);
    pbrpc::ListXattrResponse response;
    control.SetResponseMessage(&response);
    const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::AUTH_FAILED, "denied");
    Complete(&control, BufferView(), &error);
    const size_t mark = testing::CapturingHook::Installed().Mark();
    EXPECT_THROW(control.Wait(), ErrorResponseException);
    const std::vector<LogLine> lines = LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_THAT(lines[0].message, StartsWith("The RPC Request 20001:15 (7) to server "));
  }
}

TEST_F(RpcControlErrorTest, GetResponseOfFailedCallReturnsAtOnceWithoutCounting) {
  RpcControl control;
  const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::TIMEOUT, "slow");
  // Bytes that came with the error are dropped with it, so the controller can go away.
  Complete(&control, Serialized(XattrList({"a"})), &error);
  const int64_t counted = rpcRpcErrorCode.Get("TIMEOUT");
  pbrpc::ListXattrResponse response = XattrList({"untouched"});
  EXPECT_FALSE(control.GetResponse(&response));
  EXPECT_EQ(response.xattrs(0).name(), "untouched");
  EXPECT_EQ(rpcRpcErrorCode.Get("TIMEOUT"), counted);
  EXPECT_EQ(control.error().error_type(), pbrpc::TIMEOUT);
  EXPECT_EQ(control.error().error_message(), "slow");
}

TEST_F(RpcControlErrorTest, UnparsableFinalResponseBecomesInvalidArguments) {
  struct Case {
    const char* name;
    std::string bytes;
    bool wait;  // consume with Wait, else GetResponse
  };
  const Case cases[] = {
      {"garbage through GetResponse", "\xff\xff\xff", false},
      {"garbage through Wait", "\xff\xff\xff", true},
      {"missing name through GetResponse", XattrListMissingName({}).SerializePartialAsString(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcControl control;
    pbrpc::ListXattrResponse response;
    control.SetResponseMessage(&response);
    Complete(&control, Bytes(c.bytes), nullptr);
    if (c.wait) {
      try {
        control.Wait();
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.GetErrorType(), pbrpc::INVALID_ARGUMENTS);
        EXPECT_THAT(e.what(), HasSubstr("returned an error: INVALID_ARGUMENTS Error: Cannot parse "
                                        "message data: "));
      }
    } else {
      EXPECT_FALSE(control.GetResponse(&response));
    }
    EXPECT_EQ(control.error().error_type(), pbrpc::INVALID_ARGUMENTS);
    EXPECT_THAT(control.error().error_message(), StartsWith("Cannot parse message data: "));
  }
}

// An extended-attribute list whose entry lacks its required name, answered to a call of the
// POSIX file service client, fails the call with the path of the missing field.
TEST_F(RpcControlErrorTest, ListXattrAnswerWithoutNameFailsWithFieldPath) {
  auto* channel = new norvane::testing::RecordingRpcChannel();
  const std::shared_ptr<norvane::testing::RpcCallLog> log = channel->log();
  pbrpc::PosixFileService client(channel);
  RpcControl control;
  pbrpc::ListXattrRequest request;
  pbrpc::ListXattrResponse response;
  client.listXattr(&control, &request, &response);
  ASSERT_EQ(log->calls().size(), 1u);
  EXPECT_EQ(log->calls()[0].control, &control);

  const pbrpc::ListXattrResponse answer = XattrListMissingName({"user.a"});
  ASSERT_FALSE(answer.IsInitialized());
  Complete(&control, Serialized(answer), nullptr);
  EXPECT_THROW(control.Wait(), ErrorResponseException);
  EXPECT_EQ(control.error().error_type(), pbrpc::INVALID_ARGUMENTS);
  EXPECT_EQ(control.error().error_message(), "Cannot parse message data: xattrs[1].name");
}

TEST_F(RpcControlWaitTest, SuccessfulCallFillsResponseAndOutcome) {
  RpcControl control;
  pbrpc::ListXattrResponse response;
  control.SetResponseMessage(&response);
  // Completed from another thread, before or while the owner waits.
  std::thread network([&] { Complete(&control, Serialized(XattrList({"a", "b"})), nullptr); });
  control.Wait();
  network.join();
  ASSERT_EQ(response.xattrs_size(), 2);
  EXPECT_EQ(response.xattrs(1).name(), "b");
  EXPECT_TRUE(control.IsRequestCompleted());
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  EXPECT_EQ(control.GetOverallDurationNs(), 5000);
  EXPECT_EQ(control.GetLatestTargetAndAddress(), kTarget);
  const BufferView data = control.data();
  EXPECT_EQ(std::string(data.data(), static_cast<size_t>(data.size())), "data");
}

// A received message segment starts with its verified checksum record: the parsed response holds
// the message's fields and nothing of the record. A segment without a record parses as it is.
// The target given as a descriptor reads back as its text.
TEST_F(RpcControlWaitTest, TheChecksumRecordOfAReceivedMessageIsNotParsedIntoTheResponse) {
  const std::string plain = XattrList({"a"}).SerializeAsString();
  std::string with_record(rpc::kChecksumRecordSize, '\0');
  ASSERT_TRUE(rpc::WriteChecksumRecord(0x12345678, reinterpret_cast<uint8_t*>(with_record.data())));
  with_record += plain;
  const rpc::TargetDescriptor descriptor("10.0.0.1", 7000, "mds:tenant", false, false);
  for (const std::string& segment : {with_record, plain}) {
    RpcControl control;
    pbrpc::ListXattrResponse response;
    control.SetResponseMessage(&response);
    control.RequestCompleted(Bytes(segment), BufferView(), nullptr, "", nullptr, 1, true, 7, 123,
                             descriptor, true);
    control.Wait();
    ASSERT_EQ(response.xattrs_size(), 1);
    EXPECT_EQ(response.xattrs(0).name(), "a");
    EXPECT_TRUE(response.GetReflection()->GetUnknownFields(response).empty());
    EXPECT_EQ(control.GetLatestTargetAndAddress(), descriptor.text());
  }
}

TEST_F(RpcControlWaitTest, EmptyResponseLeavesMessageAsCreated) {
  RpcControl control;
  pbrpc::ListXattrResponse response = XattrList({"kept"});
  control.SetResponseMessage(&response);
  Complete(&control, BufferView(), nullptr);
  control.Wait();
  ASSERT_EQ(response.xattrs_size(), 1);
  EXPECT_EQ(response.xattrs(0).name(), "kept");
}

// Each consumed response is reported under the call's key; an interim one keeps the call in
// flight.
TEST_F(RpcControlWaitTest, ConsumedResponsesReachTheStatusPage) {
  RpcStatusPage* page = RpcStatusPage::GetInstance();
  page->GenerateStatusPage("/verbose");
  // The page holds the request data until it is switched off again.
  const ScopeGuard off([page] { page->GenerateStatusPage("/off"); });
  pbrpc::ListXattrRequest request;
  const auto data = std::make_shared<rpc::ClientRequestData>(
      20001, 15, 7, 1, nullptr, &request, std::vector<BufferView>(), 0, false, 0);
  const int64_t start = GetClock()->GetSteadyTimeNs();
  page->RegisterRpcAttempt(7, start, "PosixFileService::listXattr", 7, kTarget, data, 1000);

  RpcControl control;
  control.AcceptInterimResponses();
  pbrpc::ListXattrResponse response;
  control.AddInterimResponse(7, start, Serialized(XattrList({"interim"})), BufferView(), true);
  EXPECT_TRUE(control.GetResponse(&response));
  control.SetResponseMessage(&response);
  nlohmann::json json = nlohmann::json::parse(page->GenerateJson(""));
  ASSERT_EQ(json["in-flight"].size(), 1u);
  EXPECT_THAT(json["in-flight"][0]["response"].get<std::string>(), HasSubstr("\"interim\""));

  page->CompleteAttempt(7, start, "PosixFileService::listXattr", data, start + 1, nullptr);
  control.RequestCompleted(Serialized(XattrList({"final"})), BufferView(), nullptr, "", nullptr, 1,
                           true, 7, start, kTarget, true);
  control.Wait();
  json = nlohmann::json::parse(page->GenerateJson(""));
  ASSERT_EQ(json["finished-success"].size(), 1u);
  EXPECT_THAT(json["finished-success"][0]["response"].get<std::string>(), HasSubstr("\"final\""));
}

TEST_F(RpcControlWaitTest, InterruptedOperationRequestsCancelUntilCallCompletes) {
  RpcControl control;
  pbrpc::ListXattrResponse response;
  control.SetResponseMessage(&response);
  std::promise<void> cancel_requested;
  CountingCallControl call([&] { cancel_requested.set_value(); });
  control.SetCallControl(&call);
  // The retry context answers a cancel with a CANCELLED completion, on its own thread.
  std::thread retry_context([&] {
    cancel_requested.get_future().wait();
    const pbrpc::RPCHeader_ErrorResponse error = Error(pbrpc::CANCELLED, "cancelled");
    Complete(&control, BufferView(), &error);
  });
  TestOperationContext context;
  context.Cancel();
  OperationContext::Set(&context);
  const size_t mark = testing::CapturingHook::Installed().Mark();
  try {
    control.Wait();
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EINTR);
  }
  OperationContext::Clear();
  retry_context.join();
  EXPECT_EQ(call.cancels(), 1);
  const std::vector<LogLine> lines = LinesSince(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 'I');
  EXPECT_EQ(lines[0].message, "Operation canceled, requesting RPC cancel.");
}

// A call whose attempt's connection lets the waiting thread read the answer itself.
class ReceivingCallControl : public RpcCallControl {
 public:
  class Receiver : public rpc::CallerReceiver {
   public:
    explicit Receiver(std::function<bool(uint32_t, int64_t)> receive)
        : receive_(std::move(receive)) {}
    bool ReceiveOnCallerThread(uint32_t call_id, int64_t timeout_ms) override {
      return receive_(call_id, timeout_ms);
    }

   private:
    std::function<bool(uint32_t, int64_t)> receive_;
  };

  explicit ReceivingCallControl(std::function<bool(uint32_t, int64_t)> receive)
      : receiver_(std::make_shared<Receiver>(std::move(receive))) {}
  void RequestCancel() override {}
  std::shared_ptr<rpc::CallerReceiver> AttemptReceiver(uint32_t* call_id) override {
    *call_id = 41;
    return receiver_;
  }

 private:
  std::shared_ptr<Receiver> receiver_;
};

// Wait lets the attempt's connection read the answer on the waiting thread, with the controller's
// lock let go, for the first milliseconds of the wait; then it waits to be woken as usual. A
// completion on another thread while the connection reads ends the wait at once, whatever the
// connection answers.
TEST_F(RpcControlWaitTest, TheWaiterReadsTheAnswerItselfWhereTheConnectionLetsIt) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    // What the connection does when asked, with the controller and the thread that completes it
    // otherwise (after 300 ms, unless the connection's answer came first).
    std::function<bool(RpcControl*, int64_t)> receive;
    bool answered_here;
  };
  const Case cases[] = {
      {"the answer arrives while the waiter reads",
       [](RpcControl* control, int64_t) {
         Complete(control, Serialized(XattrList({"here"})), nullptr);
         return true;
       },
       true},
      {"nothing arrives in the first milliseconds",
       [](RpcControl*, int64_t timeout_ms) {
         std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
         return true;
       },
       false},
      {"another thread completes the call while the connection cannot let the waiter read",
       [](RpcControl* control, int64_t) {
         std::thread([control] {
           Complete(control, Serialized(XattrList({"elsewhere"})), nullptr);
         }).join();
         return false;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcControl control;
    pbrpc::ListXattrResponse response;
    control.SetResponseMessage(&response);
    std::vector<std::pair<int64_t, int64_t>> asked;  // (ms since the wait began, time-out)
    std::atomic<bool> answered{false};
    const Clock::time_point start = Clock::now();
    ReceivingCallControl call([&](uint32_t call_id, int64_t timeout_ms) {
      EXPECT_EQ(call_id, 41u);
      asked.emplace_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
          timeout_ms);
      const bool received = c.receive(&control, timeout_ms);
      if (control.IsRequestCompleted()) answered.store(true);
      return received;
    });
    control.SetCallControl(&call);
    std::thread network([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!answered.load()) Complete(&control, Serialized(XattrList({"worker"})), nullptr);
    });
    control.Wait();
    const int64_t waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    network.join();
    ASSERT_EQ(response.xattrs_size(), 1);
    ASSERT_FALSE(asked.empty());
    for (const auto& [at_ms, timeout_ms] : asked) {
      EXPECT_GT(timeout_ms, 0);
      EXPECT_LE(timeout_ms, 10);
      EXPECT_LE(at_ms, 50);
    }
    if (c.answered_here) {
      EXPECT_EQ(response.xattrs(0).name(), "here");
      EXPECT_EQ(asked.size(), 1u);
    } else if (answered.load()) {
      EXPECT_EQ(response.xattrs(0).name(), "elsewhere");
      EXPECT_LT(waited_ms, 250);
    } else {
      EXPECT_EQ(response.xattrs(0).name(), "worker");
      EXPECT_GE(waited_ms, 300);
    }
  }
}

TEST_F(RpcControlWaitTest, CancelReachesOnlyARegisteredCall) {
  RpcControl control;
  control.Cancel();  // nothing registered yet
  CountingCallControl call;
  control.SetCallControl(&call);
  control.Cancel();
  EXPECT_EQ(call.cancels(), 1);
  Complete(&control, BufferView(), nullptr);
  control.Cancel();  // completion unregistered the call
  EXPECT_EQ(call.cancels(), 1);
  control.CancelAndWait();
}

TEST_F(RpcControlWaitTest, CancelAndWaitWaitsForCompletionPastInterimResponses) {
  auto control = std::make_unique<RpcControl>();
  control->AcceptInterimResponses();
  std::promise<void> cancel_requested;
  CountingCallControl call([&] { cancel_requested.set_value(); });
  control->SetCallControl(&call);
  control->AddInterimResponse(7, 123, Serialized(XattrList({"interim"})), BufferView(), true);
  std::thread retry_context([&] {
    cancel_requested.get_future().wait();
    Complete(control.get(), Serialized(XattrList({"final"})), nullptr);
  });
  control->CancelAndWait();
  EXPECT_TRUE(control->IsRequestCompleted());
  retry_context.join();
  EXPECT_EQ(call.cancels(), 1);
  // The final response was dropped: the controller may go without consuming it.
  control.reset();
}

TEST_F(RpcControlWaitTest, AControllerLeftAfterAnInterimResponseCancelsItsCallAndWaitsForIt) {
  auto control = std::make_unique<RpcControl>();
  control->AcceptInterimResponses();
  std::promise<void> cancel_requested;
  CountingCallControl call([&] { cancel_requested.set_value(); });
  control->SetCallControl(&call);
  // A stream's owner takes an interim response and goes while the call still runs.
  control->AddInterimResponse(7, 123, Serialized(XattrList({"interim"})), BufferView(), true);
  pbrpc::ListXattrResponse response;
  ASSERT_TRUE(control->GetResponse(&response));
  EXPECT_EQ(response.xattrs(0).name(), "interim");
  // The call's completion reaches the controller only while it exists (ASan reports it
  // otherwise).
  RpcControl* raw = control.get();
  std::thread retry_context([&cancel_requested, raw] {
    cancel_requested.get_future().wait();
    Complete(raw, BufferView(), nullptr);
  });
  control.reset();
  retry_context.join();
  EXPECT_EQ(call.cancels(), 1);
}

// The completion wakes the waiter after it let go of the controller's mutex. A waiter that sees
// the call completed at once (here: it polls before it waits) and destroys the controller then
// must not pull it away from under the completing thread's notification (the sanitizers report
// the use after free otherwise). Many rounds, each a fresh controller on the heap.
TEST_F(RpcControlWaitTest, AWaiterThatDestroysTheControllerAtOnceLeavesTheCompleterAlone) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto control = std::make_unique<RpcControl>();
    pbrpc::ListXattrResponse response;
    control->SetResponseMessage(&response);
    RpcControl* raw = control.get();
    std::thread network([raw] { Complete(raw, Serialized(XattrList({"a"})), nullptr); });
    while (!control->IsRequestCompleted()) {
    }
    control->Wait();
    ASSERT_EQ(response.xattrs_size(), 1);
    control.reset();
    network.join();
  }
}

// Wait is for unary calls: an interim response, queued by a stream or dropped by any other
// controller, never ends it; Wait returns with the final response, or keeps waiting.
TEST_F(RpcControlWaitTest, WaitReturnsOnlyWithTheFinalResponse) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "unary");
    RpcControl control;
    if (stream) control.AcceptInterimResponses();
    pbrpc::ListXattrResponse response;
    control.SetResponseMessage(&response);
    CountingCallControl call;
    control.SetCallControl(&call);
    EXPECT_TRUE(control.AddInterimResponse(7, 123, Serialized(XattrList({"interim"})),
                                           BufferView(), true));
    EXPECT_EQ(control.HasInterimResponses(), stream);
    std::promise<void> waited;
    std::thread waiter([&] {
      control.Wait();
      waited.set_value();
    });
    std::future<void> done = waited.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Wait returned on an interim response";
    Complete(&control, Serialized(XattrList({"final"})), nullptr);
    done.wait();
    waiter.join();
    ASSERT_EQ(response.xattrs_size(), 1);
    EXPECT_EQ(response.xattrs(0).name(), "final");
    // What the slow-call warnings read after Wait requires a completed call.
    EXPECT_TRUE(control.IsRequestCompleted());
    EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  }
}

TEST_F(RpcControlStreamTest, InlineCallbackRunsPerResponseAndTakesThemInOrder) {
  RpcControl control;
  control.AcceptInterimResponses();
  std::vector<std::string> seen;
  std::vector<bool> results;
  control.SetCallback([&] {
    pbrpc::ListXattrResponse response;
    results.push_back(control.GetResponse(&response));
    seen.push_back(response.xattrs_size() == 1 ? response.xattrs(0).name() : "?");
  });
  control.AddInterimResponse(7, 123, Serialized(XattrList({"first"})), Bytes("x"), true);
  control.AddInterimResponse(7, 123, Serialized(XattrList({"second"})), Bytes("y"), true);
  Complete(&control, Serialized(XattrList({"final"})), nullptr);
  EXPECT_THAT(seen, ElementsAre("first", "second", "final"));
  EXPECT_THAT(results, ElementsAre(true, true, true));
}

TEST_F(RpcControlStreamTest, QueuedResponsesAreTakenInArrivalOrderAfterwards) {
  RpcControl control;
  control.AcceptInterimResponses();
  int runs = 0;
  QueueingExecutor executor;
  control.SetCallback([&] { ++runs; }, "Subscription::OnResponse");
  control.SetCallbackExecutor(&executor);
  control.AddInterimResponse(7, 123, Serialized(XattrList({"first"})), BufferView(), false);
  control.AddInterimResponse(7, 123, Serialized(XattrList({"second"})), BufferView(), false);
  Complete(&control, Serialized(XattrList({"final"})), nullptr, kTarget, /*run_inline=*/false);
  ASSERT_EQ(executor.tasks.size(), 3u);
  for (const QueueingExecutor::Task& task : executor.tasks) {
    EXPECT_EQ(task.name, "Subscription::OnResponse");
    EXPECT_EQ(task.timeout_ms, 0);
    task.function();
  }
  EXPECT_EQ(runs, 3);
  std::vector<std::string> names;
  // Completed with two streamed responses waiting: only the third take is the final one.
  std::vector<bool> final_next;
  for (int i = 0; i < 3; ++i) {
    final_next.push_back(control.IsRequestCompleted() && !control.HasInterimResponses());
    pbrpc::ListXattrResponse response;
    EXPECT_TRUE(control.GetResponse(&response));
    names.push_back(response.xattrs(0).name());
  }
  EXPECT_THAT(names, ElementsAre("first", "second", "final"));
  EXPECT_THAT(final_next, ElementsAre(false, false, true));
}

TEST_F(RpcControlStreamTest, UnparsableInterimResponseLeavesReadableError) {
  RpcControl control;
  control.AcceptInterimResponses();
  control.AddInterimResponse(7, 123, Bytes("\xff"), BufferView(), true);
  pbrpc::ListXattrResponse response;
  EXPECT_FALSE(control.GetResponse(&response));
  // Readable before the call completed: a streaming consumer looks at it at once.
  EXPECT_EQ(control.error().error_type(), pbrpc::INVALID_ARGUMENTS);
  EXPECT_THAT(control.error().error_message(), StartsWith("Cannot parse message data: "));
  Complete(&control, BufferView(), nullptr);
  EXPECT_FALSE(control.GetResponse(&response));
}

TEST_F(RpcControlStreamTest, DefaultPoolRunsTheCallbackUnderItsTaskName) {
  RpcControl control;
  std::promise<std::string> thread_name;
  control.SetCallback([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    pbrpc::ListXattrResponse response;
    control.GetResponse(&response);
    thread_name.set_value(name);
  });
  Complete(&control, Serialized(XattrList({"a"})), nullptr, kTarget, /*run_inline=*/false);
  EXPECT_THAT(thread_name.get_future().get(), StartsWith("N-tp-async"));
}

TEST_F(RpcControlStreamTest, RunCallbackWithoutCallbackThrows) {
  RpcControl control;
  EXPECT_THROW(control.RunCallback(), std::bad_function_call);
  int runs = 0;
  control.SetCallback([&] { ++runs; });
  control.RunCallback();
  EXPECT_EQ(runs, 1);
}

TEST_F(RpcControlDeathTest, ContractViolationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RpcControl control;
        Complete(&control, Bytes("unconsumed"), nullptr);
      },
      "Assertion has failed response_data_.response_data_.size\\(\\) == 0: ");
  EXPECT_DEATH(
      {
        RpcControl control;
        control.SetCallback([] {});
        control.Wait();
      },
      "Assertion has failed cb_ == nullptr: Can't handle for the same RPC with Wait\\(\\) and a "
      "callback");
  EXPECT_DEATH(RpcControl().SetCallback(std::function<void()>()), "Assertion has failed cb: ");
  EXPECT_DEATH(RpcControl().GetLatestTargetAndAddress(),
               "Assertion has failed response_data_.request_completed_: ");
  EXPECT_DEATH(RpcControl().error(), "Assertion has failed response_data_.request_completed_: ");
  EXPECT_DEATH(
      {
        RpcControl control;
        Complete(&control, BufferView(), nullptr);
        control.error();
      },
      "Assertion has failed response_data_.error_.get\\(\\) != nullptr: ");
}

// The check of the test command's trees: a thread that holds a Mutex when it waits for a call's
// answer ends the process, naming where it took the mutex. Without the mutex the same wait
// returns.
TEST_F(RpcControlDeathTest, AWaitWithAMutexHeldEndsTheProcessNamingWhereItWasTaken) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build keeps no held mutexes";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(WaitForAnAnswerFromAnotherThread(), 1);
  Mutex mutex;
  EXPECT_DEATH(
      {
        MutexLock lock(&mutex);
        WaitForAnAnswerFromAnotherThread();
      },
      "A thread waits for the cluster \\(RpcControl::Wait\\) holding 1 mutex\\(es\\):\n"
      "  taken in TestBody at .*cpp/test/client/rpc/channel/rpc_control_test.cc:[0-9]+");
}

// The other check of those trees, at the same wait: a thread the client started that waits for a
// call's answer marked neither as serving a request nor as background work ends the process,
// naming the thread and the wait. Marked as background work it waits, and a thread of others
// (this test's) is not checked.
TEST_F(RpcControlDeathTest, AWaitOnAThreadOfTheClientWithoutABoundEndsTheProcess) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build checks no waits";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // On a thread the client started, named "N-caller".
  const auto on_client_thread = [&](bool background) {
    int answers = 0;
    std::thread([&] {
      pthread_setname_np(pthread_self(), "N-caller");
      const ScopedClientThread client_thread("a caller of the test");
      std::optional<ScopedBackgroundWork> work;
      if (background) work.emplace("the caller's work");
      answers = WaitForAnAnswerFromAnotherThread();
    }).join();
    return answers;
  };
  EXPECT_EQ(WaitForAnAnswerFromAnotherThread(), 1);
  EXPECT_EQ(on_client_thread(/*background=*/true), 1);
  EXPECT_DEATH(on_client_thread(/*background=*/false),
               "A thread of the client \\(a caller of the test, thread \"N-caller\"\\) waits "
               "for the cluster \\(RpcControl::Wait\\) marked neither as serving a request nor "
               "as background work");
}

}  // namespace
}  // namespace norvane
