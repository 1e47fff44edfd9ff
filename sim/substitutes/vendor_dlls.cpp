// Substitutes of the vendor libraries "PRPCUI.DLL", "ATM.DLL" and "nvapi.dll": each function
// answers from the machine's values of its library and records its call.
#include <string>

#include "base/format.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/substitutes/vendor_libraries.h"
#include "win/vendor.h"

namespace sim {

namespace {

using win::DWORD;

// ---- PRPCUI.DLL

DWORD PrpcQuerySmiVersion(DWORD* version) {
  RecordVendorCall("prpc", "PRPC_QuerySMIVersion");
  const DWORD result = VendorValueOf("prpc", "queryResult");
  // A null pointer gives 1 whatever queryResult is set to.
  if (version == nullptr) return 1;
  // The version is written only for a result of 0. With queryResult set to 5 the caller gets 5 and
  // its variable stays as it was.
  if (result == 0) *version = VendorValueOf("prpc", "smiVersion");
  return result;
}

DWORD PrpcUpdateSettings() {
  RecordVendorCall("prpc", "PRPC_UpdateSettings");
  return VendorValueOf("prpc", "updateResult");
}

std::vector<Export> PrpcExports() {
  return {
      {"PRPC_QuerySMIVersion", 1, AsProc(&PrpcQuerySmiVersion)},
      {"PRPC_UpdateSettings", 2, AsProc(&PrpcUpdateSettings)},
  };
}

// ---- ATM.DLL

DWORD QV_WINAPI AtmStart() {
  RecordVendorCall("atm", "ATM_Start");
  // Starting does not change the "enabled" value; only the two calls below do.
  return VendorValueOf("atm", "startResult");
}

DWORD QV_WINAPI AtmEnableFeature() {
  RecordVendorCall("atm", "ATM_EnableFeature");
  const DWORD result = VendorValueOf("atm", "enableResult");
  // The switch follows the configured result: with enableResult at 0 "enabled" becomes 1, with any
  // other value it keeps its old state and the caller sees the failure code.
  if (result == 0) SetVendorValue("atm", "enabled", 1);
  return result;
}

DWORD QV_WINAPI AtmDisableFeature() {
  RecordVendorCall("atm", "ATM_DisableFeature");
  const DWORD result = VendorValueOf("atm", "disableResult");
  // As with enabling, a non-zero disableResult leaves the feature's stored state alone.
  if (result == 0) SetVendorValue("atm", "enabled", 0);
  return result;
}

std::vector<Export> AtmExports() {
  return {
      {"ATM_Start", 1, AsProc(&AtmStart)},
      {"ATM_EnableFeature", 2, AsProc(&AtmEnableFeature)},
      {"ATM_DisableFeature", 3, AsProc(&AtmDisableFeature)},
  };
}

// ---- nvapi.dll

win::NvapiStatus NvInitialize() {
  RecordVendorCall("nvapi", "NvAPI_Initialize");
  // The "gpu" value decides the answer here and in the two state calls below, so setting it to 0
  // makes the library behave as on a machine without an NVIDIA GPU.
  return VendorValueOf("nvapi", "gpu") != 0 ? win::kNvapiOk : win::kNvapiNoNvidiaGpu;
}

win::NvapiStatus NvUnload() {
  RecordVendorCall("nvapi", "NvAPI_Unload");
  return win::kNvapiOk;
}

win::NvapiStatus NvOptimusState(DWORD* first, DWORD* second) {
  RecordVendorCall("nvapi", "NvAPI_0x1EFC3957");
  // Pointers are checked before the GPU, so a null pointer on a machine without one gives
  // kNvapiError. Both outputs are written only on success.
  if (first == nullptr || second == nullptr) return win::kNvapiError;
  if (VendorValueOf("nvapi", "gpu") == 0) return win::kNvapiNoNvidiaGpu;
  *first = 1;
  *second = VendorValueOf("nvapi", "optimusActive") != 0 ? 1 : 0;
  return win::kNvapiOk;
}

win::NvapiStatus NvAirplaneMode(DWORD* record) {
  if (record == nullptr) {
    RecordVendorCall("nvapi", "NvAPI_0xF4C863AC");
    return win::kNvapiError;
  }
  RecordVendorCall("nvapi", "NvAPI_0xF4C863AC",
                   {base::Hex(record[0], 8), std::to_string(record[1])});
  if (record[0] != win::kNvapiAirplaneRecordVersion) return win::kNvapiError;
  if (VendorValueOf("nvapi", "gpu") == 0) return win::kNvapiNoNvidiaGpu;
  SetVendorValue("nvapi", "airplaneOn", record[1] != 0 ? 1 : 0);
  return win::kNvapiOk;
}

void* NvQueryInterface(DWORD interfaceId) {
  RecordVendorCall("nvapi", "nvapi_QueryInterface", {base::Hex(interfaceId, 8)});
  switch (interfaceId) {
    case win::kNvapiInitializeId:
      return reinterpret_cast<void*>(&NvInitialize);
    case win::kNvapiUnloadId:
      return reinterpret_cast<void*>(&NvUnload);
    case win::kNvapiOptimusStateId:
      return reinterpret_cast<void*>(&NvOptimusState);
    case win::kNvapiAirplaneModeId:
      return reinterpret_cast<void*>(&NvAirplaneMode);
    default:
      return nullptr;
  }
}

std::vector<Export> NvapiExports() {
  // Only the query entry is exported; the other functions cannot be found by name.
  return {{win::kNvapiQueryInterface, 1, AsProc(&NvQueryInterface)}};
}

}  // namespace

// Describes each library by its key, names, folder, values with their defaults, and the function
// that builds its exports. The keys and value names must match the strings the functions above
// pass to VendorValueOf and SetVendorValue, such as "prpc" with "smiVersion". The table is built
// once, so the reference stays valid.
const std::vector<VendorLibraryKind>& VendorLibraryKinds() {
  static const std::vector<VendorLibraryKind> kinds = {
      {"prpc",
       "PRPCUI",
       win::kPrpcLibrary,
       LibraryFolder::System,
       {{"smiVersion", 0x901, "PRPC_QuerySMIVersion's version"},
        {"queryResult", 0, "PRPC_QuerySMIVersion's result (0: answered)"},
        {"updateResult", 0, "PRPC_UpdateSettings's result (non-zero: not applied)"}},
       &PrpcExports},
      {"atm",
       "ATM",
       win::kAtmLibrary,
       LibraryFolder::Install,
       {{"startResult", 0, "ATM_Start's result (0: the feature runs)"},
        {"enableResult", 0, "ATM_EnableFeature's result"},
        {"disableResult", 0, "ATM_DisableFeature's result"},
        {"enabled", 0, "the feature is switched on"}},
       &AtmExports},
      {"nvapi",
       "nvapi",
       win::kNvapiLibrary,
       LibraryFolder::System,
       {{"gpu", 1, "an NVIDIA GPU is there"},
        {"optimusActive", 0, "the Optimus discrete GPU is in use"},
        {"airplaneOn", 0, "airplane state last told to the graphics driver"}},
       &NvapiExports},
  };
  return kinds;
}

}  // namespace sim
