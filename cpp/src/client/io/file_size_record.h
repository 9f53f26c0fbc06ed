// File-size records and their ranking. A file's size travels through the client as an
// UpdateFileSizeRequest.FileSizeRecord: from the storage services' size answers (OSDWriteResponse)
// through stripes and segments to the open file, and from there to the metadata service. A record
// stamped with a higher truncate epoch supersedes every record of a lower epoch, whatever the two
// sizes are; within one epoch the larger logical size wins.
//
// Thread safety: plain functions over the caller's messages.

#ifndef NORVANE_IO_FILE_SIZE_RECORD_H_
#define NORVANE_IO_FILE_SIZE_RECORD_H_

namespace norvane::pbrpc {
class OSDWriteResponse;
class Stat;
class UpdateFileSizeRequest_FileSizeRecord;
class openResponse;
}  // namespace norvane::pbrpc

namespace norvane {

// 1 when `a` is to replace `b`, -1 when `b` ranks above `a`, 0 when neither does. Either may be
// null: a record ranks above no record, and two nulls are equal. Absent fields count as 0.
// Records are ranked by truncate epoch, then by logical size; records equal in both are told
// apart by their allocated sizes only as far as `a` carries new ones: 0 when `a` has none, else 1
// when the two lists differ in length or in any device class, allocated or physical size.
int CompareFileSizeRecords(const pbrpc::UpdateFileSizeRequest_FileSizeRecord* a,
                           const pbrpc::UpdateFileSizeRequest_FileSizeRecord* b);

// The allocation part of CompareFileSizeRecords alone: false when `a` carries no allocated sizes,
// else true when the two lists differ in length or in any device class, allocated or physical
// size.
bool AllocatedSizeRecordsDiffer(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& a,
                                const pbrpc::UpdateFileSizeRequest_FileSizeRecord& b);

// CompareFileSizeRecords for storage size answers: by truncate epoch, then size; equal in both,
// 1 when `a` carries allocated bytes that differ from `b`'s, else 0.
int CompareOsdWriteResponses(const pbrpc::OSDWriteResponse* a, const pbrpc::OSDWriteResponse* b);

// The record of a storage service's size answer: logical size and truncate epoch where present,
// and one allocated-size element (device class and allocated bytes, no physical size) when the
// answer carries allocated bytes. A stripe's record counts from the start of its segment.
pbrpc::UpdateFileSizeRequest_FileSizeRecord FileSizeRecordFromOsdWriteResponse(
    const pbrpc::OSDWriteResponse& response);

// The reverse: size and truncate epoch where present, and as allocated bytes the sum over the
// record's allocated-size elements when that sum is above 0. The device class stays absent.
pbrpc::OSDWriteResponse FileSizeRecordToOsdWriteResponse(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record);

// The size and truncate epoch of a metadata Stat, both present (0 for an absent part); no
// allocated sizes.
pbrpc::UpdateFileSizeRequest_FileSizeRecord FileSizeRecordFromStat(const pbrpc::Stat& stat);

// As FileSizeRecordFromStat with the open response's Stat, plus its allocated-size list.
pbrpc::UpdateFileSizeRequest_FileSizeRecord FileSizeRecordFromOpenState(
    const pbrpc::openResponse& open_response);

}  // namespace norvane

#endif  // NORVANE_IO_FILE_SIZE_RECORD_H_
