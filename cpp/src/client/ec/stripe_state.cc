/*
 * Maps a failed request's verdict to a stripe state and resets a contradictory record in place,
 * without locking.
 */
#include "client/ec/stripe_state.h"

namespace norvane {

StripeState::Value StripeState::AfterError(StripeErrorMeaning meaning) {
  switch (meaning) {
    case StripeErrorMeaning::kLost:
    case StripeErrorMeaning::kFileDeleted:
      return LOST;
    case StripeErrorMeaning::kOutdated:
      return OUTDATED;
    // UNKNOWN, like LOST, makes IsAvailable() false, whereas OUTDATED leaves it true.
    default:
      return UNKNOWN;
  }
}

void StripeState::MarkOutdatedAtZero() {
  state = OUTDATED;
  ec_state.set_commit_id(0);
  ec_state.set_dirty(false);
}

}  // namespace norvane
