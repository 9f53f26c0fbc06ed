// The whole-object kind of cached object against the in-process storage double: lazy zero fill,
// read-modify-write, loads, truncation, and what the two kinds share (references and removal,
// snapshots, memory charges).

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/settings/cache_metrics.h"
#include "client/base/clock.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/threads/request_deadline.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/cache/cached_object_fixture.h"
#include "test/client/log/logged_messages.h"
#include "testing/doubles/held_call.h"
#include "testing/doubles/wire_hosting.h"

namespace norvane::testing {
namespace {

std::string ZeroBytes(int64_t n) {
  return std::string(static_cast<size_t>(n), '\0');
}

std::string HeldBytes(TestFullObject& object, const Range& range) {
  std::string out(static_cast<size_t>(range.size()), '\0');
  object.data().CopyOut(range, out.data());
  return out;
}

// A request of an object that is out: whether the object's mutex was free while it was served,
// and the thread of the write started then.
struct WhileOut {
  bool mutex_free = false;
  std::thread writer;
};

// Scripts the next call of `proc_id` on `node` so that, while it is served and if
// `mutex_is_free()` holds, `meanwhile` runs, then `write` starts on a thread of its own, and the
// call is answered once that write waits for the request. With `answer_ok` the answer is a
// success whatever the service said.
void InterleaveWithTheNextCall(ServiceNode* node, uint32_t proc_id,
                               std::function<bool()> mutex_is_free,
                               std::function<void()> meanwhile, std::function<void()> write,
                               WhileOut* out, bool answer_ok = false) {
  const int64_t waits_before = clientCacheBlockedWaitingForAsyncWrite.Get();
  node->ScriptRewrite(
      osd::StorageService::kInterfaceId, proc_id,
      [=](const RecordedRequest&, Response* answer) {
        if (answer_ok) *answer = Response();
        out->mutex_free = mutex_is_free();
        if (!out->mutex_free) return;
        meanwhile();
        out->writer = std::thread(write);
        while (clientCacheBlockedWaitingForAsyncWrite.Get() == waits_before) {
          std::this_thread::yield();
        }
      });
}

// Whether `mutex` is free at the moment (taken and let go at once when it is).
template <typename M>
bool IsFree(M* mutex) {
  if (!mutex->try_lock()) return false;
  mutex->unlock();
  return true;
}

TEST_F(CachedObjectTest, AlignedWriteIntoExistingDataZeroesBelowAndLoadsOnTheFirstMissingRead) {
  const std::string stored = Pattern(20000, 'a');
  Store(stored);
  auto object = FullObject();
  const std::string written = Pattern(kObjBlock, 'w');
  const int64_t rmw = clientStorageReadModifyWrite.Get();
  object->Write(Range(8192, kObjBlock), written.data(), false);

  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(clientStorageReadModifyWrite.Get(), rmw);
  EXPECT_EQ(object->initialized_offset(), 12288);
  EXPECT_EQ(HeldBytes(*object, Range(0, 8192)), ZeroBytes(8192));
  EXPECT_FALSE(object->IsBlockPresent(0));
  EXPECT_TRUE(object->IsBlockPresent(2));
  EXPECT_TRUE(object->is_dirty());

  const int64_t gaps = clientStorageFullObjectReadGaps.Get();
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjBlock)), stored.substr(0, kObjBlock));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].offset_in_object(), 0);
  EXPECT_EQ(Reads()[0].bytes_to_read(), kObjSize);
  EXPECT_FALSE(Reads()[0].verify_crc());
  EXPECT_EQ(clientStorageFullObjectReadGaps.Get(), gaps + 1);
  // The dirty block keeps the written bytes; the stored ones around it arrived.
  EXPECT_EQ(ReadThrough(object.get(), Range(4096, 3 * kObjBlock)),
            stored.substr(4096, 4096) + written + stored.substr(12288, 4096));
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_EQ(prepared_requests_.load(), 1);
  EXPECT_EQ(finished_requests_.load(), 1);
  EXPECT_TRUE(size_.Balanced());
  Release(object);
}

TEST_F(CachedObjectTest, FirstWritesOfAnObjectWithoutBuffer) {
  struct Case {
    const char* name;
    int64_t stored;  // bytes of file data
    Range write;
    bool deallocate;
    int loads;
    int64_t initialized;
    bool has_data;
  };
  const Case cases[] = {
      {"whole object", 20000, Range(0, kObjSize), false, 0, kObjSize, true},
      {"empty file", 0, Range(100, 10), false, 0, 110, true},
      {"unaligned start", 20000, Range(100, 10), false, 1, 20000, true},
      {"ends inside valid data", 20000, Range(0, 100), false, 1, 20000, true},
      {"ends beyond valid data", 20000, Range(20480, 100), false, 0, 20580, true},
      {"aligned deallocation", 20000, Range(4096, 8192), true, 0, 0, false},
  };
  int64_t object_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++object_no;
    if (c.stored > 0) Store(Pattern(c.stored, 'p'), object_no);
    size_.set_size(object_no * kObjSize + c.stored);
    const size_t reads_before = Reads().size();
    const int64_t rmw = clientStorageReadModifyWrite.Get();
    auto object = FullObject(object_no);
    const std::string data = Pattern(c.write.size(), 'q');
    object->Write(c.write, data.data(), c.deallocate);
    EXPECT_EQ(static_cast<int>(Reads().size() - reads_before), c.loads);
    EXPECT_EQ(clientStorageReadModifyWrite.Get() - rmw, c.loads);
    EXPECT_EQ(object->initialized_offset(), c.initialized);
    EXPECT_EQ(object->data().HasBuffer(), c.has_data);
    EXPECT_EQ(object->IsDirty(), !c.deallocate);
    EXPECT_EQ(object->dirty_blocks().IsAnyBlockMarked(), !c.deallocate);
    if (c.has_data) {
      EXPECT_EQ(HeldBytes(*object, c.write), data);
    }
    if (c.loads > 0) {
      // The rest of the object holds the stored data.
      std::string expected = Pattern(c.stored, 'p');
      expected.replace(static_cast<size_t>(c.write.Begin()), data.size(), data);
      EXPECT_EQ(HeldBytes(*object, Range(0, c.stored)), expected);
    }
    EXPECT_TRUE(size_.Balanced());
    Release(object);
  }
}

