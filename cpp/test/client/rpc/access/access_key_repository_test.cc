/*
 * Checks how access keys get into an AccessKeyRepository and how they are found again for users,
 * for contexts and for signing. Keys enter through the environment variable read at construction,
 * through direct Register calls, or as JSON, where the current operation context decides whose key
 * it is and which scopes are allowed. The tests judge each path by the lookups afterwards and by
 * the lines written to the log. Order matters: the environment helper has to exist before the
 * repository is constructed, and a LogLines object before the step whose output it collects.
 */
#include "client/rpc/access/access_key_repository.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/threads/operation_context.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

using testing::CapturingHook;

// Well-formed samples: the ids have 20 letters or digits, the secrets 40 characters that may
// include + and /.
constexpr char kKeyId[] = "AKIDabcdefghij012345";
constexpr char kOtherKeyId[] = "ZZZZZZZZZZ9999999999";
constexpr char kSecret[] = "abcdefghijABCDEFGHIJ0123456789+/abcdefgh";
constexpr char kOtherSecret[] = "ZYXWVUTSRQzyxwvutsrq9876543210/+ZYXWVUTS";
// MD5 of kSecret and of kOtherSecret, as computed by an independent MD5 implementation.
constexpr char kSecretDigestHex[] = "58 ca 9c b3 a9 55 23 39 90 29 b4 a1 38 83 29 16";
constexpr char kOtherSecretDigestHex[] = "75 96 d4 c2 77 37 a6 21 b6 b3 38 94 d9 fb b2 50";
// Passed as the attribute name, which a parse failure repeats in its log line.
constexpr char kAttribute[] = "norvane.access_key";

struct LogLine {
  char level;  // letter of "eACEWNIDT"
  std::string message;
};

// The lines logged since construction, split into level letter and message.
class LogLines {
 public:
  // With `this_thread_only`, lines that other threads (timers, pools) log meanwhile are left out.
  explicit LogLines(bool this_thread_only = false)
      : mark_(CapturingHook::Installed().Mark()),
        thread_id_(this_thread_only ? std::to_string(GetThreadId()) : "") {}

  // Asks the hook again on every call, counting from the mark taken at construction, so a later
  // call also returns what was logged in between.
  std::vector<LogLine> Get() const {
    std::vector<LogLine> result;
    for (const std::string& line : CapturingHook::Installed().LinesSince(mark_)) {
      // The first " ] " ends the prefix, so another one inside the message does not move the
      // split. Without any, substr gets npos and the thread id is looked for in the whole line.
      const size_t end_of_prefix = line.find(" ] ");
      if (!thread_id_.empty() && ThreadField(line.substr(0, end_of_prefix)) != thread_id_) {
        continue;
      }
      // Index 2 is the level letter, right after the "[ " that opens the prefix; a line too short
      // to have one gets '?'. The + 3 skips the " ] " itself, and a line without a prefix is kept
      // whole as the message.
      result.push_back({line.size() > 2 ? line[2] : '?', end_of_prefix == std::string::npos
                                                             ? line
                                                             : line.substr(end_of_prefix + 3)});
    }
    return result;
  }

 private:
  // The thread id of a line's prefix "[ <level> | <time> | <thread id> | <version>", whose field
  // the logger pads to a width of 5.
  static std::string ThreadField(const std::string& prefix) {
    const std::vector<std::string> fields = SplitString(prefix, " | ");
    // The split gives "[ <level>", time, thread id and version, so the id is field 2. Trim removes
    // the padding, without which a short id would not equal the plain number. With fewer than
    // three fields the result is empty, which matches no thread, so a filtering object drops the
    // line.
    return fields.size() > 2 ? Trim(fields[2]) : std::string();
  }

  size_t mark_;
  // Empty means that lines of all threads are kept; otherwise it is the id of the constructing
  // thread in decimal.
  std::string thread_id_;
};

