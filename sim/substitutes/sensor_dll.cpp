// Substitute of the maker's shock-protection library "Sensor.dll". The status call answers
// with the machine's sensor status; the other entries only record that they were called.
#include <string>

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/substitutes/sensor.h"
#include "win/types.h"

namespace sim {

namespace {

constexpr const char* kLibraryFile = "Sensor.dll";

// The entries call this before they look at their arguments, so a call that then fails on a null
// pointer is recorded as well.
void Record(const char* function, std::vector<std::string> arguments = {}) {
  Machine::Current().modules().RecordCall(kLibraryFile, function, std::move(arguments));
}

win::BOOL ShockproofGetShockStatus(win::DWORD* status) {
  Sensor& sensor = Machine::Current().Area<Sensor>();
  Record("ShockproofGetShockStatus");
  // On failure the caller's variable is left untouched. With the sensor's initial values, answers
  // on and status 7, the caller receives TRUE and 7.
  if (status == nullptr || !sensor.Answers()) return win::FALSE;
  *status = sensor.Status();
  return win::TRUE;
}

win::BOOL ShockproofControl(win::DWORD command) {
  Record("ShockproofControl", {std::to_string(command)});
  return win::TRUE;
}

win::BOOL ShockproofGetAccelerometerData(void* data) {
  Record("ShockproofGetAccelerometerData");
  // The result depends only on the pointer. The buffer is not written, so the caller finds its
  // earlier content there.
  return data != nullptr ? win::TRUE : win::FALSE;
}

win::BOOL ShockproofSetAutoDisable(win::DWORD on) {
  Record("ShockproofSetAutoDisable", {std::to_string(on)});
  return win::TRUE;
}

// Reports 0 whatever ShockproofSetAutoDisable was given, since that call records its value without
// storing it.
win::BOOL ShockproofGetAutoDisable(win::DWORD* on) {
  Record("ShockproofGetAutoDisable");
  if (on == nullptr) return win::FALSE;
  *on = 0;
  return win::TRUE;
}

win::BOOL ShockproofInformPMevent(win::DWORD event) {
  Record("ShockproofInformPMevent", {std::to_string(event)});
  return win::TRUE;
}

win::BOOL ShockproofTaskComplete(win::DWORD task) {
  Record("ShockproofTaskComplete", {std::to_string(task)});
  return win::TRUE;
}

win::BOOL ShockproofGetVersion(win::DWORD* version) {
  Record("ShockproofGetVersion");
  if (version == nullptr) return win::FALSE;
  *version = 0x00010000;
  return win::TRUE;
}

// The one list behind both the export names and the registered builds. An entry added here appears
// in SensorExports and also gains a build that lacks it.
std::vector<Export> AllExports() {
  return {
      {"ShockproofGetShockStatus", 1, AsProc(&ShockproofGetShockStatus)},
      {"ShockproofControl", 2, AsProc(&ShockproofControl)},
      {"ShockproofGetAccelerometerData", 3, AsProc(&ShockproofGetAccelerometerData)},
      {"ShockproofSetAutoDisable", 4, AsProc(&ShockproofSetAutoDisable)},
      {"ShockproofGetAutoDisable", 5, AsProc(&ShockproofGetAutoDisable)},
      {"ShockproofInformPMevent", 6, AsProc(&ShockproofInformPMevent)},
      {"ShockproofTaskComplete", 7, AsProc(&ShockproofTaskComplete)},
      {"ShockproofGetVersion", 8, AsProc(&ShockproofGetVersion)},
  };
}

}  // namespace

const std::vector<std::string>& SensorExports() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // reference.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Export& entry : AllExports()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

// The installed file and the profile's variant key refer to builds by this name, so changing the
// format breaks existing profiles.
std::string SensorLibraryWithout(std::string_view exportName) {
  return std::string(kSensorLibrary) + "-without-" + std::string(exportName);
}

void RegisterSensorSubstitutes(Modules& modules) {
  Substitute full;
  full.name = std::string(kSensorLibrary);
  full.exports = AllExports();
  modules.Register(full);
  // Eight exports give eight reduced builds of seven entries each, nine builds with the full one.
  for (const Export& missing : AllExports()) {
    Substitute variant;
    variant.name = SensorLibraryWithout(missing.name);
    for (const Export& entry : AllExports()) {
      // The remaining entries keep their numbers: without ShockproofGetAccelerometerData, number
      // 3, the build has 1, 2 and 4 to 8.
      if (entry.name != missing.name) variant.exports.push_back(entry);
    }
    modules.Register(variant);
  }
}

}  // namespace sim
