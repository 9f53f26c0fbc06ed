/*
 * Checks a hash map whose buckets are divided among a fixed number of lock stripes and whose table
 * grows as entries arrive. The single-threaded tests read back return values, out parameters and
 * size(), which together tell a created entry from an updated, kept or erased one. Tests that use
 * the identity hash choose bucket and stripe through the key, so they can assert an exact walk
 * order. The stress routine runs writers, erasers and readers at once, passes progress from
 * writers to readers through atomic counters, and checks the final state after the joins. The
 * death tests at the end cover arguments that the map's assertions reject.
 */
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/sync/mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Keys land in the bucket of their own value, so tests can place them.
struct IdentityHash {
  size_t operator()(int64_t key) const { return static_cast<size_t>(key); }
};

using IntMap = ConcurrentHashmap<int64_t, int64_t, IdentityHash>;

TEST(ConcurrentHashmapTest, MoveOnlyValuesAreUpdatedErasedAndMovedOut) {
  ConcurrentHashmap<int, std::unique_ptr<int>> map(4, 8);
  // The callback fills the new entry with 7, the kept update raises it to 8, and the erasing
  // update moves that same pointer into `out`.
  map.CreateAndOrUpdate(
      1, [](std::unique_ptr<int>* value, bool) { *value = std::make_unique<int>(7); });
  std::unique_ptr<int> out;
  // A kept value stays in the map and is not handed out.
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      1,
      [](std::unique_ptr<int>* value) {
        ++**value;
        return false;
      },
      &out));
  // A unique_ptr cannot be copied, so a kept entry leaves `out` null. With a copyable value type
  // the same call does fill `out`, as UpdateAndMaybeEraseKeepsOrRemoves shows.
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      1, [](std::unique_ptr<int>*) { return true; }, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 8);
  EXPECT_EQ(map.size(), 0);
}

TEST(ConcurrentHashmapTest, CreateAndOrUpdateCreatesOnceThenUpdates) {
  ConcurrentHashmap<std::string, int64_t> map(20);
  std::vector<bool> created_flags;
  auto add = [&](int64_t* value, bool created) {
    created_flags.push_back(created);
    *value += 5;
  };
  EXPECT_TRUE(map.CreateAndOrUpdate("a", add));
  EXPECT_FALSE(map.CreateAndOrUpdate("a", add));
  EXPECT_EQ(created_flags, (std::vector<bool>{true, false}));
  int64_t value = 0;
  EXPECT_TRUE(map.Get("a", &value));
  // Two additions of 5 give 10 only if the new entry started at zero, so this also checks that a
  // created value is value-initialized.
  EXPECT_EQ(value, 10);
  EXPECT_EQ(map.size(), 1);
  EXPECT_FALSE(map.Get("b", &value));
  // A null out parameter turns Get into a plain presence test.
  EXPECT_TRUE(map.Get("a", nullptr));
}

