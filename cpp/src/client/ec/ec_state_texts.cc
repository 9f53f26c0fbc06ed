// The texts of the EC state holder: the short form that logs, exceptions and the open-file table
// carry, the health summary for users and the debug report.

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "client/cache/settings/cache_configuration.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/log/logging.h"
#include "client/oft/open_file_info.h"

namespace norvane {

namespace {

// The letter of a state value in the short form; nothing for a value outside the five.
const char* StripeStateLetter(StripeState::Value value) {
  switch (value) {
    case StripeState::UNKNOWN:
      return "U";
    case StripeState::UNUSED:
      return "_";
    case StripeState::HEALTHY:
      return "H";
    case StripeState::OUTDATED:
      return "O";
    case StripeState::LOST:
      return "L";
  }
  return "";
}

// The name of a state value in the debug report; "UNKNOWN" for a value outside the five.
const char* StripeStateName(StripeState::Value value) {
  switch (value) {
    case StripeState::UNKNOWN:
      return "UNKNOWN";
    case StripeState::UNUSED:
      return "UNUSED";
    case StripeState::HEALTHY:
      return "HEALTHY";
    case StripeState::OUTDATED:
      return "OUTDATED";
    case StripeState::LOST:
      return "LOST";
  }
  return "UNKNOWN";
}

}  // namespace

// For two data stripes and one parity stripe at segment commit id 5, with the parity stripe
// OUTDATED, dirty and at commit id 4, the text is "[5] 5H 5H || 4Od".
std::string EcStateHolder::ShortDebugStringUnmutexed() const {
  // A holder that was never updated, or was Reset, has no records and ends here, so a caller must
  // have seen an accepted Update first.
  CHECK(stripe_states_) << "State holder uninitialized";
  std::ostringstream text;
  text << "[" << current_commit_id_ << "] ";
  const std::vector<StripeState>& states = *stripe_states_;
  for (size_t n = 0; n < states.size(); ++n) {
    if (n == static_cast<size_t>(num_data_stripes_)) text << "|| ";
    const osd::EcState& ec_state = states[n].ec_state;
    text << ec_state.commit_id() << StripeStateLetter(states[n].state);
    if (ec_state.dirty()) text << "d";
    if (ec_state.ungracefully_closed()) text << "u";
    // The blank goes between stripes and not after the last one, so the separator written for the
    // first parity stripe follows a blank and the text has no trailing one.
    if (n + 1 < states.size()) text << " ";
  }
  return text.str();
}

std::string EcStateHolder::ShortDebugString() const {
  // Code that already holds the mutex must call the Unmutexed form, since locking it twice would
  // not work.
  MutexLock lock(&mutex_);
  return ShortDebugStringUnmutexed();
}

// Counts the stripes once, then walks a chain of cases in which the first match wins. The later
// cases rely on the earlier ones having failed, so their order is part of the result.
nlohmann::json EcStateHolder::GetHealthSummaryUnmutexed() const {
  int32_t healthy = 0;
  int32_t unknown = 0;
  int32_t outdated = 0;
  for (const StripeState& record : StatesUnmutexed()) {
    if (record.IsHealthy()) ++healthy;
    if (record.state == StripeState::UNKNOWN) ++unknown;
    // LOST stripes are counted here too, so "2 outdated stripes" in the details can mean one
    // OUTDATED and one LOST stripe.
    if (record.state == StripeState::OUTDATED || record.state == StripeState::LOST) ++outdated;
  }
  const int32_t total = NumStripes();
  std::string counts = std::to_string(healthy) + " healthy stripes";
  if (unknown > 0) counts += ", " + std::to_string(unknown) + " stripes on unavailable devices";
  if (outdated > 0) counts += ", " + std::to_string(outdated) + " outdated stripes";

  HealthStatus status;
  std::string details;
  if (healthy == total) {
    status = HealthStatus::OK;
  } else if (healthy + unknown == total) {
    status = HealthStatus::OK;
    details = "File is accessible, but some devices are unavailable. " + counts;
  } else if (NeedsRestoreUnmutexed() && CanReadUnmutexed()) {
    status = HealthStatus::DEGRADED;
    details =
        "File has not been properly closed. It must be opened again to commit a consistent "
        "state. " +
        counts;
  } else if (NeedsRestoreUnmutexed()) {
    status = HealthStatus::DEGRADED;
    details = "File in unclear state. Try to open it to get it restored. " + counts;
  } else if (CanWriteUnmutexed()) {
    status = HealthStatus::DEGRADED;
    details =
        "File is accessible with partial redundancy. Make sure all defective devices are "
        "regenerated and catch-up tasks are enabled. " +
        counts;
  } else if (CanReadUnmutexed()) {
    status = HealthStatus::DEGRADED;
    details =
        "File can be read, but cannot be written due to unavailable devices. Copy it to make it "
        "accessible immediately or make sure all devices are available and in mode ONLINE or "
        "DRAIN. " +
        counts;
  } else if (healthy + unknown < num_data_stripes_) {
    status = HealthStatus::ERROR;
    details =
        "File is permanently unreadable and should be deleted. This could be because too many "
        "devices failed or the file has not been properly closed and could not be restored. " +
        counts;
  } else {
    status = HealthStatus::UNAVAILABLE;
    details = "File is currently inaccessible due to unavailable devices. " + counts;
  }
  nlohmann::json summary = nlohmann::json::object();
  summary["status"] = HealthStatusToString(status);
  summary["details"] = details;
  // Built under the same lock as the counts, so both describe the same moment.
  summary["ec_state"] = ShortDebugStringUnmutexed();
  return summary;
}

nlohmann::json EcStateHolder::GetHealthSummary() const {
  MutexLock lock(&mutex_);
  return GetHealthSummaryUnmutexed();
}

std::string EcStateHolder::DebugStringUnmutexed() const {
  CHECK(stripe_states_) << "State holder uninitialized";
  // The ordered type keeps insertion order, so the sequence of assignments below is the layout of
  // the report.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["segment_commit_id"] = current_commit_id_;
  report["segment_size"] = segment_size_;
  report["object_size"] = object_size_;
  report["block_size"] = block_size_;
  report["data_stripes"] = num_data_stripes_;
  report["parity_stripes"] = num_code_stripes_;
  nlohmann::ordered_json stripes = nlohmann::ordered_json::object();
  const std::vector<StripeState>& states = *stripe_states_;
  for (size_t n = 0; n < states.size(); ++n) {
    const osd::EcState& ec_state = states[n].ec_state;
    nlohmann::ordered_json stripe = nlohmann::ordered_json::object();
    stripe["type"] = n < static_cast<size_t>(num_data_stripes_) ? "DATA" : "PARITY";
    stripe["dirty"] = ec_state.dirty();
    stripe["ungracefully_closed"] = ec_state.ungracefully_closed();
    stripe["regenerate_truncate_zero"] = ec_state.regenerate_truncate_zero();
    stripe["stripe_commit_id"] = ec_state.commit_id();
    stripe["stripe_health"] = StripeStateName(states[n].state);
    // Keys are stripe numbers as text; insertion order keeps "10" after "9", where sorting would
    // put it after "1".
    stripes[std::to_string(n)] = std::move(stripe);
  }
  report["stripes"] = std::move(stripes);
  // Converted member by member in the summary's own (alphabetical) order.
  report["summary"] = nlohmann::ordered_json(GetHealthSummaryUnmutexed());
  return report.dump(4, ' ', false);
}

std::string EcStateHolder::DebugString() const {
  MutexLock lock(&mutex_);
  return DebugStringUnmutexed();
}

void EcStateHolder::PublishStateUnmutexed() {
  if (!open_file_info_) return;
  // The record is called with `mutex_` held, which fixes the lock order: the record must not call
  // back into a locking method of this holder. With a record present, the stripe records must
  // exist, as building the text is fatal without them.
  open_file_info_->SetEcState(segment_index_, ShortDebugStringUnmutexed());
}

}  // namespace norvane