// Sets NORVANE_ACCESS_KEY (or unsets it for nullopt) for the scope.
class ScopedAccessKeyEnvironment {
 public:
  // The repository reads the variable in its constructor, so this object must be created first;
  // setting the variable later has no effect on a repository that already exists.
  explicit ScopedAccessKeyEnvironment(const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(AccessKeyRepository::kEnvironmentVariable, value->c_str(), 1);
    } else {
      unsetenv(AccessKeyRepository::kEnvironmentVariable);
    }
  }
  // Leaves the variable unset whatever it held before, so a repository constructed later gets no
  // key from it.
  ~ScopedAccessKeyEnvironment() { unsetenv(AccessKeyRepository::kEnvironmentVariable); }
};

// Makes a test operation context of `uid` current for the scope.
class ScopedCaller {
 public:
  explicit ScopedCaller(int32_t uid) {
    context_.SetCaller(uid, uid, 4242, "test", 022);
    // The context is handed over by address, so it must stay alive while it is the current one.
    // The destructor body clears it before the member context_ is destroyed.
    OperationContext::Set(&context_);
  }
  ~ScopedCaller() { OperationContext::Clear(); }

 private:
  TestOperationContext context_;
};

// Joins the text without JSON escaping, so the arguments must not contain quotes or backslashes.
// An empty context leaves the access_context member out altogether, which the repository treats
// differently from a member whose value is empty.
std::string Json(const std::string& id, const std::string& secret, const std::string& scope,
                 const std::string& context = "") {
  std::string json = R"({"access_key_id": ")" + id + R"(", "access_key_secret": ")" + secret +
                     R"(", "access_key_scope": ")" + scope + "\"";
  if (!context.empty()) json += R"(, "access_context": ")" + context + "\"";
  return json + "}";
}

// Looks at every kind of binding and also at the digest by id, because a key can be known by its
// id without being bound to a user, a context or the client.
void ExpectEmpty(const AccessKeyRepository& repository) {
  EXPECT_TRUE(repository.GetUserAccessKeys().empty());
  EXPECT_TRUE(repository.GetContextAccessKeys().empty());
  EXPECT_EQ(repository.GetClientAccessKeyId(), "");
  EXPECT_EQ(repository.GetSecretDigest(kKeyId), "");
}

TEST(AccessKeyValidationTest, KeyIdsSecretsAndHandles) {
  EXPECT_TRUE(IsValidAccessKeyId(kKeyId));
  EXPECT_FALSE(IsValidAccessKeyId("AKIDabcdefghij01234"));    // 19
  EXPECT_FALSE(IsValidAccessKeyId("AKIDabcdefghij0123456"));  // 21
  EXPECT_FALSE(IsValidAccessKeyId("AKID-bcdefghij012345"));
  EXPECT_FALSE(IsValidAccessKeyId("AKID+bcdefghij012345"));
  // The length is passed explicitly because a plain literal would end at the NUL. This way the id
  // has the required 20 characters and is refused for the NUL alone.
  EXPECT_FALSE(IsValidAccessKeyId(std::string("AKID\0bcdefghij012345", 20)));
  EXPECT_FALSE(
      IsValidAccessKeyId("AKID\xc3\xa4"
                         "cdefghij01234"));

  EXPECT_TRUE(IsValidAccessKeySecret(kSecret));
  EXPECT_TRUE(IsValidAccessKeySecret(std::string(40, '/')));
  // Exactly 40 characters are needed, so 39 and 41 both fail. The two secrets after them have the
  // right length and fail only on their last character: = is Base64 padding and - belongs to the
  // URL variant of its alphabet, and neither is accepted.
  EXPECT_FALSE(IsValidAccessKeySecret(std::string(39, 'a')));
  EXPECT_FALSE(IsValidAccessKeySecret(std::string(41, 'a')));
  EXPECT_FALSE(IsValidAccessKeySecret(std::string(39, 'a') + "="));
  EXPECT_FALSE(IsValidAccessKeySecret(std::string(39, 'a') + "-"));

  // Only the leading @ makes a handle; the name after it may be empty.
  EXPECT_TRUE(IsAccessContext("@"));
  EXPECT_TRUE(IsAccessContext("@project"));
  EXPECT_FALSE(IsAccessContext(""));
  EXPECT_FALSE(IsAccessContext("project@"));
}

struct EnvironmentCase {
  const char* name;
  std::optional<std::string> value;
  char level;  // 0: nothing logged
  std::string message;
  bool registered;
};

