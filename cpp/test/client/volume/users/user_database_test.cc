// Look-ups in the user and group database through an in-memory database: names and ids, the
// guarded buffer (growth, guard bytes, result checks, retries) and the getent path.

#include "client/volume/users/user_database.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/threads/operation_context.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/users/fake_user_database.h"

namespace norvane {

// Runs the id and name translations against a FakeUserDatabase, which the fixture fills and each
// test scripts with errors, a kind of faulty result or a getent answer. A test then checks the
// translated value together with the traces a look-up leaves behind: buffer lengths, sleeps,
// commands, metrics and log lines. Metrics and the two constants declared here outlive a single
// test, so the fixture's destructor sets the constants again and counters are compared with a
// value read beforehand.
extern GlobalConstant<int> userTranslationInitialBufferSize;
extern GlobalConstant<bool> enableForkedGetent;

namespace testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives only the metric's first value. An unregistered name yields "<missing>" and a metric
// without values yields "", so a failed match shows which of the two happened.
std::string MetricText(const std::string& name) {
  auto metrics = MetricRegistry::GetInstance()->GetMetrics();
  auto it = metrics.find(name);
  if (it == metrics.end()) return "<missing>";
  const auto values = it->second->ToKeyValue();
  return values.empty() ? "" : values[0].second;
}

// The marker returned when nothing is thrown matches no expected message, so a missing exception
// fails the caller's text comparison. Exceptions not derived from std::exception pass through.
std::string ThrownText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// The limit is 2^32: 4294967295 is the greatest id accepted, and 4294967296 is refused instead of
// wrapping to 0. Leading zeros don't count towards the size, while a sign or a space makes the
// text unmappable.
TEST(ParseNumericIdTest, DigitsBelow2To32OrUnmappable) {
  struct Case {
    const char* text;
    uint32_t id;
  };
  for (const Case& c :
       {Case{"1234", 1234}, Case{"007", 7}, Case{"0", 0}, Case{"4294967295", 4294967295u},
        Case{"00000000000000000042", 42}, Case{"12-34", kUnmappableId}, Case{"-5", kUnmappableId},
        Case{"4294967296", kUnmappableId}, Case{"", kUnmappableId},
        Case{"99999999999999999999999", kUnmappableId}, Case{" 5", kUnmappableId},
        Case{"+5", kUnmappableId}}) {
    EXPECT_EQ(ParseNumericId(c.text), c.id) << '"' << c.text << '"';
  }
}

class UserDatabaseTest : public ::testing::Test {
 protected:
  // No id occurs in both maps, so a look-up that went to the wrong database would find nothing.
  UserDatabaseTest() {
    db_.users = {{1000, "alice"}, {0, "root"}};
    db_.groups = {{50, "staff"}, {100, "users"}};
  }
  // A leftover initial size of 11 would turn the first length of 1014, which other tests expect,
  // into 1. A leftover getent switch would bypass the calls that they count.
  ~UserDatabaseTest() override {
    userTranslationInitialBufferSize.Set(-1);
    enableForkedGetent.Set(false);
  }

  FakeUserDatabase db_;
};

TEST_F(UserDatabaseTest, MapsIdsAndNames) {
  EXPECT_EQ(UIDToUsername(1000, true), "alice");
  EXPECT_EQ(GIDToGroupname(50, true), "staff");
  EXPECT_EQ(UsernameToUID("root"), 0u);
  EXPECT_EQ(GroupnameToGID("users"), 100u);
  // The first length is sysconf's size less the 10 guard bytes.
  EXPECT_EQ(db_.lengths()[0], 1014u);
}

// The flag decides what a missing entry means: false spells the id as a number, true throws with
// EPERM.
TEST_F(UserDatabaseTest, IdsWithoutEntryAreNumbersOrRefused) {
  EXPECT_EQ(UIDToUsername(4242, false), "4242");
  EXPECT_EQ(GIDToGroupname(4343, false), "4343");
  try {
    UIDToUsername(4242, true);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EPERM);
    EXPECT_STREQ(e.what(), "no mapping for uid 4242");
  }
  EXPECT_EQ(ThrownText([] { GIDToGroupname(4343, true); }), "no mapping for gid 4343");

  // -1 is never looked up.
  const int calls = db_.calls();
  // Even with the refusing flag, -1 comes back as text instead of as an exception. In the other
  // direction the text "-1" is unmappable.
  EXPECT_EQ(UIDToUsername(kInvalidId, true), "-1");
  EXPECT_EQ(GIDToGroupname(kInvalidId, true), "-1");
  EXPECT_EQ(GroupnameToGID("-1"), kUnmappableId);
  EXPECT_EQ(db_.calls(), calls);
}

