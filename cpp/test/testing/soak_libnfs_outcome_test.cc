// The real-host soak's failure texts of libnfs calls: what libnfs says is kept, raw reply bytes
// that its pread and pwrite hand over as their message are not.

#include "testing/soak/libnfs_outcome.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace norvane::testing::soak {
namespace {

TEST(LibnfsOutcomeTest, FailuresSayWhatLibnfsToldAndLeaveOutRawReplyBytes) {
  const struct {
    int result;
    const char* what;
    const char* message;
    const char* text;
  } cases[] = {
      // A failed WRITE as libnfs's pwrite reports it: the quoted part is the reply's raw bytes.
      {-EFAULT, "WRITE", "pwrite call failed with \"\x18'\"",
       "WRITE: pwrite call failed; libnfs gives no NFS status for it (errno 14)"},
      {-EFAULT, "READ", "pread call failed with \"\"",
       "READ: pread call failed; libnfs gives no NFS status for it (errno 14)"},
      // The synchronous calls' messages carry the NFS status: kept whole.
      {-EIO, "COMMIT", "NFS3ERR_IO(-5)", "COMMIT: NFS3ERR_IO(-5) (errno 5)"},
      {-EINTR, "READ", "Command was cancelled", "READ: Command was cancelled (errno 4)"},
      // Only an EFAULT's quoted part is raw bytes; elsewhere any unprintable byte is escaped.
      {-EIO, "WRITE", "write call failed with \"\x01\"",
       "WRITE: write call failed with \"\\x01\" (errno 5)"},
      {-ENOENT, "LOOKUP", nullptr, "LOOKUP:  (errno 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = LibnfsOutcome(c.result, c.what, c.message);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, -c.result);
    EXPECT_EQ(outcome.text, c.text);
  }
  EXPECT_TRUE(LibnfsOutcome(0, "READ", "stale text").ok);
  EXPECT_TRUE(LibnfsOutcome(4096, "READ", nullptr).ok);
}

}  // namespace
}  // namespace norvane::testing::soak