TEST(AccessKeyEnvironmentTest, ReadsTheVariableOnce) {
  const std::string secret_with_equals = std::string(39, 'a') + "=";
  const uid_t uid = geteuid();
  // A wrong number of pieces is a warning, a wrong id or secret is an error, and neither line
  // repeats the value. Only the last case registers a key, and it binds it to the effective uid of
  // the process.
  const std::vector<EnvironmentCase> cases = {
      {"unset", std::nullopt, 0, "", false},
      {"three pieces", std::string(kKeyId) + ":" + kSecret + ":extra", 'W',
       "Ignoring malformed access key in NORVANE_ACCESS_KEY, expecting id:secret, ignoring", false},
      {"no colon", std::string(kKeyId) + kSecret, 'W',
       "Ignoring malformed access key in NORVANE_ACCESS_KEY, expecting id:secret, ignoring", false},
      {"19-character id", std::string("AKIDabcdefghij01234:") + kSecret, 'E',
       "Wrong access key id format in NORVANE_ACCESS_KEY, ignoring", false},
      {"id with dash", std::string("AKID-bcdefghij012345:") + kSecret, 'E',
       "Wrong access key id format in NORVANE_ACCESS_KEY, ignoring", false},
      {"secret with equals", std::string(kKeyId) + ":" + secret_with_equals, 'E',
       "Wrong access key secret format in NORVANE_ACCESS_KEY, ignoring", false},
      {"valid", std::string(kKeyId) + ":" + kSecret, 'I',
       "Enabling access key authentication with key from NORVANE_ACCESS_KEY for local user " +
           GetUserName() + " (uid " + std::to_string(uid) + ")",
       true},
  };
  for (const EnvironmentCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScopedAccessKeyEnvironment environment(test_case.value);
    // Created before the repository because the constructor does the logging. Exactly one line is
    // expected below, so a line from another thread would break the count.
    LogLines logs(/*this_thread_only=*/true);
    AccessKeyRepository repository;
    const std::vector<LogLine> lines = logs.Get();
    if (test_case.level == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, test_case.level);
      EXPECT_EQ(lines[0].message, test_case.message);
      EXPECT_EQ(lines[0].message.find(kSecret), std::string::npos);
    }
    if (test_case.registered) {
      EXPECT_EQ(repository.GetAccessKeyIdForUser(uid), kKeyId);
      EXPECT_EQ(HexString(repository.GetSecretDigest(kKeyId)), kSecretDigestHex);
      const auto users = repository.GetUserAccessKeys();
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users.begin()->first, uid);
      EXPECT_EQ(users.begin()->second.key_id, kKeyId);
      EXPECT_EQ(HexString(users.begin()->second.secret_digest), kSecretDigestHex);
    } else {
      ExpectEmpty(repository);
      EXPECT_EQ(repository.GetAccessKeyIdForUser(uid), "");
    }
  }
}

TEST(AccessKeyEnvironmentTest, InstanceIsOneObject) {
  EXPECT_EQ(&AccessKeyRepository::Instance(), &AccessKeyRepository::Instance());
}

TEST(AccessKeyRepositoryTest, UserLookupFallsBackToTheClientKey) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1000), "");
  repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1000), kKeyId);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1001), "");

  repository.RegisterAccessKey(kOtherKeyId, kOtherSecret);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1001), "");  // known for signing, not bound
  repository.SetClientAccessKeyId(kOtherKeyId);
  // The client key answers for users without a binding of their own, while uid 1000 keeps the key
  // bound to it.
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1001), kOtherKeyId);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(1000), kKeyId);
  EXPECT_EQ(repository.GetClientAccessKeyId(), kOtherKeyId);
}

