// PosixClient: the metadata double's POSIX interface as a test sees it: one synchronous call of
// the generated PosixFileService client per operation, with the caller's user credentials, the
// outcome as an errno (0 on success) and the response message.

#ifndef NORVANE_TEST_TESTING_POSIX_CLIENT_H_
#define NORVANE_TEST_TESTING_POSIX_CLIENT_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::testing {

// What a call that failed without an errno reports: the negative error type.
inline int ErrnoOf(const std::exception_ptr& failure) {
  // Rethrowing recovers the concrete exception type from the pointer, which must not be null. An
  // exception of neither type below leaves this function as it is, so a test sees it thrown rather
  // than turned into a number.
  try {
    std::rethrow_exception(failure);
  } catch (const PosixErrorException& e) {
    return e.GetErrno();
  } catch (const ErrorResponseException& e) {
    // The minus keeps an error type distinguishable from an errno of the same magnitude, since
    // both come back through one int.
    return -e.GetErrorType();
  }
}

// Each operation fills a request of its own and hands it to Call, which adds the volume and the
// credentials, waits and turns an exception into the result. Nothing is locked, so As must not run
// on one thread while another makes calls through the same object.
class PosixClient {
 public:
  // The channel name is built from the member and not from the parameter, which has been moved
  // from by then. A volume_uuid of "v1" gives the channel "volume:v1".
  PosixClient(rpc::RpcChannelFactory* factory, std::string volume_uuid)
      : volume_uuid_(std::move(volume_uuid)),
        service_(factory->CreateChannel({"volume:" + volume_uuid_}).release()) {}

  // The credentials of later calls; without, calls carry none.
  void As(const std::string& user, const std::vector<std::string>& groups) {
    // Clearing first matters because add_groups appends: As("a", {"g1"}) followed by As("b",
    // {"g2"}) must leave g2 as the only group.
    credentials_.Clear();
    credentials_.set_username(user);
    for (const std::string& group : groups) credentials_.add_groups(group);
  }

  // One call of `method`; 0 on success, else the errno (or the negative error type).
  template <typename Request, typename Response>
  int Call(void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
           Request request, Response* response) {
    // The request was passed by value, so this changes only Call's copy. The operations below
    // leave the volume unset and rely on this line, and a request type without a volume_uuid field
    // does not compile here.
    request.set_volume_uuid(volume_uuid_);
    RpcControl control;
    // Presence decides, not content: once As has run, even an empty user name counts as set, and
    // the credentials go with later calls.
    if (credentials_.has_username()) control.SetUserCredentials(credentials_);
    (service_.*method)(&control, &request, response);
    try {
      // Waiting here keeps the local request and control alive until the call is over. It also
      // means that the caller's response is complete when Call returns.
      control.Wait();
      return 0;
    } catch (const NorvaneException&) {
      // The handler catches the base class, but current_exception keeps the real type, which
      // ErrnoOf needs to tell an errno from an error type.
      return ErrnoOf(std::current_exception());
    }
  }

  int Lookup(int64_t parent, const std::string& name, pbrpc::Stat* stat = nullptr) {
    pbrpc::LookupRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    pbrpc::LookupResponse response;
    const int result = Call(&pbrpc::PosixFileService::lookupEntry, request, &response);
    // The copy is made on failure too, when the response may hold nothing but defaults, so look at
    // the result before using stat.
    if (stat != nullptr) *stat = response.stat();
    return result;
  }

  // Unlike in Lookup, stat is required: it is written without a null check, whatever the result.
  int GetAttr(int64_t id, pbrpc::Stat* stat) {
    pbrpc::GetAttrRequest request;
    request.set_file_or_directory_id(id);
    pbrpc::GetAttrResponse response;
    const int result = Call(&pbrpc::PosixFileService::getAttr, request, &response);
    *stat = response.stat();
    return result;
  }

  int Mkdir(int64_t parent, const std::string& name, uint32_t mode = 0755,
            pbrpc::Stat* stat = nullptr) {
    pbrpc::MkdirRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    // The mode goes out as given; no umask is applied on this side.
    request.set_mode(mode);
    pbrpc::MkdirResponse response;
    const int result = Call(&pbrpc::PosixFileService::mkdir, request, &response);
    if (stat != nullptr) *stat = response.stat();
    return result;
  }

  // The flags are sent untranslated. Create builds them from the protocol's SYSTEM_V_FCNTL_H_
  // constants and not from the local O_ macros, whose numbers depend on the platform.
  int Open(int64_t parent, const std::string& name, uint32_t flags, uint32_t mode = 0644,
           pbrpc::openResponse* out = nullptr) {
    pbrpc::CreateOrOpenRequest request;
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(mode);
    pbrpc::openResponse response;
    const int result = Call(&pbrpc::PosixFileService::createOrOpen, request, &response);
    if (out != nullptr) *out = response;
    return result;
  }

  // Creates a regular file; its file id, or 0 when that failed.
  int64_t Create(int64_t parent, const std::string& name, uint32_t mode = 0644) {
    pbrpc::openResponse response;
    const uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    // The conditional finishes Open before it reads response. An errno such as 17 collapses to 0
    // here, so a test that cares about the reason calls Open itself.
    return Open(parent, name, flags, mode, &response) == 0 ? response.stat().file_id() : 0;
  }

