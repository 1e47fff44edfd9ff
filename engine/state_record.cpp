#include "engine/state_record.h"

#include "win/registry.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

}  // namespace

bool SaveStateList(const char* value, const std::vector<std::string>& items) {
  win::ScopedKey key;
  if (items.empty()) {
    if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
                 win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) != kOk) {
      return true;  // no key, no list
    }
    const win::LSTATUS status = win::RegDeleteValue(key.Get(), value);
    return status == kOk || status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND);
  }
  if (key.Create(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
                 win::KEY_SET_VALUE | win::KEY_WOW64_64KEY) != kOk) {
    return false;
  }
  return win::RegWriteMultiString(key.Get(), value, items) == kOk;
}

std::vector<std::string> LoadStateList(const char* value) {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, kQuivelStateKey,
               win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY) != kOk) {
    return {};
  }
  return win::RegReadMultiString(key.Get(), value).value_or(std::vector<std::string>{});
}