TEST(ConcurrentHashmapTest, EmptyCallbacksAreAllowed) {
  ConcurrentHashmap<std::string, int64_t> map(4);
  // The argument after the callback is the initial value of a created entry. The second call finds
  // the entry present and leaves the 7 alone.
  EXPECT_TRUE(map.CreateAndOrUpdate("a", nullptr, 7));
  EXPECT_FALSE(map.CreateAndOrUpdate("a", std::function<void(int64_t*, bool)>()));
  int64_t value = 0;
  // With no callback to ask for removal the entry is kept, and its value is still copied out.
  EXPECT_TRUE(map.UpdateAndMaybeErase("a", nullptr, &value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(map.size(), 1);
}

TEST(ConcurrentHashmapTest, CopyingAndSharedCreation) {
  ConcurrentHashmap<int64_t, int64_t> map(8);
  int64_t copy = 0;
  EXPECT_TRUE(map.CreateAndOrUpdateAndCopy(
      3, [](int64_t* v, bool) { *v = 30; }, &copy));
  EXPECT_EQ(copy, 30);

  ConcurrentHashmap<std::string, std::shared_ptr<std::string>> shared(8);
  std::shared_ptr<std::string> out;
  EXPECT_TRUE(shared.CreateAndOrUpdateWithShared("k", nullptr, &out, "made"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, "made");
  std::shared_ptr<std::string> again;
  EXPECT_FALSE(shared.CreateAndOrUpdateWithShared("k", nullptr, &again, "not made"));
  // Compares pointers, not text: the second call must hand back the object already stored and
  // ignore its own constructor argument.
  EXPECT_EQ(again, out);
}

TEST(ConcurrentHashmapTest, UpdateAndMaybeEraseKeepsOrRemoves) {
  ConcurrentHashmap<std::string, std::string> map(8);
  map.Insert("k", "v");
  std::string out;
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      "k",
      [](std::string* v) {
        *v += "1";
        return false;
      },
      &out));
  EXPECT_EQ(out, "v1");
  EXPECT_EQ(map.size(), 1);

  EXPECT_TRUE(map.UpdateAndMaybeErase(
      "k",
      [](std::string* v) {
        *v += "2";
        return true;
      },
      &out));
  EXPECT_EQ(out, "v12");
  EXPECT_EQ(map.size(), 0);
  EXPECT_FALSE(map.Get("k", nullptr));

  bool called = false;
  // The lambda assigns and returns true, so a wrong call on the missing key would show up in
  // `called`.
  EXPECT_FALSE(map.UpdateAndMaybeErase("k", [&](std::string*) { return called = true; }));
  EXPECT_FALSE(called);
}

TEST(ConcurrentHashmapTest, EraseFindAndInsert) {
  ConcurrentHashmap<std::string, int64_t> map(8);
  EXPECT_TRUE(map.Insert("a", 1));
  EXPECT_FALSE(map.Insert("a", 2));
  EXPECT_EQ(map.size(), 1);
  EXPECT_TRUE(map.Find("a", [](int64_t* v) { *v *= 10; }));
  EXPECT_FALSE(map.Find("b", [](int64_t*) { FAIL(); }));
  int64_t out = 0;
  EXPECT_TRUE(map.Erase("a", &out));
  // 1 * 10 shows two things: Find's callback edits the stored value in place, and the refused
  // second Insert did not overwrite it, which would have given 20.
  EXPECT_EQ(out, 10);
  EXPECT_FALSE(map.Erase("a", nullptr));
  EXPECT_EQ(map.size(), 0);
}

TEST(ConcurrentHashmapTest, EntryCreatedBeforeAThrowingCallbackIsCounted) {
  ConcurrentHashmap<std::string, int64_t> map(8);
  EXPECT_THROW(map.CreateAndOrUpdate("a", [](int64_t*, bool) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The entry outlives the exception thrown by its callback, so size() has to include it or the
  // count would disagree with what Get finds.
  EXPECT_EQ(map.size(), 1);
  EXPECT_TRUE(map.Get("a", nullptr));
  // The map is still usable: the stripe was released.
  EXPECT_FALSE(map.CreateAndOrUpdate("a", nullptr));
}

TEST(ConcurrentHashmapTest, GrowsWhenTheLoadFactorIsPassed) {
  ConcurrentHashmap<int64_t, int64_t> map(20, 1024);
  EXPECT_EQ(map.nr_locks(), 20);
  // Inserts 819 entries into 1024 buckets, a load of 0.7998, which must not grow the table. The
  // 820th brings it to 0.8008 and must double it to 2048, so the threshold is pinned between the
  // two.
  for (int64_t key = 0; key < 819; ++key) {
    ASSERT_TRUE(map.Insert(key * 7919, key));
  }
  EXPECT_EQ(map.table_size(), 1024);
  ASSERT_TRUE(map.CreateAndOrUpdate(819 * 7919, [](int64_t* v, bool) { *v = 819; }));
  EXPECT_EQ(map.table_size(), 2048);
  // Growth adds buckets but no stripes: the same 20 locks now cover 2048 buckets.
  EXPECT_EQ(map.nr_locks(), 20);
  for (int64_t key = 0; key <= 819; ++key) {
    int64_t value = -1;
    ASSERT_TRUE(map.Get(key * 7919, &value)) << key;
    EXPECT_EQ(value, key);
  }
  EXPECT_FALSE(map.Insert(5 * 7919, 0));
  EXPECT_EQ(map.size(), 820);
}

TEST(ConcurrentHashmapTest, ClearKeepsTheTableSize) {
  ConcurrentHashmap<int64_t, int64_t> map(4, 16);
  for (int64_t key = 0; key < 100; ++key) {
    map.Insert(key, key);
  }
  const int64_t grown = map.table_size();
  EXPECT_GT(grown, 16);
  map.Clear();
  EXPECT_EQ(map.size(), 0);
  EXPECT_EQ(map.table_size(), grown);
  EXPECT_FALSE(map.Get(5, nullptr));
}

TEST(ConcurrentHashmapTest, IterateAndMaybeEraseVisitsEachEntryOnce) {
  ConcurrentHashmap<int64_t, int64_t> map(8, 64);
  for (int64_t key = 0; key < 200; ++key) {
    map.Insert(key, key);
  }
  // A multiset keeps repeats, so a total of 200 together with 200 distinct keys rules out both
  // skipped and repeated entries, even though half of them are erased during the walk.
  std::multiset<int64_t> visited;
  map.IterateAndMaybeErase([&](int64_t* value, const int64_t& key) {
    visited.insert(key);
    return *value % 2 == 0;
  });
  EXPECT_EQ(visited.size(), 200u);
  EXPECT_EQ(std::set<int64_t>(visited.begin(), visited.end()).size(), 200u);
  EXPECT_EQ(map.size(), 100);
  int64_t sum = 0;
  map.Iterate([&](const int64_t* value, const int64_t& key) {
    EXPECT_EQ(key % 2, 1);
    sum += *value;
  });
  // The odd numbers 1 to 199 remain, and the sum of the first 100 odd numbers is 100 * 100 =
  // 10000.
  EXPECT_EQ(sum, 100 * 100);
}

// A value erased from the map is destroyed after the map has let go of its locks: its destructor
// may wait for work of its own (a timer's callback, a connection's end) that needs the map. The
// test builds keep the Mutexes each thread holds; a destructor counts those it runs under.
TEST(ConcurrentHashmapTest, ErasedValuesAreDestroyedWithNoLockOfTheMapHeld) {
  if (!HeldMutexesKept()) GTEST_SKIP() << "this build does not keep the Mutexes a thread holds";
  struct Probe {
    explicit Probe(std::vector<int32_t>* held) : held(held) {}
    ~Probe() { held->push_back(HeldMutexCount()); }
    std::vector<int32_t>* held;
  };
  // Declared before the map so that it outlives it: a Probe's destructor writes here, including
  // for entries the map might still hold when it is destroyed.
  std::vector<int32_t> held;
  const auto fill = [&](ConcurrentHashmap<int64_t, std::shared_ptr<Probe>, IdentityHash>* map) {
    for (int64_t key = 0; key < 4; ++key) {
      map->CreateAndOrUpdate(key, [&](std::shared_ptr<Probe>* value, bool) {
        *value = std::make_shared<Probe>(&held);
      });
    }
  };
  ConcurrentHashmap<int64_t, std::shared_ptr<Probe>, IdentityHash> map(2, 8);
  fill(&map);
  // Each of the four ways to remove an entry destroys one Probe: Erase takes key 0,
  // UpdateAndMaybeErase key 1, the walk key 2, and Clear the remaining key 3. Hence four counts,
  // each expected to be zero.
  EXPECT_TRUE(map.Erase(0, nullptr));
  EXPECT_TRUE(map.UpdateAndMaybeErase(1, [](std::shared_ptr<Probe>*) { return true; }, nullptr));
  map.IterateAndMaybeErase([](std::shared_ptr<Probe>*, const int64_t& key) { return key == 2; });
  map.Clear();
  EXPECT_EQ(held, std::vector<int32_t>(4, 0));
}

TEST(ConcurrentHashmapTest, IterateWalksBucketsInOrderAndChainsFromTheirHead) {
  IntMap map(4, 16);
  for (int64_t key : {3, 1, 17, 33}) {  // 1, 17 and 33 share bucket 1; 33 was added last.
    map.Insert(key, 0);
  }
  std::vector<int64_t> order;
  map.Iterate([&](const int64_t*, const int64_t& key) { order.push_back(key); });
  EXPECT_EQ(order, (std::vector<int64_t>{33, 17, 1, 3}));
}

TEST(ConcurrentHashmapTest, KeyIteratorOverAnEmptyMapEndsAtOnce) {
  IntMap map(4, 16);
  IntMap::KeyIterator it = map.BeginKeys();
  EXPECT_TRUE(it.AtEnd());
  EXPECT_TRUE(it == std::default_sentinel);
}

TEST(ConcurrentHashmapTest, KeyIteratorYieldsChainsInOrderAndFindsSparseBuckets) {
  IntMap map(2, 16);
  // Bucket 5 holds three keys; bucket 6 is empty; bucket 7 (same stripe) and bucket 12 (next
  // stripe) hold one each.
  for (int64_t key : {5, 21, 37, 7, 12}) {
    map.Insert(key, 0);
  }
  std::vector<int64_t> keys;
  for (int64_t key : map.Keys()) {
    keys.push_back(key);
  }
  // With 16 buckets, 5, 21 and 37 all fall in bucket 5 and come out newest first. The pass must
  // then skip empty bucket 6 and cross from the stripe of buckets 0-7 to that of 8-15 to reach 12.
  EXPECT_EQ(keys, (std::vector<int64_t>{37, 21, 5, 7, 12}));

  std::vector<std::pair<int64_t, int64_t>> items;
  map.Find(12, [](int64_t* v) { *v = 120; });
  for (const auto& item : map.Items()) {
    items.push_back(item);
  }
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.back(), std::make_pair(int64_t{12}, int64_t{120}));
}

TEST(ConcurrentHashmapTest, GrowthDuringAPassRestartsIt) {
  IntMap map(1, 1024);
  for (int64_t key = 0; key < 10; ++key) {
    map.Insert(key, 0);
  }
  IntMap::KeyIterator it = map.BeginKeys();
  ASSERT_FALSE(it.AtEnd());
  EXPECT_EQ(*it, 0);
  // Inserts until the table size changes, while the iterator still stands on key 0 from the old
  // table. Keys from 10000 upwards cannot collide with the first ten.
  for (int64_t key = 10000; map.table_size() == 1024; ++key) {
    map.Insert(key, 0);
  }
  ++it;
  ASSERT_FALSE(it.AtEnd());
  EXPECT_EQ(*it, 0);  // From bucket 0 again.
  // Collected from the restarted pass alone, which must yield the whole map by itself. Keys seen
  // before the growth may therefore come up a second time for the caller.
  std::set<int64_t> seen;
  for (; !it.AtEnd(); ++it) {
    seen.insert(*it);
  }
  EXPECT_EQ(static_cast<int64_t>(seen.size()), map.size());
}

TEST(ConcurrentHashmapTest, ThreadsInDifferentStripesDoNotWaitForEachOther) {
  IntMap map(2, 16);  // Buckets 0-7 in stripe 0, 8-15 in stripe 1.
  std::promise<void> other_done;
  std::future<void> other_done_future = other_done.get_future();
  bool other_finished_while_held = false;
  std::thread holder([&] {
    // Key 1 lies in stripe 0 and key 9 in stripe 1. The callback runs with its stripe held, so if
    // the two shared a lock the other thread could not finish. The 30-second limit then turns a
    // deadlock into a false flag and a failed test.
    map.CreateAndOrUpdate(1, [&](int64_t*, bool) {
      other_finished_while_held =
          other_done_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
  });
  std::thread other([&] {
    map.CreateAndOrUpdate(9, nullptr);
    other_done.set_value();
  });
  other.join();
  holder.join();
  // A plain bool is enough here, because joining the holder orders its write before this read.
  EXPECT_TRUE(other_finished_while_held);
}

// Writers add keys that stay; erasers add and remove keys of their own; readers check that every
// key a writer has published is found, by lookup and by whole-map walks, while the table grows.
void StressWithReadersWritersAndErasers(int64_t nr_locks, int64_t initial_table_size) {
  constexpr int kWriters = 3;
  constexpr int kErasers = 2;
  constexpr int kReaders = 3;
  constexpr int64_t kKeysPerWriter = 15000;
  ConcurrentHashmap<int64_t, int64_t> map(nr_locks, initial_table_size);
  std::atomic<int64_t> published[kWriters] = {};
  std::atomic<bool> writers_done{false};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> walks{0};
  // Every thread starts only when all are running, so that they really overlap.
  std::atomic<int> started{0};
  // A spinning barrier: each thread adds itself and yields until all 8 (3 writers, 2 erasers, 3
  // readers) have arrived.
  auto start_together = [&started] {
    started.fetch_add(1);
    while (started.load() < kWriters + kErasers + kReaders) {
      std::this_thread::yield();
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start_together();
      for (int64_t i = 0; i < kKeysPerWriter; ++i) {
        // Gives each writer a range of its own: writer 2 uses 2000000 to 2014999. Dividing by
        // 1000000 recovers the writer, and the remainder gives the index.
        const int64_t key = w * 1000000 + i;
        if (i % 2 == 0) {
          map.CreateAndOrUpdate(key, [key](int64_t* v, bool) { *v = key; });
        } else {
          map.Insert(key, key);
        }
        // Stored after the insertion, with release order, so a reader that acquires the count n
        // may rely on keys 0 to n - 1 being in the map. Storing it earlier would make readers
        // report false failures.
        published[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (int e = 0; e < kErasers; ++e) {
    threads.emplace_back([&, e] {
      start_together();
      int64_t next = 0;
      while (!writers_done.load()) {
        // Eraser keys start at 50000000, clear of the writers' ranges, and the 5000 offsets are
        // reused in a cycle. No other thread touches them, so the Erase below must find what was
        // just inserted.
        const int64_t key = 50000000 + e * 1000000 + (next++ % 5000);
        map.Insert(key, -1);
        if (!map.Erase(key, nullptr)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      start_together();
      std::mt19937_64 random(r);
      while (!writers_done.load()) {
        const int w = static_cast<int>(random() % kWriters);
        const int64_t limit = published[w].load(std::memory_order_acquire);
        // The `limit > 0` test also protects the modulo below from dividing by zero before the
        // writer has published anything.
        for (int probe = 0; probe < 50 && limit > 0; ++probe) {
          const int64_t key = w * 1000000 + static_cast<int64_t>(random() % limit);
          int64_t value = 0;
          if (!map.Get(key, &value) || value != key) {
            failures.fetch_add(1);
          }
        }
        // Every key published before the walk starts is present through the whole walk.
        int64_t limits[kWriters];
        for (int i = 0; i < kWriters; ++i) {
          limits[i] = published[i].load(std::memory_order_acquire);
        }
        std::vector<int64_t> seen(kWriters, 0);
        std::vector<bool> seen_key(kWriters * kKeysPerWriter, false);
        map.Iterate([&](const int64_t*, const int64_t& key) {
          if (key < 50000000) {
            const int writer = static_cast<int>(key / 1000000);
            const int64_t index = key % 1000000;
            // Growth can restart a walk and show a key twice, so only its first sighting counts.
            // Keys beyond the snapshot are ignored: with a limit of 100, key index 100 added
            // during the walk must not push the count past 100.
            if (index < limits[writer] && !seen_key[writer * kKeysPerWriter + index]) {
              seen_key[writer * kKeysPerWriter + index] = true;
              ++seen[writer];
            }
          }
        });
        for (int i = 0; i < kWriters; ++i) {
          if (seen[i] != limits[i]) {
            failures.fetch_add(1);
          }
        }
        walks.fetch_add(1);
      }
    });
  }
  // Writers were added first, so they hold the first positions in `threads`. They must be joined
  // before the flag is set, and the flag set before the others are joined, since erasers and
  // readers loop until they see it.
  for (int w = 0; w < kWriters; ++w) {
    threads[w].join();
  }
  writers_done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) {
    threads[t].join();
  }

  EXPECT_EQ(failures.load(), 0);
  // Zero failures would mean little if no reader had completed a walk.
  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(map.size(), kWriters * kKeysPerWriter);
  // 45000 entries would load 32768 buckets to 1.37, far past the growth threshold, while 65536
  // buckets carry them at 0.69.
  EXPECT_GE(map.table_size(), 65536);
  for (int w = 0; w < kWriters; ++w) {
    for (int64_t i = 0; i < kKeysPerWriter; ++i) {
      ASSERT_TRUE(map.Get(w * 1000000 + i, nullptr));
    }
  }
}

TEST(ConcurrentHashmapTest, StressWithReadersWritersAndErasers) {
  StressWithReadersWritersAndErasers(20, 64);
}

// More stripes than one thread may hold at once under the thread checker (20 per CPU on a large
// machine): every resize still takes each stripe in turn while the others run and walk.
TEST(ConcurrentHashmapTest, StressWithManyStripesWhileTheTableGrows) {
  // 256 stripes over 256 buckets is the largest count the constructor's check accepts for this
  // size, so each stripe starts with a single bucket.
  StressWithReadersWritersAndErasers(256, 256);
}

TEST(ConcurrentHashmapDeathTest, MoreStripesThanBucketsIsFatal) {
  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template parameters.
  EXPECT_DEATH((ConcurrentHashmap<int64_t, int64_t>(2048, 1024)),
               "Assertion has failed nr_locks_ <= table_size_");
}

TEST(ConcurrentHashmapDeathTest, BucketListOffsetOutsideTheTableIsFatal) {
  ConcurrentHashmap<int64_t, int64_t> map(4, 16);
  // The condition accepts 0 to 16 for a table of 16 buckets, so 17 and -1 are the nearest values
  // outside it on either side.
  int64_t offset = 17;
  EXPECT_DEATH(map.GetNextNonEmptyBucketKeyList(&offset),
               "Assertion has failed \\*offset <= table_size_ && \\*offset >= 0: 17");
  offset = -1;
  EXPECT_DEATH(map.GetNextNonEmptyBucketList(&offset),
               "Assertion has failed \\*offset <= table_size_&& \\*offset >= 0: -1");
}

}  // namespace
}  // namespace norvane