// The write path reads the time of the last write-back without the object's mutex while
// write-backs on other threads set it under the mutex.
TEST_F(CachedObjectTest, TheLastWriteBackTimeIsReadWhileWriteBacksSetIt) {
  auto object = FullObject(0);
  const std::string data = Pattern(kObjBlock, 'w');
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) EXPECT_GE(object->last_writeback_ms(), 0);
  });
  for (int i = 0; i < 20; ++i) {
    object->Write(Range(0, kObjBlock), data.data(), false);
    EXPECT_TRUE(object->WriteBack(false, false, false));
  }
  done = true;
  reader.join();
  Release(object);
}

// While a synchronous write-back's request is out, the object's mutex is free: a reader of the
// object goes on, and a writer waits for the write-back and is not lost by it.
TEST_F(CachedObjectTest, WriteBackLetsTheObjectGoWhileItsRequestIsOut) {
  auto object = FullObject(0);
  const std::string first = Pattern(kObjBlock, 'a');
  const std::string second = Pattern(kObjBlock, 'b');
  object->Write(Range(0, kObjBlock), first.data(), false);

  std::string read_meanwhile;
  WhileOut out;
  InterleaveWithTheNextCall(
      &node_, osd::StorageService::kWriteProcId, [&] { return IsFree(&object->mutex_); },
      [&] { read_meanwhile = ReadThrough(object.get(), Range(0, kObjBlock)); },
      [&] { object->Write(Range(kObjBlock, kObjBlock), second.data(), false); }, &out);
  EXPECT_TRUE(object->WriteBack(false, false, false));
  ASSERT_TRUE(out.mutex_free);
  out.writer.join();
  EXPECT_EQ(read_meanwhile, first);
  // The write that waited is dirty after the write-back and goes out with the next one.
  EXPECT_TRUE(object->is_dirty());
  EXPECT_FALSE(object->dirty_blocks().IsBlockMarked(0));
  EXPECT_TRUE(object->dirty_blocks().IsBlockMarked(1));
  EXPECT_TRUE(object->WriteBack(false, false, false));
  EXPECT_EQ(ReadAnswer(0, 0, 2 * kObjBlock).final_part.data, first + second);
  EXPECT_TRUE(size_.Balanced());
  Release(object);
}

// The object's storage client over real sockets and a real channel, whose retries of failed
// requests wait out their delays (here far longer than any test runs).
class WireCachedObjectTest : public CachedObjectTest {
 protected:
  void SetUp() override {
    wire_.Start();
    RPCOptions options;
    options.max_attempts = 5;
    options.retry_delay_s = 600;
    wire_channels_ = rpc::CreateRpcChannelFactory("cached_object_wire_test", {wire_.address()},
                                                  rpc::RpcConnectionTimeouts{5, 60}, options,
                                                  rpc::SSLOptions(), false);
    wire_channels_->Start();
    client_ = std::make_unique<osd::StorageService>(
        wire_channels_->CreateChannel({"direct:127.0.0.1:" + std::to_string(wire_.port())})
            .release());
  }
  void TearDown() override {
    client_.reset();
    wire_channels_->Stop();
    wire_.Stop();
  }

  WireHosting wire_{&node_};
  std::unique_ptr<rpc::RpcChannelFactory> wire_channels_;
};

// A write-back whose request the device failed waits out its retry delay. A write that queues
// behind it (an NFS request its client sent again after "later") makes that retry go at once,
// and goes on within its own deadline once the device answers; nothing is written twice or lost.
// A write-back that nobody waits for keeps its delay.
TEST_F(WireCachedObjectTest, AWriteQueuedBehindAFailedWriteBackMakesItsRetryGoAtOnce) {
  auto object = FullObject(0);
  const std::string first = Pattern(kObjBlock, 'a');
  const std::string second = Pattern(kObjBlock, 'b');
  object->Write(Range(0, kObjBlock), first.data(), false);
  node_.Script(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
               Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "the device fails"), 2);
  std::thread write_back([&] { EXPECT_TRUE(object->WriteBack(false, false, false)); });
  ASSERT_TRUE(node_.WaitForCalls(osd::StorageService::kInterfaceId,
                                 osd::StorageService::kWriteProcId, 1));

  // The first writer's wake makes the retry go at once (its wake may come while the failed
  // attempt is still out: it is kept for that attempt's retry); the device fails it again, and
  // the writer, whose deadline is far below the retry's delay, is told "later".
  EXPECT_THROW(
      {
        const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 2000);
        object->Write(Range(kObjBlock, kObjBlock), second.data(), false);
      },
      RequestDeadlineExceededException);
  EXPECT_TRUE(node_.WaitForCalls(osd::StorageService::kInterfaceId,
                                 osd::StorageService::kWriteProcId, 2));
  // The client sends its write again; the device answers now.
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 120000);
    object->Write(Range(kObjBlock, kObjBlock), second.data(), false);
  }
  write_back.join();
  EXPECT_EQ(node_.CallCount(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId),
            3);
  EXPECT_TRUE(object->WriteBack(false, false, false));
  EXPECT_EQ(ReadAnswer(0, 0, 2 * kObjBlock).final_part.data, first + second);
  EXPECT_TRUE(size_.Balanced());
  Release(object);
}

