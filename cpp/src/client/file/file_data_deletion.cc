#include "client/file/file_data_deletion.h"

#include <cstdint>
#include <exception>
#include <memory>

#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/io/credentials_holder.h"
#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane {

namespace {

constexpr FileSizeValidationMode kNoFileSizeValidation = 0;

void DeleteFileDataOfDeletedFile(const FileDataDeletionArguments& arguments) {
  CHECK(arguments.open_response != nullptr) << "arguments.open_response";
  CredentialsHolder* holder_pointer = nullptr;
  // Every renewal the holder starts must end: the holder waits for it in its updates and its
  // destructor. The volume renews the file's capability for its open files; this object only
  // deletes, with the capability it was given.
  CredentialsHolder holder(
      [&arguments, &holder_pointer](const pbrpc::FileAccessCapability& capability,
                                    RenewalToken renewal) {
        try {
          if (arguments.renew_credentials) arguments.renew_credentials(capability, renewal);
        } catch (const std::exception& e) {
          LOG(WARNING) << "Renewing the capability of a deleted file failed: " << e.what();
        }
        holder_pointer->FinishRenewal(renewal);
      });
  holder_pointer = &holder;
  holder.UpdateCredentials(arguments.open_response->file_storage_descriptor());
  // The deleted file has no size left to report.
  FileSizeUpdater file_size_updater(arguments.mrc_service,
                                    [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  file_size_updater.SetCredentialsHolder(&holder);
  PlainFile file(arguments.mrc_service, arguments.osd_client_factory, &holder, &file_size_updater,
                 nullptr, arguments.delete_limiter, false, kNoFileSizeValidation, false, {});
  file.Reconfigure(*arguments.open_response);
  file.DeleteFileData();
  file.Close();
}

}  // namespace

FileDataDeleter MakeFileDataDeleter() {
  return DeleteFileDataOfDeletedFile;
}

}  // namespace norvane
