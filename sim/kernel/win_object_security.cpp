// GetSecurityInfo of the win/ layer: the descriptor of the object behind a handle.
#include <mutex>

#include "sim/files/filesystem_impl.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/error.h"
#include "win/security.h"

namespace win {

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                      SecurityDescriptor& out) {
  if (auto fault = sim::Fault("GetSecurityInfo")) return *fault;
  if (objectType != SE_KERNEL_OBJECT && objectType != SE_FILE_OBJECT) {
    return ERROR_INVALID_PARAMETER;
  }
  sim::Machine& machine = sim::Machine::Current();
  std::shared_ptr<sim::KObject> object;
  DWORD granted = 0;
  {
    auto lock = machine.Lock();
    object = machine.LookupLocked(sim::CurrentProcess(), handle, granted);
  }
  if (!object) return ERROR_INVALID_HANDLE;
  const bool isFile = object->kind() == sim::KObject::Kind::File;
  if ((granted & READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;

  SecurityDescriptor stored;
  if (isFile) {
    const auto& file = static_cast<const sim::FileObject&>(*object);
    std::lock_guard lock(file.fs->mu);
    stored = file.node->security;
    stored.SetProtected(file.node->protectedDacl);
  } else {
    auto lock = machine.Lock();
    stored = object->security;
  }
  SecurityDescriptor sd;
  if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0) sd.owner = stored.owner;
  if ((securityInfo & DACL_SECURITY_INFORMATION) != 0) {
    sd.daclPresent = stored.daclPresent;
    sd.dacl = stored.dacl;
    sd.SetProtected(stored.Protected());
  }
  out = std::move(sd);
  return ERROR_SUCCESS;
}

}  // namespace win