// While a deallocation's request is out, the object's mutex is free: a reader of the object goes
// on, and a writer waits for the request and is not lost by it. The reader here loads the
// range from a device that has not deallocated it yet: those bytes do not stay in the cache.
TEST_F(CachedObjectTest, DeallocateLetsTheObjectGoWhileItsRequestIsOut) {
  const std::string stored = Pattern(kObjSize, 's');
  const std::string written = Pattern(kObjBlock, 'w');
  const Range gone(kObjBlock, 2 * kObjBlock);
  const Range later(4 * kObjBlock, kObjBlock);
  std::string expected = stored;
  expected.replace(static_cast<size_t>(gone.Begin()), static_cast<size_t>(gone.size()),
                   ZeroBytes(gone.size()));
  expected.replace(static_cast<size_t>(later.Begin()), written.size(), written);
  struct Case {
    const char* name;
    bool blocked;
  };
  for (const Case& c : {Case{"whole object", false}, Case{"per block", true}}) {
    SCOPED_TRACE(c.name);
    Store(stored);
    std::unique_ptr<TestFullObject> full;
    std::unique_ptr<TestBlockedObject> blocked;
    CachedObject* object = nullptr;
    std::function<bool()> mutex_is_free;
    if (c.blocked) {
      blocked = BlockedObject();
      object = blocked.get();
      mutex_is_free = [&] { return IsFree(&blocked->mutex_); };
    } else {
      full = FullObject(0);
      object = full.get();
      mutex_is_free = [&] { return IsFree(&full->mutex_); };
    }
    // What a device answers to the reader's load before it has deallocated the blocks.
    const Response before_deallocation =
        c.blocked ? ReadAnswer(0, gone.Begin(), gone.size()) : ReadAnswer();

    std::string read_meanwhile;
    WhileOut out;
    InterleaveWithTheNextCall(
        &node_, osd::StorageService::kWriteProcId, mutex_is_free,
        [&] {
          node_.Script(osd::StorageService::kInterfaceId, osd::StorageService::kReadProcId,
                       before_deallocation);
          read_meanwhile = ReadThrough(object, gone);
        },
        [&] { object->Write(later, written.data(), false); }, &out);
    object->Deallocate(gone.Begin(), gone.size());
    ASSERT_TRUE(out.mutex_free);
    out.writer.join();
    EXPECT_EQ(read_meanwhile, stored.substr(static_cast<size_t>(gone.Begin()),
                                            static_cast<size_t>(gone.size())));
    EXPECT_EQ(ReadThrough(object, gone), ZeroBytes(gone.size()));
    // The write that waited goes out with the next write-back.
    EXPECT_TRUE(object->is_dirty());
    EXPECT_TRUE(object->WriteBack(false, false, false));
    EXPECT_EQ(ReadThrough(object, Range(0, kObjSize)), expected);
    EXPECT_EQ(ReadAnswer().final_part.data, expected);
    EXPECT_TRUE(size_.Balanced());
    if (c.blocked) {
      Release(blocked);
    } else {
      Release(full);
    }
  }
}

TEST_F(CachedObjectTest, WriteIntoBufferWithMissingBlockLoadsTheObjectFirst) {
  const std::string stored = Pattern(kObjSize, 's');
  Store(stored);
  auto object = FullObject();
  const std::string block = Pattern(kObjBlock, 'b');
  object->Write(Range(8192, kObjBlock), block.data(), false);
  ASSERT_TRUE(Reads().empty());
  const std::string small = Pattern(10, 'x');
  object->Write(Range(100, 10), small.data(), false);
  EXPECT_EQ(Reads().size(), 1u);
  std::string expected = stored;
  expected.replace(8192, kObjBlock, block);
  expected.replace(100, 10, small);
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)), expected);
  EXPECT_EQ(Reads().size(), 1u);
  Release(object);
}

class EcFullObjectTest : public CachedObjectTest {
 protected:
  EcFullObjectTest() : CachedObjectTest(ObjectSetup{.is_ec_file = true}) {}
};

TEST_F(EcFullObjectTest, UnalignedFirstWriteZeroFillsInsteadOfLoading) {
  Store(Pattern(20000, 'e'));
  auto object = FullObject();
  const int64_t rmw = clientStorageReadModifyWrite.Get();
  const std::string data = Pattern(10, 'x');
  object->Write(Range(100, 10), data.data(), false);
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(clientStorageReadModifyWrite.Get(), rmw + 1);
  EXPECT_EQ(object->initialized_offset(), kObjSize);
  EXPECT_EQ(HeldBytes(*object, Range(0, 100)), ZeroBytes(100));
  EXPECT_EQ(HeldBytes(*object, Range(110, kObjSize - 110)), ZeroBytes(kObjSize - 110));
  Release(object);
}

