/*
 * Passes the client's facts and status server straight on to the BreakPad it owns, and adds two
 * things of its own. It turns a failure to make the minidump page into a null result, and it
 * builds the process's handler with a fixed choice of options.
 */
#include "process/crash/client/client_crash_handler.h"

#include <exception>
#include <utility>

#include "client/log/logging.h"
#include "process/crash/breakpad.h"
#include "process/crash/breakpad_status_page.h"

namespace norvane {

BreakPadClientCrashHandler::BreakPadClientCrashHandler(std::unique_ptr<BreakPad> crash_handler)
    : crash_handler_(std::move(crash_handler)) {
  CHECK(crash_handler_ != nullptr);
}

BreakPadClientCrashHandler::~BreakPadClientCrashHandler() = default;

void BreakPadClientCrashHandler::SetStatusServer(StatusServer* status_server) {
  crash_handler_->SetStatusServer(status_server);
}

void BreakPadClientCrashHandler::SetHostname(const std::string& hostname) {
  crash_handler_->SetHostname(hostname);
}

void BreakPadClientCrashHandler::SetClientUuid(const std::string& client_uuid) {
  crash_handler_->SetClientUuid(client_uuid);
}

void BreakPadClientCrashHandler::SetMountPoint(const std::string& mount_point) {
  crash_handler_->SetMountPoint(mount_point);
}

void BreakPadClientCrashHandler::SetClusterUuid(const std::string& cluster_uuid) {
  crash_handler_->SetClusterUuid(cluster_uuid);
}

void BreakPadClientCrashHandler::SetMinidumpUploadEnabled(bool enabled) {
  crash_handler_->SetMinidumpUploadEnabled(enabled);
}

StatusServerPage* BreakPadClientCrashHandler::GetMinidumpPage(const std::string& client_uuid) {
  try {
    // The page keeps the raw pointer of the handler given on the first successful call. A throw
    // leaves the static page unmade, so a later call tries again.
    return BreakPadStatusPage::GetInstance(client_uuid, crash_handler_.get());
  } catch (const std::exception& e) {
    LOG(ERROR) << "No minidump page: " << e.what();
    return nullptr;
  }
}

std::unique_ptr<ClientCrashHandler> MakeClientCrashHandler(const std::string& minidump_path) {
  // The flags are upload_enabled, then install_handler.
  return std::make_unique<BreakPadClientCrashHandler>(
      std::make_unique<BreakPad>(minidump_path, false, true));
}

}  // namespace norvane
