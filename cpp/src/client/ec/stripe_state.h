// StripeState: what the client knows about one stripe of an erasure-coded segment: its state
// value and its last known EC state as the stripe's storage service reported it. The coded segment
// and the lease holder fill one record per stripe from the services' answers and hand them to
// the segment's EcStateHolder (client/ec/ec_state_holder.h), which keeps them. A plain value; not
// synchronised.

#ifndef NORVANE_EC_STRIPE_STATE_H_
#define NORVANE_EC_STRIPE_STATE_H_

#include <cstdint>

#include "client/cache/stripe_errors.h"
#include "data/STORAGESERVICE.pb.h"

namespace norvane {

// What the client knows about one stripe: its state value and its last known EC state.
struct StripeState {
  enum Value : int32_t {
    UNKNOWN = 0,   // the stripe's service did not answer, or failed otherwise
    UNUSED = 1,    // holds no data yet (healthy at commit id 0 without object commit ids)
    HEALTHY = 2,   // agrees with the segment; may be read and written
    OUTDATED = 3,  // misses commits or writes; counts again after a catch-up or restore
    LOST = 4,      // the stripe's file is missing or unreadable; only a rebuild helps
  };

  // The state value that a failed request's verdict gives a stripe whose state the request was
  // to tell: LOST for kLost and kFileDeleted, OUTDATED for kOutdated, UNKNOWN for any other.
  static Value AfterError(StripeErrorMeaning meaning);

  // The reset used where a stripe's EC state contradicts itself: OUTDATED, commit id 0
  // (present), not dirty; everything else kept.
  void MarkOutdatedAtZero();
  // UNUSED or HEALTHY.
  bool IsHealthy() const { return state == UNUSED || state == HEALTHY; }
  // Neither UNKNOWN nor LOST.
  bool IsAvailable() const { return state != UNKNOWN && state != LOST; }
  // UNKNOWN, OUTDATED or LOST.
  bool IsUnhealthy() const { return state == UNKNOWN || state == OUTDATED || state == LOST; }

  Value state = UNKNOWN;
  osd::EcState ec_state;
};

}  // namespace norvane

#endif  // NORVANE_EC_STRIPE_STATE_H_