// While a commit id update's request is out, the object's mutex is free: a reader of the object
// goes on, and a writer waits for the request.
// Either kind of object over object 0, in the cache; `mutex` is set to its mutex.
struct EitherObject {
  std::unique_ptr<TestFullObject> full;
  std::unique_ptr<TestBlockedObject> blocked;
  CachedObject* object = nullptr;
  Mutex* mutex = nullptr;
};

// While a load of missing blocks is out, the object's mutex is free: a reader of present bytes
// goes on; a reader of a block being loaded waits for the load instead of sending another one;
// a writer of a block being loaded waits too, and its bytes win over the loaded ones.
TEST_F(CachedObjectTest, ALoadLetsTheObjectGoWhileItsRequestIsOut) {
  const std::string stored = Pattern(kObjSize, 's');
  const std::string written = Pattern(kObjBlock, 'w');
  const std::string later = Pattern(100, 'l');
  const Range present(0, kObjBlock);
  const Range loading(2 * kObjBlock, kObjBlock);
  const std::string stored_loading =
      stored.substr(static_cast<size_t>(loading.Begin()), static_cast<size_t>(loading.size()));
  const std::string written_loading = later + stored_loading.substr(later.size());
  for (bool per_block : {false, true}) {
    SCOPED_TRACE(per_block ? "per block" : "whole object");
    Store(stored);
    EitherObject either;
    if (per_block) {
      either.blocked = BlockedObject();
      either.object = either.blocked.get();
      either.mutex = &either.blocked->mutex_;
    } else {
      either.full = FullObject(0);
      either.object = either.full.get();
      either.mutex = &either.full->mutex_;
    }
    CachedObject* object = either.object;
    object->Write(present, written.data(), false);
    const size_t reads_before = Reads().size();

    bool mutex_free = false;
    bool present_read_while_out = false;
    std::string present_meanwhile;
    std::string loading_meanwhile;
    std::promise<void> present_done;
    std::thread present_reader;
    std::thread loading_reader;
    std::thread writer;
    node_.ScriptRewrite(
        osd::StorageService::kInterfaceId, osd::StorageService::kReadProcId,
        [&](const RecordedRequest&, Response*) {
          mutex_free = IsFree(either.mutex);
          present_reader = std::thread([&] {
            present_meanwhile = ReadThrough(object, present);
            present_done.set_value();
          });
          present_read_while_out = present_done.get_future().wait_for(std::chrono::seconds(10)) ==
                                   std::future_status::ready;
          loading_reader = std::thread([&] { loading_meanwhile = ReadThrough(object, loading); });
          writer = std::thread([&] {
            object->Write(Range(loading.Begin(), static_cast<int64_t>(later.size())),
                          later.data(), false);
          });
        });
    EXPECT_EQ(ReadThrough(object, loading), stored_loading);
    present_reader.join();
    loading_reader.join();
    writer.join();
    EXPECT_TRUE(mutex_free);
    EXPECT_TRUE(present_read_while_out);
    EXPECT_EQ(present_meanwhile, written);
    // The second reader came after the load, before or after the write.
    EXPECT_TRUE(loading_meanwhile == stored_loading || loading_meanwhile == written_loading);
    EXPECT_EQ(Reads().size(), reads_before + 1);
    EXPECT_EQ(ReadThrough(object, loading), written_loading);
    EXPECT_TRUE(object->WriteBack(false, false, false));
    EXPECT_EQ(ReadAnswer(0, loading.Begin(), loading.size()).final_part.data, written_loading);
    EXPECT_TRUE(size_.Balanced());
    if (per_block) {
      Release(either.blocked);
    } else {
      Release(either.full);
    }
  }
}

// A write-back settles while a load of the whole object is out, and the device answered the load
// with the bytes from before the write: the written-back block keeps the written bytes.
TEST_F(CachedObjectTest, ALoadOvertakenByAWriteBackLeavesTheWrittenBlockAsWritten) {
  const std::string stored = Pattern(kObjSize, 's');
  const std::string written = Pattern(kObjBlock, 'w');
  const Range missing(2 * kObjBlock, kObjBlock);
  Store(stored);
  auto object = FullObject(0);
  const Response before_write = ReadAnswer();
  object->Write(Range(0, kObjBlock), written.data(), false);

  std::promise<void> load_out;
  std::promise<void> write_back_done;
  std::string loaded;
  std::thread reader;
  node_.ScriptRewrite(osd::StorageService::kInterfaceId, osd::StorageService::kWriteProcId,
                      [&](const RecordedRequest&, Response*) {
                        reader = std::thread([&] { loaded = ReadThrough(object.get(), missing); });
                        ASSERT_EQ(load_out.get_future().wait_for(std::chrono::seconds(10)),
                                  std::future_status::ready);
                      });
  node_.ScriptRewrite(osd::StorageService::kInterfaceId, osd::StorageService::kReadProcId,
                      [&](const RecordedRequest&, Response* answer) {
                        *answer = before_write;
                        load_out.set_value();
                        write_back_done.get_future().wait_for(std::chrono::seconds(10));
                      });
  EXPECT_TRUE(object->WriteBack(false, false, false));
  write_back_done.set_value();
  reader.join();
  EXPECT_EQ(loaded, stored.substr(static_cast<size_t>(missing.Begin()), kObjBlock));
  EXPECT_FALSE(object->is_dirty());
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjBlock)), written);
  EXPECT_EQ(ReadAnswer(0, 0, kObjBlock).final_part.data, written);
  Release(object);
}