TEST(AccessKeyRepositoryTest, ReRegisteringAnIdKeepsEarlierBindingsDigest) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  repository.RegisterAccessKeyForContext("project", kKeyId, kSecret);
  repository.RegisterAccessKeyForUser(7, kKeyId, kOtherSecret);

  // The lookup by id follows the latest registration, but a binding keeps the digest it was made
  // with. After both calls the context still has the digest of kSecret, while user 7 and the id
  // itself have that of kOtherSecret.
  EXPECT_EQ(HexString(repository.GetSecretDigest(kKeyId)), kOtherSecretDigestHex);
  const AccessKey context_key = repository.GetAccessKeyForContext("@project");
  EXPECT_EQ(context_key.key_id, kKeyId);
  EXPECT_EQ(HexString(context_key.secret_digest), kSecretDigestHex);
  EXPECT_EQ(HexString(repository.GetUserAccessKeys().at(7).secret_digest), kOtherSecretDigestHex);

  // A second binding of the same context overwrites the first.
  repository.RegisterAccessKeyForContext("project", kOtherKeyId, kOtherSecret);
  EXPECT_EQ(repository.GetAccessKeyForContext("@project").key_id, kOtherKeyId);
  EXPECT_EQ(repository.GetContextAccessKeys().size(), 1u);
  // A context without a binding gives an empty key and no failure, so callers have to test for
  // empty().
  EXPECT_TRUE(repository.GetAccessKeyForContext("@other").empty());
}

TEST(AccessKeyRepositoryTest, LookupsBeforeAnyRegistrationAreEmpty) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  // No handle check while nothing is registered: there is nothing to find.
  EXPECT_TRUE(repository.GetAccessKeyForContext("no-handle").empty());
  EXPECT_EQ(repository.GetAccessKeyIdForUser(0), "");
  EXPECT_EQ(repository.GetSecretDigest(kKeyId), "");
}

TEST(AccessKeyRepositoryDeathTest, ProgrammingErrorsAreFatal) {
  // In this style the checked statement runs in a freshly started copy of the test program and not
  // just in a fork, which matters when other threads exist. The copy repeats the test up to that
  // statement, so the registration before the last check happens there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  // Registration takes the bare name and lookup takes the handle with its @. Mixing them up is
  // fatal in both directions, as this check and the last one show.
  EXPECT_DEATH(repository.RegisterAccessKeyForContext("@project", kKeyId, kSecret),
               "Assertion has failed !IsAccessContext\\(context_name\\)");
  EXPECT_DEATH(repository.RegisterAccessKey("short", kSecret),
               "Assertion has failed IsValidAccessKeyId\\(key_id\\)");
  EXPECT_DEATH(repository.RegisterAccessKeyForUser(1, kKeyId, "short"),
               "Assertion has failed IsValidAccessKeySecret\\(secret\\)");
  // One key has to be known first: while nothing is registered, the lookup returns an empty key
  // before it checks the handle.
  repository.RegisterAccessKey(kKeyId, kSecret);
  EXPECT_DEATH(repository.GetAccessKeyForContext("project"),
               "Assertion has failed IsAccessContext\\(handle\\)");
}

struct RefusalCase {
  const char* name;
  std::string json;
  int32_t caller_uid;  // -1: no operation context
  int expected_errno;
  char level;  // 0: nothing logged
  std::string message;
};

