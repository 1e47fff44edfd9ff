// GetSecurityInfo of the win/ layer (the descriptor of the object behind a handle) and the
// access tokens of processes.
#include <cstring>
#include <mutex>

#include "sim/files/filesystem_impl.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/security_bytes.h"
#include "win/error.h"
#include "win/security.h"

namespace win {

namespace {

// The object behind a token handle: a copy of the process's token.
class TokenObject : public sim::KObject {
 public:
  // Because the token is copied, a handle to it stays usable after the process has ended and does
  // not follow later changes to the process's token.
  explicit TokenObject(sim::Token t) : KObject(Kind::Other), token(std::move(t)) {}
  sim::Token token;
};

}  // namespace

// Reports errors through the return value and leaves the thread's last error alone. out is
// assigned only on success.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                      SecurityDescriptor& out) {
  if (auto fault = sim::Fault("GetSecurityInfo")) return *fault;
  // The type is only screened; whether the descriptor comes from a file node or from the object
  // itself is decided by the object's kind.
  if (objectType != SE_KERNEL_OBJECT && objectType != SE_FILE_OBJECT) {
    return ERROR_INVALID_PARAMETER;
  }
  sim::Machine& machine = sim::Machine::Current();
  std::shared_ptr<sim::KObject> object;
  DWORD granted = 0;
  {
    auto lock = machine.Lock();
    // The shared pointer keeps the object alive once the lock is gone, even if another thread
    // closes the handle meanwhile.
    object = machine.LookupLocked(sim::CurrentProcess(), handle, granted);
  }
  if (!object) return ERROR_INVALID_HANDLE;
  const bool isFile = object->kind() == sim::KObject::Kind::File;
  // Judged by the rights the handle was given when it was opened, not by a new access check.
  if ((granted & READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;

  SecurityDescriptor stored;
  if (isFile) {
    const auto& file = static_cast<const sim::FileObject&>(*object);
    // A file's descriptor belongs to its node and is guarded by the file system's mutex. The
    // kernel lock was released above, so this function never holds both.
    std::lock_guard lock(file.fs->mu);
    stored = file.node->security;
    // The node keeps the protected flag apart from its descriptor, so it has to be merged into the
    // copy.
    stored.SetProtected(file.node->protectedDacl);
  } else {
    auto lock = machine.Lock();
    stored = object->security;
  }
  SecurityDescriptor sd;
  // Parts that were not asked for keep their default values; the caller cannot read them as the
  // object's real state.
  if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0) sd.owner = stored.owner;
  if ((securityInfo & DACL_SECURITY_INFORMATION) != 0) {
    sd.daclPresent = stored.daclPresent;
    sd.dacl = stored.dacl;
    sd.SetProtected(stored.Protected());
  }
  out = std::move(sd);
  return ERROR_SUCCESS;
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (auto fault = sim::Fault("OpenProcessToken")) {
    SetLastError(*fault);
    return FALSE;
  }
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::Machine& machine = sim::Machine::Current();
  auto lock = machine.Lock();
  sim::Process& self = sim::CurrentProcess();
  DWORD granted = 0;
  auto object = machine.LookupLocked(self, process, granted);
  if (!object || object->kind() != sim::KObject::Kind::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The process object refers to its process weakly, so a valid handle may outlive the process;
  // there is then no token left to copy.
  auto owner = static_cast<const sim::ProcessObject&>(*object).process.lock();
  if (!owner) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = machine.AddHandleLocked(self, std::make_shared<TokenObject>(owner->token),
                                   desiredAccess & 0x000F01FFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Meant to be called twice: with a null buffer it stores the needed length and fails with
// ERROR_INSUFFICIENT_BUFFER, then with a buffer of that length it fills it.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* buffer,
                         DWORD length, DWORD* returnLength) {
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::Machine& machine = sim::Machine::Current();
  std::shared_ptr<TokenObject> object;
  DWORD granted = 0;
  {
    auto lock = machine.Lock();
    // The cast turns a handle to any other object type into null, giving ERROR_INVALID_HANDLE.
    object = std::dynamic_pointer_cast<TokenObject>(
        machine.LookupLocked(sim::CurrentProcess(), token, granted));
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((granted & TOKEN_QUERY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string sid;
  std::size_t record = 0;
  if (infoClass == TokenUser) {
    sid = object->token.user;
    record = sizeof(TOKEN_USER);
  } else if (infoClass == TokenOwner) {
    sid = object->token.DefaultOwner();
    record = sizeof(TOKEN_OWNER);
  } else {
    // Leaves *returnLength unwritten, since no length exists for an unsupported class.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<BYTE> bytes = sim::SidBytes(sid);
  // The fixed record comes first and the SID bytes follow directly. A 16-byte record with 28 bytes
  // of SID needs 44.
  const std::size_t needed = record + bytes.size();
  *returnLength = static_cast<DWORD>(needed);
  if (buffer == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* base = static_cast<BYTE*>(buffer);
  // The record will point into the caller's own buffer, so its SID pointer is good only while that
  // buffer stays in place; a copy made elsewhere still points here.
  void* sidAt = base + record;
  std::memcpy(sidAt, bytes.data(), bytes.size());
  if (infoClass == TokenUser) {
    const TOKEN_USER user{SID_AND_ATTRIBUTES{sidAt, 0}};
    // Copied bytewise, so the buffer needs no particular alignment.
    std::memcpy(base, &user, sizeof user);
  } else {
    const TOKEN_OWNER owner{sidAt};
    std::memcpy(base, &owner, sizeof owner);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