// A load that fails with an exception of any kind leaves none of its blocks present: the next
// read loads them again.
TEST_F(CachedObjectTest, AFailedLoadLeavesItsBlocksAbsentWhateverItThrew) {
  const std::string stored = Pattern(kObjSize, 's');
  const Range range(kObjBlock, 2 * kObjBlock);
  for (bool per_block : {false, true}) {
    SCOPED_TRACE(per_block ? "per block" : "whole object");
    Store(stored);
    bool fail = true;
    CachedObjectArgs args = Args();
    args.prepare_request_cb = [&fail]() -> bool {
      if (fail) throw std::bad_alloc();
      return true;
    };
    std::unique_ptr<TestFullObject> full;
    std::unique_ptr<TestBlockedObject> blocked;
    CachedObject* object = nullptr;
    if (per_block) {
      blocked = std::make_unique<TestBlockedObject>(args);
      object = blocked.get();
    } else {
      full = std::make_unique<TestFullObject>(args);
      object = full.get();
    }
    object->AllocateMemoryForRange(0, kObjSize);
    object->AddReference();
    EXPECT_THROW(ReadThrough(object, range), std::bad_alloc);
    fail = false;
    const size_t reads_before = Reads().size();
    EXPECT_EQ(ReadThrough(object, range),
              stored.substr(static_cast<size_t>(range.Begin()), static_cast<size_t>(range.size())));
    EXPECT_EQ(Reads().size(), reads_before + 1);
    if (per_block) {
      Release(blocked);
    } else {
      Release(full);
    }
  }
}

TEST_F(EcFullObjectTest, ACommitIdUpdateLetsTheObjectGoWhileItsRequestIsOut) {
  const std::string stored = Pattern(kObjSize, 'e');
  Store(stored);
  auto object = FullObject();
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)), stored);
  const std::string written = Pattern(kObjBlock, 'w');

  std::string read_meanwhile;
  WhileOut out;
  InterleaveWithTheNextCall(
      &node_, osd::StorageService::kUpdateEcObjectCommitIdProcId,
      [&] { return IsFree(&object->mutex_); },
      [&] { read_meanwhile = ReadThrough(object.get(), Range(0, kObjBlock)); },
      [&] { object->Write(Range(0, kObjBlock), written.data(), false); }, &out, true);
  object->UpdateEcObjectCommit("lease-1", 1, 2);
  ASSERT_TRUE(out.mutex_free);
  out.writer.join();
  EXPECT_EQ(read_meanwhile, stored.substr(0, kObjBlock));
  EXPECT_TRUE(object->dirty_blocks().IsBlockMarked(0));
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)),
            written + stored.substr(kObjBlock));
  EXPECT_EQ(node_.ScriptsLeft(), 0);
  Release(object);
}

TEST_F(EcFullObjectTest, RawDirtyBlockIsPresentAndSurvivesALoadOfTheObject) {
  const std::string stored = Pattern(kObjSize, 'e');
  Store(stored);
  auto object = FullObject();
  const std::string block = Pattern(kObjBlock, 'r');
  object->WriteRaw(2, block.data(), kObjBlock, false, false);
  EXPECT_TRUE(object->IsBlockPresent(2));
  // The load of the other blocks keeps the raw block.
  std::string expected = stored;
  expected.replace(2 * kObjBlock, kObjBlock, block);
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)), expected);
  Release(object);
}

// The cache asks whether a coded object is dirty with its own mutexes held: the answer comes
// while a load of the object is out (a coding row's preload waits for a storage device as long
// as it takes), and it is the answer the load leaves.
TEST_F(EcFullObjectTest, IsDirtyAnswersWhileALoadIsOut) {
  Store(Pattern(kObjSize, 'e'));
  auto object = FullObject();
  const std::string block = Pattern(kObjBlock, 'r');
  object->WriteRaw(2, block.data(), kObjBlock, false, false);
  bool dirty = false;
  const HeldCall load = RunWhileCallHeld(
      &node_, osd::StorageService::kInterfaceId, osd::StorageService::kReadProcId, {},
      [&] { ReadThrough(object.get(), Range(0, kObjBlock)); },
      [&] { dirty = object->IsDirty(); });
  EXPECT_TRUE(load.held);
  EXPECT_TRUE(load.meanwhile_ended);
  EXPECT_TRUE(dirty);
  EXPECT_TRUE(object->IsDirty());
  Release(object);
}

