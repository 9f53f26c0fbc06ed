// The runs of errors a retry does not mend: the table on its own (its runs, its bound, a flood of
// other subjects), and through a channel whose calls go over real sockets to the loopback RPC
// server (a persisting fault of a metadata request through a flood of other failing requests,
// and the success that ends the run of its target, method and subject).

#include "client/rpc/channel/unmended_errors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "client/rpc/channel/retry_context.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/threads/rpc_mode.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/RPC.pb.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::rpc {
namespace {

using ::norvane::testing::LoopbackRpcServer;
using ::norvane::testing::RecordedRequest;
using ::norvane::testing::Response;

constexpr int64_t kNow = 1000000;
constexpr char kWrite[] = "StorageService::write";
constexpr char kRead[] = "StorageService::read";
constexpr char kGetattr[] = "MRCService::getattr";
constexpr char kReaddir[] = "MRCService::readdir";
constexpr char kSetattr[] = "MRCService::setattr";

// A run is one target's, method's and subject's: it grows with each error until a success of its
// target, method and subject ends it, and a run whose last error lies past the window begins
// anew. A success of another subject, another method or on another target ends nothing. Broken
// frames count in the run beside its errors.
TEST(UnmendedErrorsTest, RunsGrowUntilTheirSubjectSucceedsOrTheyAreForgotten) {
  UnmendedErrors errors;
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(errors.Kept("storage:1", kWrite));
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow), 1);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 10000), 2);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-b", kNow + 10000), 1);
  EXPECT_EQ(errors.Count("storage:1", kRead, "file-a", kNow + 10000), 1);
  EXPECT_EQ(errors.Count("storage:2", kWrite, "file-a", kNow + 10000), 1);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 10000, /*broken_frame=*/true), 1);
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors.Kept("storage:1", kWrite));
  EXPECT_FALSE(errors.Kept("storage:3", kWrite));
  EXPECT_FALSE(errors.Kept("storage:1", kReaddir));

  // A write of file-b on storage:1 succeeds: file-b's run there ends, file-a's goes on (its
  // errors and its broken frames), as do the read's and storage:2's.
  errors.Mended("storage:1", kWrite, "file-b", kNow + 20000);
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 20000), 3);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 20000, /*broken_frame=*/true), 2);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-b", kNow + 20000), 1);
  // Successes of file-a by another method or on another target end nothing of it.
  errors.Mended("storage:1", kRead, "file-b", kNow + 20000);
  errors.Mended("storage:3", kWrite, "file-a", kNow + 20000);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 20000), 4);
  // Its own success ends it, errors and broken frames.
  errors.Mended("storage:1", kWrite, "file-a", kNow + 20000);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 20000), 1);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "file-a", kNow + 20000, /*broken_frame=*/true), 1);
  EXPECT_EQ(errors.Count("storage:1", kRead, "file-a", kNow + 20000), 2);
  EXPECT_EQ(errors.Count("storage:2", kWrite, "file-a", kNow + 20000), 2);

  const int64_t later = kNow + 20000 + UnmendedErrors::kForgetAfterMs + 1;
  EXPECT_EQ(errors.Count("storage:2", kWrite, "file-a", later), 1);
  EXPECT_EQ(errors.size(), 1u) << "the runs whose last error lies past the window are dropped";
  // A success elsewhere drops forgotten runs too.
  errors.Mended("storage:9", kWrite, "file-a", later + UnmendedErrors::kForgetAfterMs + 1);
  EXPECT_TRUE(errors.empty());
}

