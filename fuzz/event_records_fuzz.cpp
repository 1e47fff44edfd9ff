// The records the engine reads from the control handler: power-setting changes and device
// events, handed over exactly as long as they say they are. No record is read past its end and
// none brings the action down, whatever the setting, length or device type.
//
// Input: one byte picks the handler and event type, the rest is the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/quivel_action.h"
#include "fuzz/fuzz_check.h"
#include "sim/kernel/machine.h"
#include "sim/profiles/profile.h"
#include "sim/registry/registry.h"
#include "win/display.h"
#include "win/power.h"

namespace {

struct Service {
  sim::Machine machine;
  std::unique_ptr<sim::ProcessScope> scope;
  std::unique_ptr<CQuivelActionTypeRW> action;

  Service() {
    std::string error;
    quivel_fuzz::Check(sim::LoadProfile(machine, sim::ResolveProfile("default"), error), error);
    machine.registry().SetDword("HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings", "IsEnabled", 1);
    sim::ProcessSpec startInfo;
    startInfo.imagePath = "C:\\Program Files\\Varnel\\Quivel\\QuivelSrv.exe";
    startInfo.sessionId = 0;
    startInfo.account = sim::Account::LocalService;
    scope = std::make_unique<sim::ProcessScope>(machine, startInfo);
    action = std::make_unique<CQuivelActionTypeRW>();
  }
};

Service& TheService() {
  static Service service;
  return service;
}

constexpr win::DWORD kPowerEvents[] = {win::PBT_POWERSETTINGCHANGE, win::PBT_APMSUSPEND,
                                       win::PBT_APMRESUMESUSPEND, win::PBT_APMPOWERSTATUSCHANGE};
constexpr win::DWORD kDeviceEvents[] = {win::DBT_DEVICEARRIVAL, win::DBT_DEVICEREMOVECOMPLETE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Service& service = TheService();
  const std::uint8_t pick = data[0];
  std::vector<std::uint8_t> record(data + 1, data + size);
  if ((pick & 0x80) == 0) {
    // A power-setting record is its setting, the length of its data and that much data.
    if (record.size() < win::kPowerBroadcastSettingHeaderSize) return 0;
    win::DWORD length = 0;
    std::memcpy(&length, record.data() + sizeof(win::GUID), sizeof(length));
    if (length > record.size() - win::kPowerBroadcastSettingHeaderSize) return 0;
    record.resize(win::kPowerBroadcastSettingHeaderSize + length);
    // Steer the setting towards the three the engine registers for.
    static constexpr const win::GUID* kSettings[] = {&win::GUID_LIDSWITCH_STATE_CHANGE,
                                                     &win::GUID_LIDCLOSE_ACTION,
                                                     &win::GUID_BATTERY_PERCENTAGE_REMAINING};
    if ((pick & 0x40) != 0) std::memcpy(record.data(), kSettings[pick % 3], sizeof(win::GUID));
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[record.size()]);
    std::memcpy(exact.get(), record.data(), record.size());
    service.action->OnPowerEvent(kPowerEvents[pick % 4], exact.get());
  } else {
    // A device record starts with its size.
    if (record.size() < sizeof(win::DWORD)) return 0;
    win::DWORD stated = 0;
    std::memcpy(&stated, record.data(), sizeof(stated));
    if (stated < sizeof(win::DWORD) || stated > record.size()) return 0;
    record.resize(stated);
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[record.size()]);
    std::memcpy(exact.get(), record.data(), record.size());
    service.action->OnDeviceEvent(kDeviceEvents[pick % 2], exact.get());
  }
  service.machine.Settle();
  return 0;
}
