// The per-call controller of a service call. The caller creates one controller per RPC,
// configures it (priority, user credentials) and passes it to an operation of a service client
// class, which records the response message here right before it hands the call to the channel.
// The channel reads the priority and the credentials into the request header.
//
// Thread safety: the owner configures the controller on one thread before the call is sent;
// afterwards the channel only reads these settings. The controller is not copied and must live
// until its call has completed.

#ifndef NORVANE_RPC_RPC_CONTROL_H_
#define NORVANE_RPC_RPC_CONTROL_H_

#include <cstdint>
#include <memory>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

namespace pbrpc {
class UserCredentials;
}  // namespace pbrpc

class RpcControl {
 public:
  RpcControl();
  ~RpcControl();
  RpcControl(const RpcControl&) = delete;
  RpcControl& operator=(const RpcControl&) = delete;

  // The request header's priority: 0 unless set; higher is more urgent.
  void SetPriority(int32_t priority);
  int32_t GetPriority() const { return priority_; }
  // Whether SetPriority was called.
  bool HasPriority() const { return priority_set_; }

  // Keeps a copy, replacing an earlier one; it is sent as the request's delegation credentials.
  void SetUserCredentials(const pbrpc::UserCredentials& credentials);
  // The credentials to send, or null when none were set.
  const pbrpc::UserCredentials* GetUserCredentials() const { return user_credentials_.get(); }

  // Remembers the message into which the answer is parsed; not owned. REQUIRES: `response` lives
  // until the call has completed.
  void SetResponseMessage(google::protobuf::Message* response) { response_message_ = response; }
  google::protobuf::Message* GetResponseMessage() const { return response_message_; }

 private:
  int32_t priority_ = 0;
  bool priority_set_ = false;
  google::protobuf::Message* response_message_ = nullptr;
  std::unique_ptr<pbrpc::UserCredentials> user_credentials_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RPC_CONTROL_H_
