// RenewalToken: the name of one renewal of an open file's capability that its credentials holder
// started (client/io/credentials_holder.h). The holder hands it to whoever sends the renewal, and
// the renewal's end names it again, so that the end reaches the holder that started it and no
// other (not the record of the same file opened anew while the renewal was in flight).

#ifndef NORVANE_IO_RENEWAL_TOKEN_H_
#define NORVANE_IO_RENEWAL_TOKEN_H_

#include <cstdint>

namespace norvane {

// Unique in the process. kNoRenewal names none: a periodic renewal, which no holder counts.
using RenewalToken = uint64_t;
inline constexpr RenewalToken kNoRenewal = 0;

}  // namespace norvane

#endif  // NORVANE_IO_RENEWAL_TOKEN_H_
