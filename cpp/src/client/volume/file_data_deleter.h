// FileDataDeleter: removes all data of a deleted file from the storage services. The file layer
// builds it: from the pieces below it assembles a temporary file object (a credentials holder
// that takes capability and layout from the open answer, no file-size updater, no lock manager,
// no direct I/O, no file-size validation, data access allowed) and lets every segment delete the
// objects of every stripe through the volume's delete limiter.
//
// Thread safety: called on the thread that deletes the file; the pieces outlive the call.

#ifndef NORVANE_VOLUME_FILE_DATA_DELETER_H_
#define NORVANE_VOLUME_FILE_DATA_DELETER_H_

#include <functional>

#include "client/io/renewal_token.h"

namespace norvane {

class DeleteFileLimiter;
class OsdClientFactory;
class VolumeHandle;

namespace pbrpc {
class FileAccessCapability;
class MRCService;
class openResponse;
}  // namespace pbrpc

struct FileDataDeletionArguments {
  VolumeHandle* volume = nullptr;
  // Carries the file's storage descriptor only.
  const pbrpc::openResponse* open_response = nullptr;
  pbrpc::MRCService* mrc_service = nullptr;
  // A factory made for this deletion from the volume's RPC channel factory.
  OsdClientFactory* osd_client_factory = nullptr;
  DeleteFileLimiter* delete_limiter = nullptr;
  // The temporary holder's renewal `renewal`: renews the capability through the volume (the
  // holder itself ends the renewal; its answer, reaching an open record of the file, ends nothing
  // there).
  std::function<void(const pbrpc::FileAccessCapability& capability, RenewalToken renewal)>
      renew_credentials;
};

// Throws what building the file object or deleting the objects throws.
using FileDataDeleter = std::function<void(const FileDataDeletionArguments& arguments)>;

}  // namespace norvane

#endif  // NORVANE_VOLUME_FILE_DATA_DELETER_H_