TEST(AccessKeyJsonTest, RefusalsLeaveTheRepositoryUnchanged) {
  const std::string id = kKeyId;
  const std::string secret = kSecret;
  // The opening of an object without its closing brace; the cases append more members and close it
  // themselves.
  const std::string id_part = R"({"access_key_id": ")" + id + "\"";
  const std::string missing_id = "Access key set failed: access_key_id should not be empty";
  // Valid JSON that is no object counts as an object without members, so an array, a string and a
  // number give the same error as {}. Member types are checked even where the value is not needed:
  // access_context must be a string also with scope user, which otherwise ignores it. Faults in
  // the text give EINVAL; a caller without the privilege, or no caller at all, gives EPERM.
  const std::vector<RefusalCase> cases = {
      {"empty object", "{}", 0, EINVAL, 'E', missing_id},
      {"array", R"(["access_key_id"])", 0, EINVAL, 'E', missing_id},
      {"string", R"("access_key_id")", 0, EINVAL, 'E', missing_id},
      {"number", "42", 0, EINVAL, 'E', missing_id},
      {"invalid id", Json("AKID-bcdefghij012345", secret, "user"), 0, EINVAL, 0, ""},
      {"missing secret", id_part + R"(, "access_key_scope": "user"})", 0, EINVAL, 'E',
       "Access key set failed: access_key_secret should not be empty (key_id: " + id + ")"},
      {"invalid secret", Json(id, std::string(39, 'a') + "=", "user"), 0, EINVAL, 'E',
       "Invalid access key secret for id " + id},
      {"missing scope", id_part + R"(, "access_key_secret": ")" + secret + "\"}", 0, EINVAL, 'E',
       "Access key set failed: access_key_scope should not be empty (key_id: " + id + ")"},
      {"context without name", Json(id, secret, "context"), 0, EINVAL, 'E',
       "Access key set failed: access_context should not be empty (key_id: " + id + ")"},
      {"capitalised scope", Json(id, secret, "User"), 0, EINVAL, 'E',
       "Access key registration with unknown scope User. Supported scopes: user, client, "
       "context."},
      {"empty scope", Json(id, secret, ""), 0, EINVAL, 'E',
       "Access key registration with unknown scope . Supported scopes: user, client, context."},
      {"id of wrong type", R"({"access_key_id": 12345})", 0, EINVAL, 'E',
       "Access key set failed: access_key_id should be a string, but is number"},
      {"secret of wrong type", id_part + R"(, "access_key_secret": ["x"]})", 0, EINVAL, 'E',
       "Access key set failed: access_key_secret should be a string, but is array"},
      {"scope of wrong type",
       id_part + R"(, "access_key_secret": ")" + secret + R"(", "access_key_scope": true})", 0,
       EINVAL, 'E', "Access key set failed: access_key_scope should be a string, but is boolean"},
      {"context of wrong type",
       id_part + R"(, "access_key_secret": ")" + secret +
           R"(", "access_key_scope": "user", "access_context": {}})",
       0, EINVAL, 'E', "Access key set failed: access_context should be a string, but is object"},
      {"context handle as name", Json(id, secret, "context", "@project"), 0, EINVAL, 'E',
       "Access key set failed: access_context should not begin with '@' (key_id: " + id + ")"},
      {"client scope, unprivileged", Json(id, secret, "client"), 54321, EPERM, 'E',
       "Access key set failed: scope client may only be set by a privileged user, not by uid "
       "54321 (key_id: " +
           id + ")"},
      {"context scope, unprivileged", Json(id, secret, "context", "project"), 54321, EPERM, 'E',
       "Access key set failed: scope context may only be set by a privileged user, not by uid "
       "54321 (key_id: " +
           id + ")"},
      {"no calling user", Json(id, secret, "user"), -1, EPERM, 'E',
       "Access key set failed: no calling user (key_id: " + id + ")"},
  };
  // The effective uid of the process counts as privileged besides uid 0, so the unprivileged cases
  // would be accepted if the tests ran as 54321.
  ASSERT_NE(geteuid(), 54321u);
  ScopedAccessKeyEnvironment environment(std::nullopt);
  for (const RefusalCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    AccessKeyRepository repository;
    // Stays empty for -1, so that no operation context is current. It ends with the iteration,
    // which clears the caller before the next case.
    std::optional<ScopedCaller> caller;
    if (test_case.caller_uid >= 0) caller.emplace(test_case.caller_uid);
    LogLines logs;
    try {
      repository.RegisterAccessKeyFromJson(kAttribute, test_case.json);
      // Reached only if nothing was thrown; without it an accepted registration would silently
      // skip the errno check.
      ADD_FAILURE() << "not refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), test_case.expected_errno);
      // The exception carries the errno alone; the reason goes to the log, except for an invalid
      // id, which is refused without a line.
      EXPECT_STREQ(e.what(), "");
    }
    const std::vector<LogLine> lines = logs.Get();
    if (test_case.level == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, test_case.level);
      EXPECT_EQ(lines[0].message, test_case.message);
    }
    for (const LogLine& line : lines) EXPECT_EQ(line.message.find(kSecret), std::string::npos);
    // A refusal must not leave half a registration behind, such as a digest known by its id after
    // the binding was denied.
    ExpectEmpty(repository);
    EXPECT_EQ(repository.GetAccessKeyIdForUser(54321), "");
  }
}

