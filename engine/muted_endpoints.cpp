#include "engine/muted_endpoints.h"

#include "engine/audio_volume.h"

bool SaveMutedEndpoints(const std::vector<std::string>& ids) {
  return SaveStateList(kMutedEndpointsValue, ids);
}

std::vector<std::string> LoadMutedEndpoints() {
  return LoadStateList(kMutedEndpointsValue);
}

void RestoreRecordedEndpoints() {
  const std::vector<std::string> ids = LoadMutedEndpoints();
  if (ids.empty()) return;
  UnmuteEndpoints(ids);
  // Removed only after the unmuting, so a run that ends in between leaves the record for the next
  // start.
  SaveMutedEndpoints({});
}
