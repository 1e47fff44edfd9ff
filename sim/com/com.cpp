// COM of the machine, and win/com.h on it.
#include "sim/com/com.h"

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/com.h"

namespace sim {

// Keeps the simulated machine's COM state and implements the Windows COM calls on top of it. The
// win functions first let an injected fault replace their result, then check arguments and pass
// the current process and thread ids to the Com object. Com counts initialisations per thread,
// stores one security setting per process and holds the registered class factories, all under one
// mutex. That mutex is not recursive, so a method must not call another locking method while
// holding it.
bool Com::IsInitialized(win::DWORD threadId) const {
  std::lock_guard lock(mu_);
  return threads_.count(threadId) != 0;
}

std::optional<Apartment> Com::ApartmentOf(win::DWORD threadId) const {
  std::lock_guard lock(mu_);
  auto it = threads_.find(threadId);
  if (it == threads_.end()) return std::nullopt;
  return it->second.apartment;
}

int Com::InitCount(win::DWORD threadId) const {
  std::lock_guard lock(mu_);
  auto it = threads_.find(threadId);
  return it == threads_.end() ? 0 : it->second.count;
}

std::optional<ComSecurity> Com::SecurityOf(win::DWORD processId) const {
  std::lock_guard lock(mu_);
  auto it = security_.find(processId);
  if (it == security_.end()) return std::nullopt;
  return it->second;
}

// Checks the calling thread, not one named by the caller. A thread unknown to the machine fails
// too, and its violation is recorded with process and thread id 0.
win::HRESULT Com::RequireInitialized(std::string_view what) {
  SimThread* thread = Machine::CurrentThread();
  std::lock_guard lock(mu_);
  if (thread != nullptr && threads_.count(thread->id) != 0) return win::S_OK;
  Violation violation;
  violation.processId = thread != nullptr && thread->process ? thread->process->id : 0;
  violation.threadId = thread != nullptr ? thread->id : 0;
  violation.what = std::string(what);
  violations_.push_back(std::move(violation));
  return win::CO_E_NOTINITIALIZED;
}

std::vector<Com::Violation> Com::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

// The counter goes up before use and its low 56 bits fill the last seven bytes, highest first. The
// first GUID is therefore 51D00000-0000-4000-8000-000000000001.
win::GUID Com::NextGuid() {
  std::lock_guard lock(mu_);
  const std::uint64_t n = ++guidCounter_;
  win::GUID guid;
  guid.Data1 = 0x51D00000u;
  guid.Data2 = 0x0000;
  guid.Data3 = 0x4000;   // version 4
  guid.Data4[0] = 0x80;  // variant
  for (int i = 0; i < 7; ++i) guid.Data4[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return guid;
}

win::HRESULT Com::Initialize(win::DWORD /*processId*/, win::DWORD threadId, win::DWORD coInit) {
  const Apartment wanted = (coInit & win::COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded
                                                                         : Apartment::MultiThreaded;
  std::lock_guard lock(mu_);
  auto it = threads_.find(threadId);
  if (it == threads_.end()) {
    threads_[threadId] = ThreadState{wanted, 1};
    return win::S_OK;
  }
  // A thread keeps the model it first chose. Asking for the other one fails and leaves the count
  // alone, so that call must not be paired with an Uninitialize.
  if (it->second.apartment != wanted) return win::RPC_E_CHANGED_MODE;
  ++it->second.count;
  // S_FALSE is still a success: the count went up, and the thread needs one more Uninitialize.
  return win::S_FALSE;
}

void Com::Uninitialize(win::DWORD threadId) {
  std::lock_guard lock(mu_);
  auto it = threads_.find(threadId);
  if (it == threads_.end()) return;
  // Erasing the entry at zero makes the thread uninitialised again and lets it choose another
  // model next time. After two Initialize calls, the first Uninitialize leaves a count of 1 and
  // the second erases.
  if (--it->second.count == 0) threads_.erase(it);
}

win::HRESULT Com::InitializeSecurity(win::DWORD processId, win::DWORD threadId,
                                     const ComSecurity& security) {
  std::lock_guard lock(mu_);
  if (threads_.count(threadId) == 0) return win::CO_E_NOTINITIALIZED;
  // The first setting stands for the process. Nothing removes it, not even the last Uninitialize
  // of its threads.
  if (security_.count(processId) != 0) return win::RPC_E_TOO_LATE;
  security_[processId] = security;
  return win::S_OK;
}

void Com::RegisterClass(const win::GUID& clsid, ClassFactory factory) {
  std::lock_guard lock(mu_);
  for (auto& entry : classes_) {
    if (entry.first == clsid) {
      entry.second = std::move(factory);
      return;
    }
  }
  classes_.emplace_back(clsid, std::move(factory));
}

void Com::UnregisterClass(const win::GUID& clsid) {
  std::lock_guard lock(mu_);
  std::erase_if(classes_, [&](const auto& entry) { return entry.first == clsid; });
}

// Returns a copy of the factory, so the caller runs it after the lock is released and the factory
// may itself call back into Com. An unregistered class gives an empty function, which must be
// tested before it is called.
Com::ClassFactory Com::FindClass(const win::GUID& clsid) const {
  std::lock_guard lock(mu_);
  for (const auto& entry : classes_) {
    if (entry.first == clsid) return entry.second;
  }
  return nullptr;
}

}  // namespace sim

namespace win {

namespace {

// A fault may be given as an HRESULT or as a plain Windows error, told apart by the top bit.
// 0x80010106 passes through unchanged, while 5 becomes 0x80070005.
HRESULT FaultResult(DWORD error) {
  return (error & 0x80000000u) != 0 ? static_cast<HRESULT>(error) : HRESULT_FROM_WIN32(error);
}

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  if (auto fault = sim::Fault("CoInitializeEx")) return FaultResult(*fault);
  // The multithreaded model has no bit of its own: a coInit of 0 passes this check and selects it.
  constexpr DWORD known =
      COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (reserved != nullptr || (coInit & ~known) != 0) return E_INVALIDARG;
  sim::Process& process = sim::CurrentProcess();
  return sim::Machine::Current().com().Initialize(process.id, GetCurrentThreadId(), coInit);
}

void CoUninitialize() {
  // With no machine there is no state to undo, so the call does nothing.
  if (sim::Machine::CurrentOrNull() == nullptr) return;
  sim::Machine::Current().com().Uninitialize(GetCurrentThreadId());
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  if (auto fault = sim::Fault("CoCreateGuid")) return FaultResult(*fault);
  *guid = sim::Machine::Current().com().NextGuid();
  return S_OK;
}

HRESULT CoInitializeSecurity(const SecurityDescriptor* securityDescriptor,
                             LONG /*authServiceCount*/, void* /*authServices*/, void* /*reserved1*/,
                             DWORD authnLevel, DWORD impLevel, void* /*authList*/,
                             DWORD capabilities, void* /*reserved3*/) {
  if (auto fault = sim::Fault("CoInitializeSecurity")) return FaultResult(*fault);
  // A thread without COM is refused, and the call recorded, before anything else is looked at.
  if (HRESULT hr = sim::Machine::Current().com().RequireInitialized("CoInitializeSecurity");
      FAILED(hr)) {
    return hr;
  }
  // Both levels are ordered numbers, so one upper bound on each turns away unknown values.
  if (authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || impLevel > RPC_C_IMP_LEVEL_DELEGATE) {
    return E_INVALIDARG;
  }
  sim::ComSecurity security;
  security.authnLevel = authnLevel;
  security.impLevel = impLevel;
  security.capabilities = capabilities;
  // Records whether a descriptor was given, not its contents.
  security.hasDescriptor = securityDescriptor != nullptr;
  sim::Process& process = sim::CurrentProcess();
  return sim::Machine::Current().com().InitializeSecurity(process.id, GetCurrentThreadId(),
                                                          security);
}

}  // namespace win
