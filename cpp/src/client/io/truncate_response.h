// Checks of a storage service's answer to a truncate: to `truncate`, and to a write that carries
// a piggy-backed truncate. The answer's envelope holds the stripe's size record after the call
// (`file_size_update`); the truncate took effect when that record is at least as new as the
// truncate that was sent.
//
// Thread safety: plain functions over the caller's message.

#ifndef NORVANE_IO_TRUNCATE_RESPONSE_H_
#define NORVANE_IO_TRUNCATE_RESPONSE_H_

#include <cstdint>

namespace osd {
class StorageServiceResponse;
}  // namespace osd

namespace norvane {

// Whether `response` confirms a truncate to `new_file_size` under `truncate_epoch`: it carries a
// `file_size_update` whose truncate epoch is greater than `truncate_epoch` (a later truncate
// already reached the storage service), or equal to it with a size of at least `new_file_size`
// (writes after this truncate already extended the stripe). Absent fields of the record count
// as 0; an answer without the record is never valid.
bool IsValidTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                             int64_t new_file_size);

// The stricter check of a truncate that repairs an erasure-coded stripe: the answer's record
// carries exactly `new_file_size` and `truncate_epoch`, neither a later epoch nor a larger size.
bool IsExactTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                             int64_t new_file_size);

}  // namespace norvane

#endif  // NORVANE_IO_TRUNCATE_RESPONSE_H_
