#include "client/io/lock_owner_id.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"

namespace norvane {
namespace {

TEST(LockOwnerIdTest, MadeOfClientPartProcessIdAndLocalOwner) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(MakeGlobalOwnerId("uuid-1", uint64_t{34}), "uuid-1/" + pid + ":34");
  EXPECT_EQ(MakeGlobalOwnerId("uuid-1", kImplicitLockLocalOwner), "uuid-1/" + pid + ":IMPLICIT");
  EXPECT_EQ(MakeGlobalOwnerId("seg", UINT64_MAX), "seg/" + pid + ":18446744073709551615");
}

TEST(LockOwnerIdTest, PartsOfCurrentAndOlderForms) {
  struct Case {
    const char* id;
    const char* client_part;
    const char* local_owner;
  };
  const Case cases[] = {
      {"u/12:34", "u", "34"},
      {"u:34", "u", "34"},             // older form without process id
      {"u/12:", "u", ""},              // no local owner
      {"a:b/12:7", "a:b", "7"},        // "/" decides before ":"
      {"u/1:2:3", "u", "3"},           // local owner after the last ":"
      {"plain", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetOwnerIdClientPart(c.id), c.client_part);
    EXPECT_EQ(GetOwnerIdLocalOwner(c.id), c.local_owner);
  }
}

TEST(LockOwnerIdTest, LocalOwnerParsesAsUnsignedDecimal) {
  EXPECT_EQ(ParseOwnerIdLocalOwner("u/12:34", "f"), 34u);
  EXPECT_EQ(ParseOwnerIdLocalOwner("u:34", "f"), 34u);
  EXPECT_EQ(ParseOwnerIdLocalOwner("u/1:18446744073709551615", "f"), UINT64_MAX);

  for (const char* bad : {"u/12:", "u", "u/12:IMPLICIT", "u/12:-1", "u/12:3x",
                          "u/12:18446744073709551616"}) {
    SCOPED_TRACE(bad);
    try {
      ParseOwnerIdLocalOwner(bad, "vol:7");
      ADD_FAILURE() << "no exception";
    } catch (const NorvaneException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid global owner id: ") + bad + " file: vol:7");
    }
  }
}

TEST(LockOwnerIdTest, ClientOwnsIdsThatBeginWithItsUuid) {
  EXPECT_TRUE(IsOwnerIdOfClient("c1/12:34", "c1"));
  EXPECT_TRUE(IsOwnerIdOfClient("c1:34", "c1"));
  EXPECT_FALSE(IsOwnerIdOfClient("c2/12:34", "c1"));
  EXPECT_FALSE(IsOwnerIdOfClient("x/c1:34", "c1"));
  EXPECT_FALSE(IsOwnerIdOfClient("c1/12:34", ""));
}

// Only an id of this client's UUID and of another process id that no process has is an earlier
// process's: one that runs keeps its locks, and ids that name no process give nothing away.
TEST(LockOwnerIdTest, AnEarlierProcessIsAnotherProcessIdOfThisClientThatNoProcessHas) {
  // Above the largest process id the kernel hands out (2^22): no process has it.
  const std::string gone = "4194305";
  struct Case {
    std::string id;
    const char* uuid;
    bool earlier;
  };
  const Case cases[] = {
      {"c1/" + gone + ":7", "c1", true},
      {"c1/" + gone + ":IMPLICIT", "c1", true},
      {"c1/" + std::to_string(getppid()) + ":7", "c1", false},  // runs
      {"c1/" + std::to_string(getpid()) + ":7", "c1", false},   // this process
      {"c2/" + gone + ":7", "c1", false},
      {"c1x/" + gone + ":7", "c1", false},
      {"c1/" + gone + ":7", "", false},
      {"/" + gone + ":7", "", false},
      {"c1:7", "c1", false},  // the older form names no process
      {"c1/0:7", "c1", false},
      {"c1/-" + gone + ":7", "c1", false},
      {"c1/x" + gone + ":7", "c1", false},
      {"c1/" + gone, "c1", false},
      {"c1/99999999999:7", "c1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " of " + c.uuid);
    EXPECT_EQ(IsOwnerIdOfGoneProcess(c.id, c.uuid), c.earlier);
  }
}

}  // namespace
}  // namespace norvane
