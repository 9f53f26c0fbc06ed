#include "bridge/nfs_operation_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

// A request record whose address is `address` (IPv4 or IPv6 text), a Unix socket address for
// "unix", or none for "".
class Request {
 public:
  explicit Request(const std::string& address, std::vector<uint32_t> groups = {})
      : groups_(std::move(groups)) {
    memset(&storage_, 0, sizeof(storage_));
    memset(&record_, 0, sizeof(record_));
    record_.uid = 1000;
    record_.gid = 100;
    record_.group_count = groups_.size();
    record_.groups = groups_.empty() ? nullptr : groups_.data();
    if (address.empty()) return;
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&storage_);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&storage_);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
    } else {
      storage_.ss_family = AF_UNIX;
    }
    record_.client_address = &storage_;
  }
  const fsal_request_context* get() const { return &record_; }

 private:
  std::vector<uint32_t> groups_;
  struct sockaddr_storage storage_;
  fsal_request_context record_;
};

TEST(NfsOperationContextTest, CallerIsNamedByItsAddressWithAPidThatIsNoLocalProcess) {
  struct Case {
    std::string address;
    std::string text;
  };
  // One thread, one address after another: each is named by its own text, also right after
  // another of the same family or after one with the same last four bytes.
  for (const Case& c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"2001:db8::1", "2001:db8::1"},
                        Case{"unix", "-"}, Case{"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
                        Case{"::ffff:192.0.2.7", "::ffff:192.0.2.7"}, Case{"192.0.2.7", "192.0.2.7"},
                        Case{"192.0.2.7", "192.0.2.7"}, Case{"192.0.2.8", "192.0.2.8"},
                        Case{"2001:db8::2", "2001:db8::2"}}) {
    SCOPED_TRACE(c.address);
    const Request request(c.address);
    NfsOperationContext context(request.get(), "", nullptr);
    EXPECT_STREQ(context.client_address_text(), c.text.c_str());
    EXPECT_EQ(context.GetClientName(), c.text);
    EXPECT_EQ(context.GetUid(), 1000);
    EXPECT_EQ(context.GetGid(), 100);
    EXPECT_GE(context.GetPid(), 0);
    EXPECT_EQ(context.GetPid(), norvane::PidOfClientAddress(c.text));
    EXPECT_EQ(context.GetLocalPid(), 2147483647);
    EXPECT_EQ(context.GetUmask(), 0);
    // With a client address no tenant is looked up.
    NfsOperationContext with_volume(request.get(), "0f0e0d0c-0b0a-0908-0706-050403020100",
                                    nullptr);
    EXPECT_EQ(with_volume.GetVolumeName(), "");
  }
  // The same address gives the same pid.
  const Request first("192.0.2.7");
  const Request second("192.0.2.7");
  EXPECT_EQ(NfsOperationContext(first.get(), "", nullptr).GetPid(),
            NfsOperationContext(second.get(), "", nullptr).GetPid());
}

TEST(NfsOperationContextTest, SupplementaryGroupsComeFromTheRequestAndSurviveAClone) {
  const Request request("", {4, 5, 6});
  NfsOperationContext context(request.get(), "", nullptr);
  EXPECT_STREQ(context.client_address_text(), "");
  EXPECT_EQ(context.GetClientName(), "");
  std::vector<unsigned int> groups = {1};
  context.GetSupplementaryGroups(&groups);
  EXPECT_THAT(groups, ::testing::ElementsAre(1, 4, 5, 6));

  std::unique_ptr<norvane::OperationContext> clone(context.Clone());
  auto* copy = dynamic_cast<NfsOperationContext*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->request_context(), request.get());
  EXPECT_EQ(copy->GetUid(), 1000);
  std::vector<unsigned int> copied;
  copy->GetSupplementaryGroups(&copied);
  EXPECT_THAT(copied, ::testing::ElementsAre(4, 5, 6));

  const Request address_copy("192.0.2.9");
  NfsOperationContext named(address_copy.get(), "", nullptr);
  std::unique_ptr<norvane::OperationContext> named_clone(named.Clone());
  EXPECT_STREQ(static_cast<NfsOperationContext*>(named_clone.get())->client_address_text(),
               "192.0.2.9");
}

TEST(NfsOperationContextDeathTest, ATenantLookupWithoutAnAdapterIsAnInvariantViolation) {
  const Request request("");
  EXPECT_DEATH(NfsOperationContext(request.get(), "0f0e0d0c-0b0a-0908-0706-050403020100", nullptr),
               "adapter != nullptr");
}

}  // namespace
