#include "client/threads/operation_context.h"

#include <utility>

#include "pbrpc/RPC.pb.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

thread_local OperationContext* operation_context_ = nullptr;

}  // namespace

// The access key id travels with the copy: a clone runs deferred work on the caller's behalf,
// whose requests must go under the caller's own key, not under whatever key stands in for a
// caller without one (the user's or the client's, which may grant more). The umask does not: a
// clone's work creates no file.
OperationContext::OperationContext(const OperationContext& other)
    : interrupt_callback_(other.interrupt_callback_),
      uid_(other.uid_),
      gid_(other.gid_),
      resolved_user_name_(other.resolved_user_name_),
      pid_(other.pid_),
      pid_is_local_(other.pid_is_local_),
      process_name_(nullptr),
      umask_(0),
      volume_name_(other.volume_name_),
      client_name_(other.client_name_),
      has_user_and_group_names_(other.has_user_and_group_names_),
      user_name_(other.user_name_),
      group_name_(other.group_name_),
      access_key_id_(other.access_key_id_),
      cancelled_(false) {}

OperationContext::~OperationContext() = default;

void OperationContext::SetCaller(int32_t uid, int32_t gid, int32_t pid, const char* process_name,
                                 int32_t umask) {
  uid_ = uid;
  gid_ = gid;
  pid_ = pid;
  process_name_ = process_name;
  umask_ = umask;
}

void OperationContext::SetClientName(const char* client_name) {
  client_name_ = client_name;
}

void OperationContext::SetVolumeName(const std::string& volume_name) {
  volume_name_ = volume_name;
}

void OperationContext::SetUserAndGroupNames(const std::string& user, const std::string& group) {
  has_user_and_group_names_ = true;
  user_name_ = user;
  group_name_ = group;
  resolved_user_name_ = user;
}

void OperationContext::SetAccessKeyId(const std::string& access_key_id) {
  access_key_id_ = access_key_id;
}

void OperationContext::SetInterruptCallback(std::function<bool()> callback) {
  interrupt_callback_ = std::move(callback);
}

bool OperationContext::Cancel() {
  return cancelled_.exchange(true);
}

bool OperationContext::IsInterrupted() const {
  if (cancelled_.load()) {
    return true;
  }
  return interrupt_callback_ ? interrupt_callback_() : false;
}

void OperationContext::Set(OperationContext* ctx) {
  CHECK(operation_context_ == nullptr);
  operation_context_ = ctx;
}

OperationContext* OperationContext::Get() {
  return operation_context_;
}

void OperationContext::Clear() {
  operation_context_ = nullptr;
}

bool OperationContext::IsCurrentInterrupted() {
  OperationContext* ctx = operation_context_;
  return ctx != nullptr && ctx->IsInterrupted();
}

TestOperationContext::~TestOperationContext() = default;

pbrpc::UserCredentials TestOperationContext::GenerateUserCredentials() {
  pbrpc::UserCredentials credentials;
  credentials.set_username(GetResolvedUserName());
  credentials.add_groups(GetGroupName());
  return credentials;
}

std::string TestOperationContext::ResolveUserName() {
  return GetResolvedUserName();
}

void TestOperationContext::GetSupplementaryGroups(std::vector<unsigned int>* groups) {}

OperationContext* TestOperationContext::Clone() {
  return new TestOperationContext(*this);
}

}  // namespace norvane