TEST_F(EcFullObjectTest, ResetDropsListedBlocksAndSnapshotsSkipDirtyOrAbsentOnes) {
  const std::string stored = Pattern(kObjSize, 'e');
  Store(stored);
  auto object = FullObject();
  const std::string block = Pattern(kObjBlock, 'r');
  object->WriteRaw(2, block.data(), kObjBlock, false, false);
  ReadThrough(object.get(), Range(0, kObjSize));
  // A dirty block keeps no snapshot: its stored content is not in memory.
  const int64_t charged = allocator_.charged();
  object->CreateSnapshotOfBlock(2);
  EXPECT_EQ(allocator_.charged(), charged);
  object->ResetBlocks({2});
  EXPECT_FALSE(object->IsBlockPresent(2));
  EXPECT_TRUE(object->IsBlockPresent(1));
  EXPECT_FALSE(object->IsDirty());
  object->CreateSnapshotOfBlock(2);
  EXPECT_EQ(allocator_.charged(), charged);
  EXPECT_EQ(ReadThrough(object.get(), Range(2 * kObjBlock, kObjBlock)),
            stored.substr(2 * kObjBlock, kObjBlock));
  Release(object);
}

TEST_F(CachedObjectTest, ReadOfMissingObjectLoadsItOnceAndServesFromMemoryAfterwards) {
  const std::string stored = Pattern(30000, 'r');
  Store(stored);
  auto object = FullObject();
  const int64_t misses = clientStorageReadCacheMisses.Get();
  const int64_t full_reads = clientStorageReadFromOsdFullObject.Get();
  int64_t n = 0;
  EXPECT_EQ(ReadThrough(object.get(), Range(28000, 4000), &n), stored.substr(28000) + ZeroBytes(2000));
  EXPECT_EQ(n, 2000);
  EXPECT_EQ(ReadThrough(object.get(), Range(0, 100)), stored.substr(0, 100));
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_EQ(clientStorageReadCacheMisses.Get(), misses + 1);
  EXPECT_EQ(clientStorageReadFromOsdFullObject.Get(), full_reads + 1);
  // A short reply: copied, the rest zeroed lazily, every block present.
  EXPECT_EQ(object->initialized_offset(), 30000);
  EXPECT_TRUE(object->present_blocks().AreAllBlocksMarked());
  // Past the end of file nothing is read.
  EXPECT_EQ(ReadThrough(object.get(), Range(40960, 4096), &n), ZeroBytes(4096));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(object->IsCompletelyRead());
  Release(object);
}

TEST_F(CachedObjectTest, TruncateClearsMarksBeyondTheNewEnd) {
  const std::string data = Pattern(kObjSize, 't');
  auto object = FullObject();
  object->Write(Range(0, kObjSize), data.data(), false);
  object->Truncate(kObjSize, 4096);
  EXPECT_TRUE(object->dirty_blocks().IsBlockMarked(0));
  EXPECT_EQ(object->dirty_blocks().marked_end(), 4096);
  EXPECT_TRUE(object->present_blocks().IsBlockMarked(0));
  EXPECT_FALSE(object->present_blocks().IsAnyBlockMarkedInRange(Range(4096, kObjSize - 4096)));
  EXPECT_LE(object->initialized_offset(), 4096);
  EXPECT_FALSE(object->padding_blocks().IsAnyBlockMarked());
  object->Truncate(4096, 0);
  EXPECT_FALSE(object->IsDirty());
  Release(object);
}

TEST_F(CachedObjectTest, CrcMismatchesAreReadAgainWithVerificationUpToThreeTimes) {
  const std::string stored = Pattern(kObjSize, 'c');
  Store(stored);
  Response corrupted = ReadAnswer();
  {
    osd::StorageServiceResponse message;
    ASSERT_TRUE(message.ParseFromString(corrupted.final_part.message));
    for (osd::BlockMetadata& block : *message.mutable_read_response()->mutable_block_metadata()) {
      block.set_crc(block.crc() ^ 0x1234);
    }
    corrupted = Response::Success(message, corrupted.final_part.data);
  }
  const size_t before = Reads().size();

  // Twice: the third answer is good.
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, corrupted, 2});
  auto object = FullObject();
  const int64_t errors = clientCacheReadCrcErrors.Get();
  const int64_t fatal = clientCacheReadCrcErrorsFatal.Get();
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)), stored);
  std::vector<osd::ReadRequest> reads = Reads();
  ASSERT_EQ(reads.size() - before, 3u);
  EXPECT_FALSE(reads[before].verify_crc());
  EXPECT_TRUE(reads[before + 1].verify_crc());
  EXPECT_TRUE(reads[before + 2].verify_crc());
  EXPECT_EQ(clientCacheReadCrcErrors.Get(), errors + 2);
  EXPECT_EQ(clientCacheReadCrcErrorsFatal.Get(), fatal);
  Release(object);

  // Three times: the reader gets the checksum error.
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, corrupted, 3});
  object = FullObject();
  try {
    ReadThrough(object.get(), Range(0, 100));
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
    EXPECT_STREQ(e.what(), "Persistent checksum error while reading object.");
  }
  EXPECT_EQ(clientCacheReadCrcErrors.Get(), errors + 5);
  EXPECT_EQ(clientCacheReadCrcErrorsFatal.Get(), fatal + 1);
  EXPECT_FALSE(object->present_blocks().IsAnyBlockMarked());
  EXPECT_EQ(prepared_requests_.load(), finished_requests_.load());
  // The next read loads anew and gets the stored data.
  EXPECT_EQ(ReadThrough(object.get(), Range(0, kObjSize)), stored);
  Release(object);
}