  // The id of a new directory, or 0 when mkdir failed.
  int64_t MakeDirectory(int64_t parent, const std::string& name, uint32_t mode = 0755) {
    pbrpc::Stat stat;
    // Mkdir has filled stat by the time the id is read; on failure the errno is dropped, as in
    // Create.
    return Mkdir(parent, name, mode, &stat) == 0 ? stat.file_id() : 0;
  }

  int Unlink(int64_t parent, const std::string& name) {
    pbrpc::UnlinkRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    pbrpc::UnlinkResponse response;
    return Call(&pbrpc::PosixFileService::unlink, request, &response);
  }

  int Rmdir(int64_t parent, const std::string& name) {
    pbrpc::RmdirRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    pbrpc::RmdirResponse response;
    return Call(&pbrpc::PosixFileService::rmdir, request, &response);
  }

  int Rename(int64_t parent, const std::string& name, int64_t new_parent,
             const std::string& new_name, pbrpc::RenameResponse* out = nullptr) {
    pbrpc::RenameRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_new_parent_id(new_parent);
    request.set_new_name(new_name);
    pbrpc::RenameResponse response;
    const int result = Call(&pbrpc::PosixFileService::rename, request, &response);
    if (out != nullptr) *out = response;
    return result;
  }

  int Link(int64_t id, int64_t new_parent, const std::string& new_name) {
    pbrpc::LinkRequest request;
    request.set_file_or_directory_id(id);
    request.set_new_parent_id(new_parent);
    request.set_new_name(new_name);
    pbrpc::LinkResponse response;
    return Call(&pbrpc::PosixFileService::link, request, &response);
  }

  // The new entry is name, and link is the path it points to. Both are strings, so swapping them
  // still compiles.
  int Symlink(int64_t parent, const std::string& name, const std::string& link) {
    pbrpc::SymlinkRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_link(link);
    pbrpc::SymlinkResponse response;
    return Call(&pbrpc::PosixFileService::symlink, request, &response);
  }

  // The target must not be null, and it is overwritten even when the call fails.
  int Readlink(int64_t id, std::string* target) {
    pbrpc::ReadlinkRequest request;
    request.set_file_or_directory_id(id);
    pbrpc::ReadlinkResponse response;
    const int result = Call(&pbrpc::PosixFileService::readlink, request, &response);
    *target = response.link_target_path();
    return result;
  }

  // The attributes go out whole with to_set beside them; nothing here checks that the two agree.
  int SetAttr(int64_t id, uint32_t to_set, const pbrpc::PosixAttributes& attrs,
              pbrpc::Stat* stat = nullptr) {
    pbrpc::SetAttrRequest request;
    request.set_file_or_directory_id(id);
    *request.mutable_stbuf()->mutable_posix_attrs() = attrs;
    request.set_to_set(to_set);
    pbrpc::SetAttrResponse response;
    const int result = Call(&pbrpc::PosixFileService::setAttr, request, &response);
    if (stat != nullptr) *stat = response.stbuf();
    return result;
  }

  int Access(int64_t id, uint32_t flags) {
    pbrpc::AccessRequest request;
    request.set_file_or_directory_id(id);
    request.set_flags(flags);
    pbrpc::AccessResponse response;
    return Call(&pbrpc::PosixFileService::access, request, &response);
  }

  // One call is one request: there is no loop over the directory, so the caller passes the cursor
  // for each further portion. The answer goes straight into the caller's message, without a local
  // copy.
  int Readdir(int64_t directory, uint32_t limit, const std::string& cursor,
              pbrpc::ReaddirResponse* response) {
    pbrpc::ReaddirRequest request;
    request.set_directory_id(directory);
    request.set_limit_directory_entries_count(limit);
    request.set_iteration_cursor(cursor);
    return Call(&pbrpc::PosixFileService::readdir, request, response);
  }

  int SetXattr(int64_t id, const std::string& name, const std::string& value, uint32_t flags = 0) {
    pbrpc::SetXattrRequest request;
    request.set_file_or_directory_id(id);
    request.set_name(name);
    request.set_value(value);
    request.set_flags(flags);
    pbrpc::SetXattrResponse response;
    return Call(&pbrpc::PosixFileService::setXattr, request, &response);
  }

  int RemoveXattr(int64_t id, const std::string& name) {
    pbrpc::RemoveXattrRequest request;
    request.set_file_or_directory_id(id);
    request.set_name(name);
    pbrpc::RemoveXattrResponse response;
    return Call(&pbrpc::PosixFileService::removeXattr, request, &response);
  }

  // Calls made directly on this stub bypass Call, so the test must set the volume and the
  // credentials itself and wait on its own control.
  pbrpc::PosixFileService& service() { return service_; }

 private:
  // Must stay declared before service_: members are initialised in declaration order, and the
  // channel name is read from this one.
  const std::string volume_uuid_;
  pbrpc::PosixFileService service_;
  pbrpc::UserCredentials credentials_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_TESTING_POSIX_CLIENT_H_
