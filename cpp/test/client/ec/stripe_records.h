// Stripe records as the coded segment hands them to the EC state holder, for the holder's tests.

#ifndef NORVANE_TEST_EC_STRIPE_RECORDS_H_
#define NORVANE_TEST_EC_STRIPE_RECORDS_H_

#include <cstdint>
#include <vector>

#include "client/ec/stripe_state.h"

namespace norvane::testing {

// A record with an EC state at `commit_id` holding `object_commit_ids`.
inline StripeState Stripe(StripeState::Value value, int64_t commit_id,
                          const std::vector<int64_t>& object_commit_ids = {}, bool dirty = false,
                          bool ungracefully_closed = false) {
  StripeState record;
  record.state = value;
  record.ec_state.set_commit_id(commit_id);
  for (int64_t id : object_commit_ids) record.ec_state.add_object_commit_ids(id);
  record.ec_state.set_dirty(dirty);
  if (ungracefully_closed) record.ec_state.set_ungracefully_closed(true);
  return record;
}

// A record without an EC state, as a failed request leaves it.
inline StripeState WithoutEcState(StripeState::Value value) {
  StripeState record;
  record.state = value;
  return record;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_EC_STRIPE_RECORDS_H_