TEST_F(UserDatabaseTest, NamesWithoutEntrySpellTheirNumber) {
  struct Case {
    const char* name;
    uint32_t id;
  };
  for (const Case& c :
       {Case{"1234", 1234}, Case{"12-34", kUnmappableId}, Case{"-5", kUnmappableId},
        Case{"4294967296", kUnmappableId}, Case{"", kUnmappableId}, Case{"bob", kUnmappableId}}) {
    EXPECT_EQ(UsernameToUID(c.name), c.id) << c.name;
    EXPECT_EQ(GroupnameToGID(c.name), c.id) << c.name;
  }
  // A name that could be read as a number is still recorded as unmappable, because the database
  // had no entry for it.
  EXPECT_THAT(MetricText("/client/unmappable_users"), HasSubstr("1234"));
  EXPECT_THAT(MetricText("/client/unmappable_groups"), HasSubstr("12-34"));
}

TEST_F(UserDatabaseTest, ErangeDoublesTheBufferOfThatDatabaseOnly) {
  // Each scripted error is used up by one call, so the first attempt fails and the second
  // succeeds.
  db_.errors = {ERANGE};
  EXPECT_EQ(UIDToUsername(1000, false), "alice");
  // The whole buffer doubles, guard bytes included: 1024 - 10 = 1014, then 2048 - 10 = 2038.
  EXPECT_THAT(db_.lengths(), ElementsAre(1014u, 2038u));
  // The 1000 is the uid that was looked up, not the old buffer size; 2048 is the new size with its
  // guard bytes.
  EXPECT_THAT(MetricText("/client/user_translation_buffer_size_increment_triggers"),
              HasSubstr("getpwuid_r 1000->2048 "));
  // The password database starts at the new size from now on; the group database keeps its own.
  EXPECT_EQ(UsernameToUID("alice"), 1000u);
  EXPECT_EQ(GIDToGroupname(50, false), "staff");
  EXPECT_THAT(db_.lengths(), ElementsAre(1014u, 2038u, 2038u, 1014u));
}

TEST_F(UserDatabaseTest, TinyInitialSizeGrowsUntilTheEntryFits) {
  userTranslationInitialBufferSize.Set(11);
  EXPECT_EQ(UIDToUsername(1000, false), "alice");
  // Of 11 bytes the guard takes 10, which leaves 1. Doubling gives 22 - 10 = 12, enough for
  // "alice" and its terminator.
  EXPECT_THAT(db_.lengths(), ElementsAre(1u, 12u));
}