// What a channel keeps is bounded however many subjects fail: a full table keeps the runs it
// has while they are young, counts the error of a subject without one for that call alone, lets
// the run whose last error is oldest go for a new subject once that error is older than the
// bound of displacing it, and keeps new subjects again once its runs are forgotten.
TEST(UnmendedErrorsTest, AtMostTheLimitOfRunsIsKept) {
  UnmendedErrors errors;
  const int64_t subjects = static_cast<int64_t>(UnmendedErrors::kMaxRuns) + 10;
  for (int64_t i = 0; i < subjects; ++i) {
    EXPECT_EQ(errors.Count("storage:1", kWrite, std::to_string(i), kNow + i), 1);
  }
  EXPECT_EQ(errors.size(), UnmendedErrors::kMaxRuns);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "0", kNow + subjects), 2) << "a run kept goes on";
  EXPECT_EQ(errors.Count("storage:1", kWrite, std::to_string(subjects - 1), kNow + subjects), 1)
      << "a subject beyond the limit has no run";
  EXPECT_EQ(errors.Count("storage:1", kWrite, std::to_string(subjects - 1), kNow + subjects), 1)
      << "while every run kept is younger than the bound of displacing it";
  EXPECT_EQ(errors.size(), UnmendedErrors::kMaxRuns);

  // Once the oldest runs have gone quiet longer than that bound, new subjects take their places,
  // oldest first ("0" failed again last, and stays).
  const int64_t quiet = kNow + subjects + UnmendedErrors::kEvictAfterMs;
  for (int64_t i = 0; i < 3; ++i) {
    const std::string fresh = "fresh-" + std::to_string(i);
    EXPECT_EQ(errors.Count("storage:1", kWrite, fresh, quiet + i), 1);
    EXPECT_EQ(errors.Count("storage:1", kWrite, fresh, quiet + i), 2) << "it has a run";
  }
  EXPECT_EQ(errors.size(), UnmendedErrors::kMaxRuns);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "0", quiet + 3), 3);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "1", quiet + 3), 1) << "its run was displaced";

  const int64_t later = quiet + 3 + UnmendedErrors::kForgetAfterMs + 1;
  EXPECT_EQ(errors.Count("storage:1", kWrite, "new", later), 1);
  EXPECT_EQ(errors.Count("storage:1", kWrite, "new", later), 2);
  EXPECT_EQ(errors.size(), 1u);
}

// A fault that persists keeps its run through floods of errors of other requests, each more than
// the table holds, between its errors: the request sent again a bound later reaches the bound of
// errors all the same.
TEST(UnmendedErrorsTest, AFloodOfOtherFailingRequestsLeavesTheRunOfAPersistingFault) {
  UnmendedErrors errors;
  int32_t persisting = 0;
  int64_t now = kNow;
  int flooded = 0;
  for (int sent = 1; sent <= kMaxStorageErrorsPerCall; ++sent) {
    persisting = errors.Count("metadata:1", kGetattr, "/persisting", now);
    for (int i = 0; i < 2000; ++i) {
      errors.Count("metadata:1", kGetattr, "/flood-" + std::to_string(flooded++), now + 1);
    }
    now += 30000;
  }
  EXPECT_EQ(persisting, kMaxStorageErrorsPerCall);
  EXPECT_EQ(errors.size(), UnmendedErrors::kMaxRuns);
}

