#include "client/ec/stripe_state.h"

namespace norvane {

void StripeState::MarkOutdatedAtZero() {
  state = OUTDATED;
  ec_state.set_commit_id(0);
  ec_state.set_dirty(false);
}

}  // namespace norvane
