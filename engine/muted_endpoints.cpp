/*
 * Keeps the list of endpoints to unmute in one multi-string registry value, always through the
 * 64-bit view. Saving an empty list deletes the value, and restoring loads the list, unmutes what
 * it names and then saves an empty list.
 */
#include "engine/muted_endpoints.h"

#include "engine/audio_volume.h"
#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

}  // namespace

bool SaveMutedEndpoints(const std::vector<std::string>& ids) {
  win::ScopedKey key;
  if (ids.empty()) {
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
                 win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) != kOk) {
      return true;  // no key, no record
    }
    const win::LSTATUS status = win::RegDeleteValue(key.Get(), kMutedEndpointsValue);
    // A value that is already absent counts as removed, so clearing twice in a row also succeeds.
    return status == kOk || status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND);
  }
  if (key.Create(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
                 win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) != kOk) {
    return false;
  }
  return win::RegWriteMultiString(key.Get(), kMutedEndpointsValue, ids) == kOk;
}

std::vector<std::string> LoadMutedEndpoints() {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
               win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY) != kOk) {
    return {};
  }
  return win::RegReadMultiString(key.Get(), kMutedEndpointsValue)
      .value_or(std::vector<std::string>{});
}

void RestoreRecordedEndpoints() {
  const std::vector<std::string> ids = LoadMutedEndpoints();
  if (ids.empty()) return;
  UnmuteEndpoints(ids);
  // Removed only after the unmuting, so a run that ends in between leaves the record for the next
  // start.
  SaveMutedEndpoints({});
}