// A table full of runs of faults that are live (each of 1,024 subjects fails again every 90 s,
// within the window that keeps a run) does not hold off a new fault that persists: its calls,
// sent again every bound (three attempts 10 s apart), take the places of runs gone quiet and
// reach the bound of errors within four calls, instead of counting each call alone for as long
// as the others live.
TEST(UnmendedErrorsTest, AFullTableOfLiveFaultsLetsANewPersistingFaultReachTheBound) {
  UnmendedErrors errors;
  constexpr int64_t kLivePeriodMs = 90000;
  static_assert(kLivePeriodMs < UnmendedErrors::kForgetAfterMs);
  int64_t live_failed_until = kNow - 1;
  const auto live_fail_until = [&](int64_t until) {
    for (int64_t at = live_failed_until + 1; at <= until; ++at) {
      if ((at - kNow) % kLivePeriodMs != 0) continue;
      for (size_t i = 0; i < UnmendedErrors::kMaxRuns; ++i) {
        errors.Count("metadata:1", kReaddir, "/live-" + std::to_string(i), at);
      }
    }
    live_failed_until = until;
  };
  int calls = 0;
  bool ended = false;
  for (int64_t start = kNow + 5000; !ended && calls < 20; start += 30000) {
    ++calls;
    for (int attempt = 1; attempt <= 3 && !ended; ++attempt) {
      const int64_t at = start + (attempt - 1) * 10000;
      live_fail_until(at);
      const int32_t run = errors.Count("metadata:1", kReaddir, "/persisting", at);
      ended = std::max(run, attempt) >= kMaxStorageErrorsPerCall;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_LE(calls, 4);
  EXPECT_EQ(errors.size(), UnmendedErrors::kMaxRuns);
}

// ---- Through a channel.

// The metadata service's calls, all of one interface and procedure at the loopback server, which
// answers by those alone; the channel tells them apart by their method names.
constexpr uint32_t kInterface = 20001;
constexpr uint32_t kProc = 1;

struct Outcome {
  bool ok = false;
  pbrpc::ErrorType type = pbrpc::INTERNAL_SERVER_ERROR;
};

// One call of `method` with `request` through `channel` in `mode`, waited for.
Outcome CallAndWait(::norvane::RpcChannel* channel, const char* method,
                    const google::protobuf::Message& request, RpcRetryMode mode) {
  RpcControl control;
  pbrpc::getattrResponse response;
  Outcome outcome;
  std::promise<void> done;
  control.SetCallback([&] {
    outcome.ok = control.GetResponse(&response);
    if (!outcome.ok) outcome.type = control.error().error_type();
    done.set_value();
  });
  control.SetRetryMode(mode);
  control.SetResponseMessage(&response);
  channel->SendRequest(method, kInterface, kProc, &request, nullptr, &control, 0);
  std::future<void> ended = done.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the call of " << method << " did not end";
  ended.wait();
  return outcome;
}

pbrpc::getattrRequest Getattr(const std::string& path) {
  pbrpc::getattrRequest request;
  request.set_volume_uuid("volume");
  request.set_path(path);
  return request;
}

// A SETATTR of the file's times to "now": made anew each time its client sends it again, with
// another time.
pbrpc::setattrRequest SetTimes(const std::string& path, int64_t now_s) {
  pbrpc::setattrRequest request;
  request.set_volume_uuid("volume");
  request.set_path(path);
  request.mutable_stbuf()->mutable_posix_attrs()->set_mtime_s(now_s);
  request.set_to_set(1);
  return request;
}

class UnmendedErrorsThroughAChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { client_->Start(); }
  void TearDown() override { client_->Stop(); }

  // Retries go at once, so that the calls need no timer of the test's.
  std::unique_ptr<RpcChannelImpl> MakeChannel(const LoopbackRpcServer& server) {
    RPCOptions options;
    options.retry_mode = kRpcRetryForever;
    options.max_attempts = 0;
    options.retry_delay_s = 0;
    options.request_timeout_s = 30;
    return std::make_unique<RpcChannelImpl>(
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(server.port())}, &resolver_,
        options, client_);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<MultiClient> client_ = std::make_shared<MultiClient>(5, 1, 60, SSLOptions());
  DirectOnlyTargetResolver resolver_;
};

// The subject a channel counts a request's errors for is the file or directory it names: requests
// of one file share it, whatever else they carry (a listing's cursor, the times a SETATTR sets),
// and requests of different files of one volume do not, so that one failed answer each to the
// calls of several files at once (a service's short burst of errors) is no run of a fault. A
// request that names nothing is its own subject.
TEST_F(UnmendedErrorsThroughAChannelTest, TheSubjectIsTheFileOrDirectoryTheRequestNames) {
  const auto listing = [](int64_t directory, const std::string& cursor) {
    pbrpc::ReaddirRequest request;
    request.set_volume_uuid("volume");
    request.set_directory_id(directory);
    request.set_limit_directory_entries_count(1000);
    if (!cursor.empty()) request.set_iteration_cursor(cursor);
    return request;
  };
  const auto dump = [](const std::string& path) {
    ::norvane::mrc::GetFileMetadataDumpRequest request;
    request.set_volume_uuid("volume");
    request.set_file_path(path);
    return request;
  };
  // Listings that name neither volume nor directory.
  pbrpc::ReaddirRequest nothing_named;
  nothing_named.set_limit_directory_entries_count(7);
  pbrpc::ReaddirRequest nothing_named_other;
  nothing_named_other.set_limit_directory_entries_count(8);
  const struct {
    const char* name;
    std::unique_ptr<google::protobuf::Message> a;
    std::unique_ptr<google::protobuf::Message> b;
    bool same;
  } cases[] = {
      {"listings of two directories", std::make_unique<pbrpc::ReaddirRequest>(listing(5, "")),
       std::make_unique<pbrpc::ReaddirRequest>(listing(6, "")), false},
      {"one directory's listing at two cursors",
       std::make_unique<pbrpc::ReaddirRequest>(listing(5, "")),
       std::make_unique<pbrpc::ReaddirRequest>(listing(5, "cursor")), true},
      {"dumps of two paths",
       std::make_unique<::norvane::mrc::GetFileMetadataDumpRequest>(dump("/a")),
       std::make_unique<::norvane::mrc::GetFileMetadataDumpRequest>(dump("/b")), false},
      {"two SETATTRs of one file", std::make_unique<pbrpc::setattrRequest>(SetTimes("/f", 1)),
       std::make_unique<pbrpc::setattrRequest>(SetTimes("/f", 2)), true},
      {"GETATTRs of two files", std::make_unique<pbrpc::getattrRequest>(Getattr("/f")),
       std::make_unique<pbrpc::getattrRequest>(Getattr("/g")), false},
      {"two requests that name nothing", std::make_unique<pbrpc::ReaddirRequest>(nothing_named),
       std::make_unique<pbrpc::ReaddirRequest>(nothing_named_other), false},
  };
  LoopbackRpcServer server;
  server.Start();
  auto channel = MakeChannel(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel->FaultSubject(c.a.get()) == channel->FaultSubject(c.b.get()), c.same);
  }
}