TEST_F(UserDatabaseTest, ErangeEveryTimeEndsAfter30AttemptsWithABoundedBuffer) {
  // A cap of 64 KiB in place of the real 64 MiB: reached after six doublings of the first 1 KiB,
  // so the last 24 attempts run at the cap, without a gigabyte of buffers to zero.
  constexpr int64_t kCap = 64 << 10;
  EXPECT_EQ(SystemUserDatabaseFunctions().max_buffer_size, kMaxLookupBufferSize);
  // This second fake takes over from the fixture's, whose call count therefore stays at 0 below.
  FakeUserDatabase db(kCap);
  db.users = db_.users;
  db.persistent_error = ERANGE;
  // Counts how often the metric's text notes a growth to 64 KiB. The space in the pattern ends the
  // number, so a longer one starting with the same digits does not match.
  auto cap_triggers = [] {
    const std::string triggers =
        MetricText("/client/user_translation_buffer_size_increment_triggers");
    size_t count = 0;
    for (size_t at = triggers.find("->65536 "); at != std::string::npos;
         at = triggers.find("->65536 ", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t triggers_before = cap_triggers();
  const std::string text = ThrownText([] { UIDToUsername(1000, false); });
  EXPECT_THAT(text, StartsWith("getpwuid_r failed to resolve 1000, tried 30 times, last error "
                               "was 34: "));
  EXPECT_THAT(text, EndsWith("(34)"));
  EXPECT_EQ(db.calls(), 30);
  // The sixth attempt has 1024 * 2^5 = 32768 bytes, half the cap, and the seventh reaches 65536.
  // Both lengths are less the 10 guard bytes.
  EXPECT_EQ(db.lengths()[5], static_cast<size_t>(kCap / 2 - 10));
  EXPECT_EQ(db.lengths()[6], static_cast<size_t>(kCap - 10));
  EXPECT_EQ(db.lengths().back(), static_cast<size_t>(kCap - 10));
  EXPECT_EQ(cap_triggers(), triggers_before + 1) << "reaching the cap is noted once";
  EXPECT_EQ(db_.calls(), 0);
}

TEST_F(UserDatabaseTest, EioFailsAtOnceWhenRefusingElseRetriesAfterGrowingSleeps) {
  db_.errors = {EIO};
  // With the refusing flag a single EIO ends the look-up, without a sleep or a second attempt.
  EXPECT_EQ(ThrownText([] { UIDToUsername(1000, true); }),
            "getpwuid_r failed to resolve 1000 with an EIO, aborting immediately");
  EXPECT_TRUE(db_.sleeps().empty());

  db_.errors = {EIO, EIO, EIO, EINTR};
  EXPECT_EQ(UIDToUsername(1000, false), "alice");
  // Each sleep is 1.5 times the one before. Four errors cause only three sleeps, since EINTR is
  // retried without one.
  EXPECT_THAT(db_.sleeps(), ElementsAre(1000, 1500, 2250));
}

TEST_F(UserDatabaseTest, OtherErrorsMeanNoEntryOrBecomeExceptions) {
  db_.errors = {ENOENT};
  // ENOENT counts as a missing entry, so the id is spelled as a number.
  EXPECT_EQ(UIDToUsername(1000, false), "1000");
  db_.errors = {ENOMEM};
  EXPECT_THROW(UIDToUsername(1000, false), std::bad_alloc);
  // Running out of file descriptors, in the process or the whole system, reaches the caller as
  // EAGAIN and not as an unknown name.
  for (int error : {EMFILE, ENFILE}) {
    db_.errors = {error};
    try {
      GroupnameToGID("staff");
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
      EXPECT_THAT(e.what(), HasSubstr("Failure in uid/gid/user/group resolution"));
    }
  }
}

TEST_F(UserDatabaseTest, AWritePastTheBufferIsCaught) {
  db_.fault = FakeUserDatabase::Fault::kWritePastBuffer;
  const int64_t before = userTranslationGlibcBufferOverflow.Get();
  // The flag is false, yet the overwrite throws instead of falling back to the number. The size in
  // the text is the length passed to the call, without the guard bytes.
  EXPECT_THAT(ThrownText([] { UIDToUsername(1000, false); }),
              AllOf(StartsWith("getpwuid_r wrote outside the provided buffer of size 1014. This "
                               "is a severe bug in glibc. Called getpwuid_r(1000, buffer, 1014, "
                               "&result)."),
                    EndsWith("Passing IO error to application.")));
  EXPECT_EQ(userTranslationGlibcBufferOverflow.Get(), before + 1);
}

TEST_F(UserDatabaseTest, BadResultPointersAreCountedAndDiscarded) {
  db_.fault = FakeUserDatabase::Fault::kForeignResult;
  const int64_t invalid = userTranslationInvalidResultPointer.Get();
  LoggedMessages logged;
  // The call itself reported success; the bad pointer turns it into an EIO, which the refusing
  // flag makes final.
  EXPECT_THAT(ThrownText([] { UIDToUsername(1000, true); }), HasSubstr("with an EIO"));
  EXPECT_EQ(userTranslationInvalidResultPointer.Get(), invalid + 1);
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("falsely set the result pointer to an invalid "
                                               "buffer. Resolved 1000 without an error.")));

  db_.fault = FakeUserDatabase::Fault::kResultWithError;
  db_.errors = {EINTR};
  const int64_t wrong = userTranslationWrongResultPointer.Get();
  // The result delivered along with EINTR is dropped, and the name comes from the retry.
  EXPECT_EQ(UIDToUsername(1000, false), "alice");
  EXPECT_EQ(userTranslationWrongResultPointer.Get(), wrong + 1);
}

TEST_F(UserDatabaseTest, AnUnterminatedNameEndsAtTheGuardAndEvery100thIsLogged) {
  db_.fault = FakeUserDatabase::Fault::kUnterminatedName;
  const int64_t before = userTranslationUnterminatedResultField.Get();
  std::vector<int> logged_at;
  for (int occurrence = 1; occurrence <= 101; ++occurrence) {
    // A fresh capture for each look-up ties a logged line to its occurrence.
    LoggedMessages logged;
    // The name fills all 1014 usable bytes, and the look-up still succeeds with the guard as its
    // end.
    EXPECT_EQ(UIDToUsername(1000, false), std::string(1014, 'n'));
    for (const std::string& line : logged.GetWithLevels()) {
      if (line.rfind("E UID 1000 was resolved by the system library but the result string was "
                     "not null-terminated.",
                     0) == 0) {
        logged_at.push_back(occurrence);
      }
    }
  }
  // The run goes on to 101 to show that logging stops again after the hundredth.
  EXPECT_THAT(logged_at, ElementsAre(1, 100));
  EXPECT_EQ(userTranslationUnterminatedResultField.Get(), before + 101);
}

TEST_F(UserDatabaseTest, ContextNamesServeOnlyTheCallersOwnIds) {
  TestOperationContext context;
  context.SetCaller(1000, 50, 1, "test", 022);
  // These names differ from the database's "alice" and "staff" for the same ids, so the answer
  // reveals its source.
  context.SetUserAndGroupNames("carol", "devs");
  OperationContext::Set(&context);
  // The caller's own ids and names map through the context, without the database.
  EXPECT_EQ(UIDToUsername(1000, true), "carol");
  EXPECT_EQ(GIDToGroupname(50, true), "devs");
  EXPECT_EQ(UsernameToUID("carol"), 1000u);
  EXPECT_EQ(GroupnameToGID("devs"), 50u);
  EXPECT_EQ(db_.calls(), 0);
  // Any other principal (an ACL entry naming another user or group) is looked up: it never
  // turns into the caller.
  EXPECT_EQ(UIDToUsername(0, true), "root");
  EXPECT_EQ(GIDToGroupname(100, true), "users");
  EXPECT_EQ(UsernameToUID("root"), 0u);
  EXPECT_EQ(GroupnameToGID("users"), 100u);
  EXPECT_THROW(UIDToUsername(7, true), PosixErrorException);
  EXPECT_EQ(GIDToGroupname(8, false), "8");
  EXPECT_GT(db_.calls(), 0);
  // The installed pointer refers to a local of this test, so it is cleared before that object goes
  // away.
  OperationContext::Clear();
}

TEST_F(UserDatabaseTest, GetentRunsByAbsolutePathWithTheKeyAfterDashDash) {
  enableForkedGetent.Set(true);
  db_.getent_answer = {0, "staff:x:50:alice,bob\n", ""};
  EXPECT_EQ(GIDToGroupname(50, true), "staff");
  // The answer's third field is returned, even though its name, "staff", is not the key.
  EXPECT_EQ(GroupnameToGID("-staff"), 50u);
  // The "--" ends the options, so a key such as "-staff" is not taken for one.
  EXPECT_THAT(db_.commands(), ElementsAre(ElementsAre("/usr/bin/getent", "group", "--", "50"),
                                          ElementsAre("/usr/bin/getent", "group", "--", "-staff")));
  EXPECT_EQ(db_.calls(), 0) << "the C library is not asked";

  // A failing command: counted by its code, logged; the callers treat it as no entry.
  db_.getent_answer = {2, "", ""};
  const int64_t before = externalGetentErrorno.Get("2");
  LoggedMessages logged;
  EXPECT_EQ(GIDToGroupname(77, false), "77");
  EXPECT_EQ(ThrownText([] { GIDToGroupname(77, true); }), "no mapping for gid 77");
  EXPECT_EQ(GroupnameToGID("4242"), 4242u);
  // One for each of the three look-ups above, whether it ended in a number, an exception or a
  // parsed name.
  EXPECT_EQ(externalGetentErrorno.Get("2"), before + 3);
  EXPECT_THAT(
      logged.GetWithLevels(),
      Contains(StartsWith("W getent group 77 reported system error: " + ErrnoToString(2) + ", ")));
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("E Failed to retrieve group entry using getent for gid 77"));

  // Output that is not one group line: no group, and the name is not recorded as unmappable.
  db_.getent_answer = {0, "garbage\n", "warning text"};
  LoggedMessages garbage;
  EXPECT_EQ(GroupnameToGID("weird"), kUnmappableId);
  EXPECT_THAT(MetricText("/client/unmappable_groups"), Not(HasSubstr("weird")));
  // Error output is logged even though the command exited with 0.
  EXPECT_THAT(garbage.Get(), Contains("getent group weird reported: warning text"));
  EXPECT_THAT(garbage.Get(),
              Contains(HasSubstr("Did not get a correct group line for group weird")));
}

}  // namespace
}  // namespace testing
}  // namespace norvane