// A text that is no JSON is logged by the attribute's name and the parser's error; neither the
// text nor the secret in it reaches the log, also where the parser would quote what it read.
TEST(AccessKeyJsonTest, UnparsableTextIsLoggedWithoutItsValue) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  ScopedCaller caller(0);
  const std::vector<std::string> texts = {
      "{broken",
      "",
      std::string(R"({"access_key_id": ")") + kKeyId + R"(", "access_key_secret": ")" + kSecret,
      std::string(R"({"access_key_secret": )") + kSecret + "}",
      std::string(R"({"access_key_secret": ")") + kSecret + "\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    AccessKeyRepository repository;
    LogLines logs;
    try {
      repository.RegisterAccessKeyFromJson(kAttribute, text);
      ADD_FAILURE() << "not refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
    }
    const std::vector<LogLine> lines = logs.Get();
    ASSERT_EQ(lines.size(), 1u);
    // Text that cannot be parsed is logged as information, whereas the refusals of parsed text are
    // logged as errors.
    EXPECT_EQ(lines[0].level, 'I');
    EXPECT_TRUE(StartsWith(lines[0].message, "Could not parse norvane.access_key : "))
        << lines[0].message;
    EXPECT_NE(lines[0].message.find("parse error"), std::string::npos) << lines[0].message;
    EXPECT_EQ(lines[0].message.find(kSecret), std::string::npos) << lines[0].message;
    // This run of letters occurs in both the key id and the secret, so the check also catches a
    // parser message that quotes only a part of what it had read.
    EXPECT_EQ(lines[0].message.find("abcdefghij"), std::string::npos) << lines[0].message;
    // Searching for an empty string finds it at position 0 of any message, so the check would fail
    // for the empty text whatever was logged.
    if (!text.empty()) {
      EXPECT_EQ(lines[0].message.find(text), std::string::npos) << lines[0].message;
    }
    ExpectEmpty(repository);
  }
}

TEST(AccessKeyJsonTest, UserScopeBindsTheCallersOwnUid) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  // The same uid is refused for the client and context scopes, so success here shows that binding
  // a key to oneself needs no privilege.
  ScopedCaller caller(54321);
  LogLines logs;
  // A uid member is no part of a registration: the key goes to the caller whatever it says.
  repository.RegisterAccessKeyFromJson(
      kAttribute, R"({"uid": 0, "access_key_id": ")" + std::string(kKeyId) +
                      R"(", "access_key_secret": ")" + kSecret +
                      R"(", "access_key_scope": "user", "access_context": "ignored"})");
  const std::vector<LogLine> lines = logs.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'I');
  EXPECT_EQ(lines[0].message, "Registered access key for user with uid 54321");

  const auto users = repository.GetUserAccessKeys();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.begin()->first, 54321u);
  EXPECT_EQ(users.begin()->second.key_id, kKeyId);
  EXPECT_EQ(HexString(users.begin()->second.secret_digest), kSecretDigestHex);
  EXPECT_EQ(repository.GetAccessKeyIdForUser(0), "");
  EXPECT_TRUE(repository.GetContextAccessKeys().empty());
  EXPECT_EQ(repository.GetClientAccessKeyId(), "");
}

struct PrivilegedCase {
  const char* name;
  std::string json;
  std::string message;
  std::string handle;  // the context handle bound, or empty for the client scope
};

TEST(AccessKeyJsonTest, PrivilegedCallersSetClientAndContextKeys) {
  const std::vector<PrivilegedCase> cases = {
      {"client", Json(kKeyId, kSecret, "client"),
       std::string("Registered client access key ") + kKeyId, ""},
      {"context", Json(kKeyId, kSecret, "context", "project"),
       "Registered access key for access context project", "@project"},
  };
  ScopedAccessKeyEnvironment environment(std::nullopt);
  // Uid 0 and the process's own effective uid both count as privileged. The cast gives the two
  // elements the same type, which the deduction of the initializer list needs. Run as root, the
  // loop simply visits uid 0 twice.
  for (int32_t uid : {0, static_cast<int32_t>(geteuid())}) {
    for (const PrivilegedCase& test_case : cases) {
      SCOPED_TRACE(std::string(test_case.name) + " uid " + std::to_string(uid));
      AccessKeyRepository repository;
      ScopedCaller caller(uid);
      LogLines logs;
      repository.RegisterAccessKeyFromJson(kAttribute, test_case.json);
      const std::vector<LogLine> lines = logs.Get();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 'I');
      EXPECT_EQ(lines[0].message, test_case.message);
      EXPECT_EQ(HexString(repository.GetSecretDigest(kKeyId)), kSecretDigestHex);
      EXPECT_TRUE(repository.GetUserAccessKeys().empty());
      if (test_case.handle.empty()) {
        EXPECT_EQ(repository.GetClientAccessKeyId(), kKeyId);
        // Uid 777 has no key of its own and therefore gets the client key.
        EXPECT_EQ(repository.GetAccessKeyIdForUser(777), kKeyId);
        EXPECT_TRUE(repository.GetContextAccessKeys().empty());
      } else {
        EXPECT_EQ(repository.GetClientAccessKeyId(), "");
        EXPECT_EQ(repository.GetAccessKeyForContext(test_case.handle).key_id, kKeyId);
        EXPECT_EQ(repository.GetContextAccessKeys().size(), 1u);
      }
    }
  }
}