// A metadata service answers every request with an internal error. One request, made anew each
// time its client sends it again (the time it sets differs every time), is the persisting fault;
// its calls give up after three attempts, as a request whose bound ends answers "later". Before
// each of its calls after the first, 2,000 other requests, each of a path of its own, fail once.
// The persisting request counts by the path it names, and its run outlives the floods: its call
// ends with the service's error, to be answered as an I/O error, within three calls.
TEST_F(UnmendedErrorsThroughAChannelTest,
       APersistingFaultEndsItsRequestThroughAFloodOfOtherFailingRequests) {
  LoopbackRpcServer server;
  server.Start();
  server.AddRule(kInterface, kProc, 0, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "boom"));
  auto channel = MakeChannel(server);
  int flooded = 0;
  int sent = 0;
  Outcome persisting;
  while (sent < 3) {
    if (sent > 0) {
      for (int i = 0; i < 2000; ++i) {
        const Outcome other =
            CallAndWait(channel.get(), kGetattr, Getattr("/flood-" + std::to_string(flooded++)),
                        kRpcRetryNever);
        ASSERT_FALSE(other.ok);
      }
      EXPECT_EQ(channel->unmended_errors().size(), UnmendedErrors::kMaxRuns);
    }
    ++sent;
    persisting = CallAndWait(channel.get(), kSetattr, SetTimes("/persisting", 1700000000 + sent),
                             kRpcRetryInteractive);
    ASSERT_FALSE(persisting.ok);
    if (persisting.type != pbrpc::RETRY) break;
  }
  EXPECT_EQ(persisting.type, pbrpc::INTERNAL_SERVER_ERROR) << "after " << sent << " calls";
  EXPECT_EQ(sent, 2) << "three errors in the first call, the fourth and fifth in the second";
}

