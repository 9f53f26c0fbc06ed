// OperationContext: who the current file-system operation runs for (user and group ids, process
// id, umask, client and process names, user and group names, access key id), which volume it
// works on, and whether it has been interrupted.
//
// An entry point builds a context on its stack, fills it with the setters, makes it the calling
// thread's current context (Set), runs the operation and clears it (Clear) on every path out.
// The layers below read it through Get() instead of receiving it as a parameter. Task groups make
// their creator's context current on the threads that run their tasks. Work that completes after
// the operation's frame is gone holds a Clone().
//
// The class is abstract: how credentials are produced depends on the front end
// (PosixOperationContext, NfsOperationContext, and TestOperationContext below).
//
// Thread-safety: the fields are written before the context is made current and only read
// afterwards, on any number of threads. Cancel() and IsInterrupted() may be called from any thread
// at any time; the interrupt callback must be safe to call from any thread. The current context
// is a thread-local pointer.

#ifndef NORVANE_THREADS_OPERATION_CONTEXT_H_
#define NORVANE_THREADS_OPERATION_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvane {

namespace pbrpc {
class UserCredentials;
}  // namespace pbrpc

class OperationContext {
 public:
  // Identifies no process; the default pid and the local pid of a caller whose pid is not local.
  static constexpr int32_t kNoPid = 2147483647;

  OperationContext() = default;
  // Copies the caller's identity, names, access key id and interrupt callback. The copy starts
  // without a process name (the original only references that text), with umask 0 and not
  // cancelled.
  OperationContext(const OperationContext& other);
  OperationContext& operator=(const OperationContext&) = delete;
  // Does not touch the current context: whoever made this context current clears it first.
  virtual ~OperationContext();

  // The credentials sent with the caller's requests.
  virtual pbrpc::UserCredentials GenerateUserCredentials() = 0;
  // The caller's user name.
  virtual std::string ResolveUserName() = 0;
  // Appends the caller's supplementary group ids.
  virtual void GetSupplementaryGroups(std::vector<unsigned int>* groups) = 0;
  // A new heap copy of the same concrete type, owned by the caller.
  virtual OperationContext* Clone() = 0;

  // `process_name` is referenced, not copied: it must outlive the context. A negative `umask`
  // means none.
  void SetCaller(int32_t uid, int32_t gid, int32_t pid, const char* process_name, int32_t umask);
  void SetClientName(const char* client_name);
  void SetVolumeName(const std::string& volume_name);
  // Also makes `user` the resolved user name.
  void SetUserAndGroupNames(const std::string& user, const std::string& group);
  void SetAccessKeyId(const std::string& access_key_id);
  void SetInterruptCallback(std::function<bool()> callback);
  // Marks the operation cancelled for good; returns whether it was cancelled before.
  bool Cancel();

  int32_t GetUid() const { return uid_; }
  int32_t GetGid() const { return gid_; }
  int32_t GetPid() const { return pid_; }
  // The pid when it names a process on this machine, else kNoPid.
  int32_t GetLocalPid() const { return pid_is_local_ ? pid_ : kNoPid; }
  int32_t GetUmask() const { return umask_; }
  // May be null.
  const char* GetProcessName() const { return process_name_; }
  std::string GetClientName() const { return client_name_; }
  std::string GetVolumeName() const { return volume_name_; }
  std::string GetUserName() const { return user_name_; }
  std::string GetGroupName() const { return group_name_; }
  std::string GetResolvedUserName() const { return resolved_user_name_; }
  std::string GetAccessKeyId() const { return access_key_id_; }
  bool HasUserAndGroupNames() const { return has_user_and_group_names_; }
  // Cancelled, or else the interrupt callback's answer (false without one).
  bool IsInterrupted() const;

  // Makes `ctx` the calling thread's current context.
  // REQUIRES: the thread has no current context (fatal otherwise).
  static void Set(OperationContext* ctx);
  // The calling thread's current context, or null.
  static OperationContext* Get();
  // The calling thread has no current context afterwards.
  static void Clear();
  // IsInterrupted() of the current context; false without one.
  static bool IsCurrentInterrupted();

 protected:
  // For front ends whose pid is only an identifier of the caller.
  void set_pid_is_local(bool pid_is_local) { pid_is_local_ = pid_is_local; }
  void set_resolved_user_name(const std::string& name) { resolved_user_name_ = name; }

 private:
  std::function<bool()> interrupt_callback_;
  int32_t uid_ = -1;
  int32_t gid_ = -1;
  std::string resolved_user_name_;
  int32_t pid_ = kNoPid;
  bool pid_is_local_ = true;
  const char* process_name_ = nullptr;
  int32_t umask_ = 0;
  std::string volume_name_;
  std::string client_name_;
  bool has_user_and_group_names_ = false;
  std::string user_name_;
  std::string group_name_;
  std::string access_key_id_;
  std::atomic<bool> cancelled_{false};
};

// A context for tests: credentials are the resolved user name with the group name as the only
// group, and there are no supplementary groups.
class TestOperationContext : public OperationContext {
 public:
  TestOperationContext() = default;
  TestOperationContext(const TestOperationContext& other) = default;
  ~TestOperationContext() override;

  pbrpc::UserCredentials GenerateUserCredentials() override;
  std::string ResolveUserName() override;
  void GetSupplementaryGroups(std::vector<unsigned int>* groups) override;
  OperationContext* Clone() override;

  // Makes pid_is_local false, as front ends whose pid is only an identifier do.
  void MarkPidNotLocal() { set_pid_is_local(false); }
};

}  // namespace norvane

#endif  // NORVANE_THREADS_OPERATION_CONTEXT_H_
