/*
 * Builds stream ids and applies registry answers to a table keyed by volume UUID, either as
 * changes or as a complete replacement.
 */
#include "client/volume/subscriptions/volume_mapping_table.h"

#include <cstdint>
#include <random>

#include "client/base/clock.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

std::string MakeVolumeListStreamId(std::string_view tenant, std::string_view client_uuid) {
  std::mt19937 generator(static_cast<uint32_t>(GetClock()->GetSystemCoarseTimeS()));
  std::uniform_int_distribution<int> distribution(0, 8192);
  std::string id = "volumeList#";
  id.append(tenant).append("#").append(client_uuid).append("#");
  id += std::to_string(distribution(generator));
  return id;
}

void ApplyVolumeMappingUpdate(const dir::StreamVolumeMappingsResponse& update,
                              VolumeMappingTable* table) {
  // A full update drops volumes it does not name; otherwise unnamed entries stay.
  if (update.full_update()) table->clear();
  for (const dir::VolumeNameMapping& mapping : update.volume_name_mapping()) {
    if (mapping.deleted()) {
      // Erasing an unknown UUID does nothing, so repeated deletions are harmless.
      table->erase(mapping.uuid());
    } else {
      (*table)[mapping.uuid()] = mapping;
    }
  }
}

void ReplaceVolumeMappings(const dir::GetVolumeListResponse& list, VolumeMappingTable* table) {
  table->clear();
  for (const dir::VolumeNameMapping& mapping : list.volume()) {
    // For a repeated UUID the first entry stays, whereas in a stream update the last one wins.
    table->emplace(mapping.uuid(), mapping);
  }
}

}  // namespace norvane