// A success ends the run of its own target, method and subject: the service heals for that file,
// and a transient error afterwards costs a call nothing. A success of the method for another file
// (beside a file whose every call fails), of another method or on another target ends nothing: the
// transient error after it is the sixth of a run that has reached the bound, and ends the call at
// once. A success names its subject (the fault-subject callback) only when a run of its target
// and method is kept.
TEST_F(UnmendedErrorsThroughAChannelTest, ASuccessEndsTheRunOfItsTargetMethodAndSubject) {
  const struct {
    const char* name;
    const char* method;  // of the successful call
    const char* path;    // of the successful call
    bool same_target;
    bool ends_the_run;
    bool asks_its_subject;
  } cases[] = {
      {"the method on the target, the file", kGetattr, "/failing", true, true, true},
      {"the method on the target, another file", kGetattr, "/served", true, false, true},
      {"another method on the target", kReaddir, "/failing", true, false, false},
      {"the method on another target", kGetattr, "/failing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails every call of "/failing" as long as `failing` says; serves the others.
    std::atomic<int> failing{-1};
    const auto answer = [&](const RecordedRequest& recorded) {
      pbrpc::getattrRequest request;
      request.ParseFromString(recorded.message);
      if (request.path() != "/failing") return Response::Success(pbrpc::getattrResponse());
      if (failing.load() == 0) return Response::Success(pbrpc::getattrResponse());
      if (failing.load() > 0) --failing;
      return Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "boom");
    };
    LoopbackRpcServer server;
    server.SetHandler(answer);
    server.Start();
    LoopbackRpcServer other_server;
    other_server.SetHandler(answer);
    other_server.Start();
    auto channel = MakeChannel(server);
    auto other_channel = MakeChannel(other_server);
    int subjects_asked = 0;
    const auto subject = [&](const google::protobuf::Message* request) {
      ++subjects_asked;
      return static_cast<const pbrpc::getattrRequest*>(request)->path();
    };
    channel->SetFaultSubjectCallback(subject);
    other_channel->SetFaultSubjectCallback(subject);

    // A success with no run kept names nothing.
    EXPECT_TRUE(CallAndWait(channel.get(), kGetattr, Getattr("/served"), kRpcRetryInteractive).ok);
    EXPECT_EQ(subjects_asked, 0);
    // Five errors in two calls: the run reaches the bound.
    EXPECT_EQ(CallAndWait(channel.get(), kGetattr, Getattr("/failing"), kRpcRetryInteractive).type,
              pbrpc::RETRY);
    EXPECT_EQ(CallAndWait(channel.get(), kGetattr, Getattr("/failing"), kRpcRetryInteractive).type,
              pbrpc::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(subjects_asked, kMaxStorageErrorsPerCall);

    // The success; "/failing" then fails once more, a transient error.
    failing = 0;
    ::norvane::RpcChannel* succeeding = c.same_target ? channel.get() : other_channel.get();
    EXPECT_TRUE(CallAndWait(succeeding, c.method, Getattr(c.path), kRpcRetryInteractive).ok);
    EXPECT_EQ(subjects_asked, kMaxStorageErrorsPerCall + (c.asks_its_subject ? 1 : 0));
    EXPECT_EQ(channel->unmended_errors().empty(), c.ends_the_run);
    failing = 1;
    const Outcome after =
        CallAndWait(channel.get(), kGetattr, Getattr("/failing"), kRpcRetryInteractive);
    EXPECT_EQ(after.ok, c.ends_the_run);
    if (!c.ends_the_run) EXPECT_EQ(after.type, pbrpc::INTERNAL_SERVER_ERROR);
  }
}

}  // namespace
}  // namespace norvane::rpc