TEST(AccessKeyJsonTest, EmptyContextNameBindsTheBareHandle) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  ScopedCaller caller(0);
  // Written out because Json drops an empty context. A missing access_context is refused, but one
  // that is present and empty is accepted as a name, and the handle is then just the @.
  repository.RegisterAccessKeyFromJson(
      kAttribute, R"({"access_key_id": ")" + std::string(kKeyId) + R"(", "access_key_secret": ")" +
                      kSecret + R"(", "access_key_scope": "context", "access_context": ""})");
  EXPECT_EQ(repository.GetAccessKeyForContext("@").key_id, kKeyId);
}

TEST(AccessKeySigningTest, PicksTheKeyNamedByTheCredentials) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  repository.RegisterAccessKeyForContext("project", kKeyId, kSecret);
  repository.RegisterAccessKey(kOtherKeyId, kOtherSecret);

  LogLines logs;
  // Empty credentials ask for no key, so the empty answer is not a miss and nothing is logged.
  EXPECT_TRUE(repository.GetSigningKey("").empty());

  // A leading @ selects the lookup by context; other credentials are taken as a key id. The second
  // key is not bound to anything and is still found, since knowing its id is enough for signing.
  const AccessKey context_key = repository.GetSigningKey("@project");
  EXPECT_EQ(context_key.key_id, kKeyId);
  EXPECT_EQ(HexString(context_key.secret_digest), kSecretDigestHex);

  const AccessKey id_key = repository.GetSigningKey(kOtherKeyId);
  EXPECT_EQ(id_key.key_id, kOtherKeyId);
  EXPECT_EQ(HexString(id_key.secret_digest), kOtherSecretDigestHex);
  EXPECT_TRUE(logs.Get().empty());
}

// Misses of each kind are counted apart; the 1st, 101st, 201st, ... of a kind is logged.
TEST(AccessKeySigningTest, MissesAreLoggedOnceEveryHundred) {
  ScopedAccessKeyEnvironment environment(std::nullopt);
  AccessKeyRepository repository;
  LogLines logs;
  // There are 201 context misses, of which the 1st, 101st and 201st are logged, and 101 id misses,
  // of which two are logged. A single counter for both kinds would see 302 misses and log four
  // lines instead of five.
  for (int i = 0; i < 201; ++i) {
    EXPECT_TRUE(repository.GetSigningKey("@missing").empty());
    if (i < 101) {
      EXPECT_TRUE(repository.GetSigningKey(kKeyId).empty());
    }
  }
  std::vector<std::string> context_warnings;
  std::vector<std::string> id_warnings;
  for (const LogLine& line : logs.Get()) {
    EXPECT_EQ(line.level, 'W');
    (StartsWith(line.message, "Access key for context") ? context_warnings : id_warnings)
        .push_back(line.message);
  }
  // The warning names the context without the @ of its handle.
  EXPECT_EQ(context_warnings,
            std::vector<std::string>(3,
                                     "Access key for context missing not yet registered with "
                                     "client"));
  EXPECT_EQ(id_warnings, std::vector<std::string>(2, std::string("Access key id ") + kKeyId +
                                                         " not yet registered with client"));
}

}  // namespace
}  // namespace norvane
