// The export table of SetupAide.dll, in ordinal order, with the names exactly as exported: the
// standard-call functions by their decorated names.
#include "setupaide/setupaide.h"

namespace setupaide {

namespace {

template <class F>
void (*Proc(F* function))() {
  return reinterpret_cast<void (*)()>(function);
}

const ExportEntry kExports[] = {
    {"ConfirmImageState", 1, Proc(&ConfirmImageState)},
    {"_GetBiosBuildID@8", 2, Proc(&GetBiosBuildID)},
    {"GetSystemBrandID", 3, Proc(&GetSystemBrandID)},
    {"_HasOnlySsdInInternalDrive@0", 4, Proc(&HasOnlySsdInInternalDrive)},
    {"_IsConnectedStandbySystem@0", 5, Proc(&IsConnectedStandbySystem)},
    {"_IsEnergyColorBlack@0", 6, Proc(&IsEnergyColorBlack)},
    {"_IsQuivelSupportSystem@0", 7, Proc(&IsQuivelSupportSystem)},
    {"_IsSmartChargeSupportSystem@0", 8, Proc(&IsSmartChargeSupportSystem)},
    {"_IsWakeOnGrabCapable@0", 9, Proc(&IsWakeOnGrabCapable)},
    {"_RegSetAccessPermission@8", 10, Proc(&RegSetAccessPermission)},
    {"_RegSetAccessPermissionTo64Key@8", 11, Proc(&RegSetAccessPermissionTo64Key)},
    {"RemoveOlpwrSys", 12, Proc(&RemoveOlpwrSys)},
    {"StartOlpwrSys", 13, Proc(&StartOlpwrSys)},
};

}  // namespace

const ExportEntry* Exports(std::size_t& count) {
  count = sizeof kExports / sizeof kExports[0];
  return kExports;
}

}  // namespace setupaide
