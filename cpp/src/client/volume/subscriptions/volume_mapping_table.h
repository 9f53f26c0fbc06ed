// A tenant's volume list as the client keeps it: the registry's volume-name mappings keyed by
// volume UUID, and how the two kinds of registry answer change it. The table is fed either by the
// stream "VolumeRegistry::streamVolumeMappings", whose stream id MakeVolumeListStreamId builds,
// or by polling "VolumeRegistry::getVolumeList".
//
// Thread safety: the functions keep no state of their own; the caller guards the table.

#ifndef NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_MAPPING_TABLE_H_
#define NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_MAPPING_TABLE_H_

#include <string>
#include <string_view>
#include <unordered_map>

namespace norvane::dir {
class GetVolumeListResponse;
class StreamVolumeMappingsResponse;
class VolumeNameMapping;
}  // namespace norvane::dir

namespace norvane {

// Volume UUID -> the volume's mapping. Users need "registry/DIRVOLUMES.pb.h" for the value type.
using VolumeMappingTable = std::unordered_map<std::string, dir::VolumeNameMapping>;

// The id of one subscription to a tenant's mapping stream: "volumeList#" tenant "#" client UUID
// "#" n, with n drawn uniformly from 0 to 8192 by an MT19937 generator seeded with the
// process clock's coarse wall-clock seconds, so that subscriptions of one client made at
// different times are told apart by the registry.
std::string MakeVolumeListStreamId(std::string_view tenant, std::string_view client_uuid);

// Applies one streamed message: a full update empties the table first; then, in order, a mapping
// marked deleted removes the entry of its uuid (if any) and any other mapping replaces the entry
// of its uuid whole, or adds it.
void ApplyVolumeMappingUpdate(const dir::StreamVolumeMappingsResponse& update,
                              VolumeMappingTable* table);

// Replaces the whole table by a polled list. Every mapping goes in under its uuid whatever its
// deleted mark; of several mappings with one uuid the first is kept.
void ReplaceVolumeMappings(const dir::GetVolumeListResponse& list, VolumeMappingTable* table);

}  // namespace norvane

#endif  // NORVANE_VOLUME_SUBSCRIPTIONS_VOLUME_MAPPING_TABLE_H_