TEST_F(CachedObjectTest, AFailedReplyLeavesNoUnverifiedBytesInAPresentCleanBlock) {
  const std::string stored = Pattern(kObjSize, 'v');
  Store(stored);
  // The reply's block 2 is damaged and fails its checksum; the rest is good.
  Response damaged = ReadAnswer();
  damaged.final_part.data.replace(2 * kObjBlock, kObjBlock, std::string(kObjBlock, 'Z'));
  storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, damaged, 3});

  auto object = FullObject();
  // Block 2 is present and clean.
  object->WriteVolatile(Range(2 * kObjBlock, kObjBlock), stored.data() + 2 * kObjBlock);
  ASSERT_TRUE(object->IsBlockPresent(2));
  ASSERT_FALSE(object->is_dirty());
  EXPECT_THROW(ReadThrough(object.get(), Range(0, kObjBlock)), ErrorResponseException);
  EXPECT_FALSE(object->IsBlockPresent(2));
  EXPECT_EQ(ReadThrough(object.get(), Range(2 * kObjBlock, kObjBlock)),
            stored.substr(2 * kObjBlock, kObjBlock));
  Release(object);
}

TEST_F(CachedObjectTest, BrokenRepliesFailTheLoadWithEio) {
  Store(Pattern(3 * kObjBlock, 'm'));
  osd::StorageServiceResponse padding;
  osd::BlockMetadata* entry = padding.mutable_read_response()->add_block_metadata();
  entry->set_block_number(0);
  entry->set_padding_block(true);
  entry->set_block_length(100);
  osd::StorageServiceResponse outside;
  outside.mutable_read_response()->add_block_metadata()->set_block_number(16);
  struct Case {
    const char* name;
    StorageScript script;
    const char* text;
  };
  const Case cases[] = {
      {"more data than asked",
       {osd::StorageService::kReadProcId, "", StorageFault::kMoreDataThanAsked, {}, 1},
       "Received too much data: 65537 vs. Range{0,65536}"},
      {"padding with a block length",
       {osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
        Response::Success(padding, std::string(kObjBlock, '\0')), 1},
       "(md.padding_block() && md.block_length() == 0) || md.deallocated()"},
      {"block beyond the object",
       {osd::StorageService::kReadProcId, "", StorageFault::kAnswer,
        Response::Success(outside, std::string(kObjBlock, 'o')), 1},
       "Block 16 outside the blocks read (0 to 15)"},
      {"blocks out of order",
       {osd::StorageService::kReadProcId, "", StorageFault::kBlocksOutOfOrder, {}, 1},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_->Script(c.script);
    auto object = FullObject();
    try {
      ReadThrough(object.get(), Range(0, 100));
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(object->present_blocks().IsAnyBlockMarked());
    EXPECT_EQ(prepared_requests_.load(), finished_requests_.load());
    Release(object);
  }
}

TEST_F(CachedObjectTest, LoadToCacheReportsStatusCodes) {
  Store(Pattern(kObjBlock, 'l'));
  struct Case {
    const char* name;
    Response answer;
    int32_t status;
    const char* warning;  // the start of the warning, empty for none
  };
  const Case cases[] = {
      {"loaded", {}, kLoadDone, ""},
      {"entity not found", Response::Error(pbrpc::ENTITY_NOT_FOUND, "gone"), kLoadEntityNotFound,
       ""},
      {"no such object", Response::Error(pbrpc::ERRNO, "missing", pbrpc::POSIX_ERROR_ENOENT),
       kLoadObjectMissing, ""},
      {"posix error", Response::Error(pbrpc::ERRNO, "disk", pbrpc::POSIX_ERROR_EIO), kLoadFailed,
       "Unexpected posix error on read "},
      {"unreadable", Response::Error(pbrpc::ENTITY_UNREADABLE, "bad"), kLoadStripeUnusable, ""},
      {"ungracefully closed", Response::Error(pbrpc::UNGRACEFULLY_CLOSED, "c"), kLoadStripeUnusable,
       ""},
      {"other", Response::Error(pbrpc::INVALID_ARGUMENTS, "x"), kLoadFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != kLoadDone) {
      storage_->Script({osd::StorageService::kReadProcId, "", StorageFault::kAnswer, c.answer, 1});
    }
    auto object = FullObject();
    const int64_t recovery = clientErasureCodingRecoveryPreloadedBytes.Get();
    LoggedMessages logged;
    int32_t status = 0;
    CachedObject::LoadToCache(object.get(), 0, 8192, false, &status);
    EXPECT_EQ(status, c.status);
    // Warnings only: the RPC layer reports error answers at levels of its own.
    std::vector<std::string> warnings;
    for (const std::string& line : logged.GetWithLevels()) {
      if (line.rfind("W ", 0) == 0) warnings.push_back(line.substr(2));
    }
    if (c.warning[0] == '\0') {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
    EXPECT_EQ(clientErasureCodingRecoveryPreloadedBytes.Get() - recovery,
              c.status == kLoadDone ? kObjBlock : 0);
    Release(object);
  }
}

TEST_F(CachedObjectTest, TryRemoveGivesUpTheCachesReferenceOnlyWhenAllowed) {
  auto object = FullObject();
  object->AddReference();  // a reader
  EXPECT_FALSE(object->TryRemove(false, false));
  EXPECT_EQ(object->references(), 2);
  object->AddReference();  // and the caller
  EXPECT_FALSE(object->TryRemove(false, true));
  EXPECT_EQ(object->references(), 3);
  EXPECT_FALSE(object->IsUnused());
  object->ReleaseReferenceCallback()();
  { CachedObject::ReferenceHolder holder(object.get()); }
  EXPECT_TRUE(object->IsUnused());
  EXPECT_FALSE(object->Pin());
  EXPECT_TRUE(object->is_pinned());
  EXPECT_TRUE(object->Unpin());

  // Dirty: exactly the cache's reference stays.
  const std::string data = Pattern(100, 'd');
  object->Write(Range(0, 100), data.data(), false);
  EXPECT_FALSE(object->TryRemove(false, false));
  EXPECT_EQ(object->references(), 1);
  EXPECT_FALSE(object->TryRemove(true, false));
  EXPECT_EQ(object->references(), 1);

  // A busy object mutex: the cache keeps its reference.
  object->Truncate(100, 0);
  ASSERT_FALSE(object->IsDirty());
  {
    MutexLock held(&object->mutex_);
    std::thread remover(
        [&] { EXPECT_THROW(object->TryRemove(false, false), MutexNotAcquiredException); });
    remover.join();
  }
  EXPECT_EQ(object->references(), 1);

  EXPECT_TRUE(object->TryRemove(false, false));
  EXPECT_EQ(object->references(), 0);
}

TEST_F(CachedObjectTest, MemoryChargesSnapshotsAndUnalignedWrites) {
  auto object = std::make_unique<TestFullObject>(Args());
  object->AddReference();
  EXPECT_EQ(object->AllocateMemoryForRange(0, kObjSize), kObjSize);
  EXPECT_EQ(object->allocated_memory(), kObjSize);
  EXPECT_EQ(object->AllocateMemoryForRange(0, kObjSize), 0);
  EXPECT_EQ(allocator_.charged(), kObjSize);

  const std::string data = Pattern(kObjSize, 'n');
  object->WriteVolatile(Range(0, kObjSize), data.data());
  object->CreateSnapshotOfBlock(1);
  EXPECT_EQ(allocator_.charged(), kObjSize + kObjBlock);
  const std::string changed = Pattern(kObjBlock, 'o');
  object->Write(Range(kObjBlock, kObjBlock), changed.data(), false);
  EXPECT_EQ(Bytes(object->GetBlockDataOrSnapshot(1)), data.substr(kObjBlock, kObjBlock));
  EXPECT_EQ(Bytes(object->GetBlockData(1)), changed);
  object->DropSnapshotsLocked();
  EXPECT_EQ(allocator_.charged(), kObjSize);
  EXPECT_EQ(Bytes(object->GetBlockDataOrSnapshot(1)), changed);

  // Only unaligned, non-deallocating writes are recorded, and only with concurrent appends.
  config_->set_handle_concurrent_appends(true);
  object->Write(Range(0, kObjBlock), data.data(), false);
  object->Write(Range(10, 20), data.data(), true);
  object->Write(Range(10, 20), data.data(), false);
  ASSERT_EQ(object->unaligned_writes().size(), 1u);
  EXPECT_EQ(object->unaligned_writes().front(), Range(10, 20));
  // Once the data is written back the record goes: it must not grow with every write.
  object->WriteBack(true, false, false);
  EXPECT_TRUE(object->unaligned_writes().empty());
  Release(object);
}

class LargeFullObjectTest : public CachedObjectTest {
 protected:
  LargeFullObjectTest() : CachedObjectTest(ObjectSetup{.object_size = 64 * kObjBlock}) {}
};

TEST_F(LargeFullObjectTest, PrefetchPushesAllButTheLast128KiBIntoThePagecache) {
  ScopedValue<bool> injection(&enableExperimentalPagecacheInjection, true);
  const std::string stored = Pattern(196608, 'i');
  Store(stored);
  const int64_t unused = clientCachePrefetchedButUnusedObjects.Get();
  auto object = FullObject();
  EXPECT_EQ(object->Read(Range(0, 64 * kObjBlock), nullptr, true), 196608);
  {
    std::unique_lock<std::mutex> lock(pagecache_mutex_);
    pagecache_pushed_.wait(lock, [&] { return !pagecache_.empty(); });
    ASSERT_EQ(pagecache_.size(), 1u);
    EXPECT_EQ(pagecache_[0].object_no, 0);
    EXPECT_EQ(pagecache_[0].range, Range(0, 65536));
    EXPECT_EQ(pagecache_[0].bytes, stored.substr(0, 65536));
  }
  // The task gives its reference back once it has marked the pushed range read.
  while (object->references() > 1) std::this_thread::yield();
  EXPECT_TRUE(object->prefetched_untouched());
  EXPECT_TRUE(owner_->drops().empty());
  Release(object);
  object.reset();
  EXPECT_EQ(clientCachePrefetchedButUnusedObjects.Get(), unused + 1);

  // With no more than 128 KiB of data nothing is pushed.
  Store(Pattern(131072, 'j'), 1);
  object = FullObject(1);
  EXPECT_EQ(object->Read(Range(0, 64 * kObjBlock), nullptr, true), 131072);
  EXPECT_EQ(object->references(), 1);
  Release(object);
  std::lock_guard<std::mutex> lock(pagecache_mutex_);
  EXPECT_EQ(pagecache_.size(), 1u);
}

}  // namespace
}  // namespace norvane::testing
