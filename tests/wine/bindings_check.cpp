// The service's bindings of outside libraries under Wine, each called through a test double of
// the real library's calling convention (native/doubles/vendor_libraries.cpp): a binding that
// declares another convention leaves the stack unbalanced after the call, and this program
// crashes or reads wrong answers instead of a user's service. Each entry is called a few times
// so that an unbalanced stack cannot go unnoticed.
//
//   bindings_check FOLDER   FOLDER holds DOVUZ32E.DLL (a Windows path); Sensor.dll,
//                           PRPCUI.DLL and nvapi.dll are in the system folder
#include <cstdio>
#include <string>

#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/vendor_ext_dlls.h"
#include "probes/sensor_dll.h"
#include "win/registry.h"
#include "win/vendor.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: bindings_check FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];

  // The shock sensor: bound from the system folder, asked for its status (7: protection on).
  Check(GetSensorDll().bound == 1, "Sensor.dll is bound from the system folder");
  bool enabled = true;
  for (int i = 0; i < kRounds; ++i) enabled = enabled && IsShocksafeEnabled();
  Check(enabled, "the shock protection reads as enabled, call after call");

  // Intel's processor performance library: the C-convention version query picks the two-bit
  // codes, and applying preferences calls its update.
  win::ScopedKey prpc;
  Check(prpc.Create(win::HKEY_LOCAL_MACHINE, win::kPrpcKey, win::KEY_ALL_ACCESS) == 0 &&
            win::RegWriteDword(prpc.Get(), "Flags", 0x10000000) == 0,
        "the processor performance library is enabled in its key");
  for (int i = 0; i < kRounds; ++i) {
    const CKelvoExtDllGSV gsv;
    Check(gsv.mode() == kPrpcModeTwoBits, "PRPC_QuerySMIVersion reports a version above 0x900");
    Check(gsv.SetPreferences(2, 4) == 1, "the preferences are stored and applied");
    Check(gsv.GetPreference(1) == 2 && gsv.GetPreference(0) == 4, "the preferences read back");
  }
  win::RegDeleteKeyEx(win::HKEY_LOCAL_MACHINE, win::kPrpcKey, 0, 0);

  // NVIDIA's library: C-convention functions found by interface id.
  CKelvoExtDllNvapi& nvapi = GetNvapiBinding();
  Check(nvapi.available() == 1, "nvapi.dll is found in the system folder and initialised");
  for (int i = 0; i < kRounds; ++i) {
    const auto optimus =
        reinterpret_cast<win::NvapiPairFn>(nvapi.Function(win::kNvapiOptimusStateId));
    win::DWORD first = 9, second = 9;
    Check(optimus != nullptr && optimus(&first, &second) == win::kNvapiOk && second == 1,
          "a function behind an interface id fills both values");
  }

  // The firmware interface library: standard-call entries over caller-owned records.
  const CKelvoExtDllOlpwr firmware(folder);
  for (int i = 0; i < kRounds; ++i) {
    win::DWORD record[4] = {};
    Check(firmware.CallRecord("SM_GetFANControlStatus", record) == 0 && record[0] == 2,
          "a record entry fills the caller's record");
    win::DWORD low = 0, high = 0;
    Check(firmware.CallPair("SM_GetLFMAndHFMRatioOfCpuFrequency", &low, &high) == 0 && low == 8 &&
              high == 34,
          "a two-value entry fills both");
  }

  if (failures != 0) {
    std::printf("%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
