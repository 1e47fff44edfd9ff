// COM over the Win32 API: per-thread initialisation and the process's COM security.
#include "win/com.h"
#include "win/sync.h"

#include <cstring>
#include <vector>

#include "native/boundary.h"
#include "native/security_attributes.h"

#include <objbase.h>

namespace win {

// Each successful call, S_FALSE for an already initialised thread included, needs one
// CoUninitialize on the same thread; a failed one needs none.
HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  return ::CoInitializeEx(reserved, coInit);
}

void CoUninitialize() {
  ::CoUninitialize();
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
  ::GUID made;
  const HRESULT result = ::CoCreateGuid(&made);
  // Zero and above is success for an HRESULT; a failure leaves `*guid` unchanged.
  if (result >= 0) *guid = native::FromNative(made);
  return result;
}

namespace {

// A descriptor of win/security.h in the absolute form CoInitializeSecurity asks for; its parts
// live in this object.
class AbsoluteDescriptor {
 public:
  // Builds in two passes: the first MakeAbsoluteSD gets null buffers and is expected to fail,
  // leaving the needed sizes, and the second fills the vectors. The result holds pointers into the
  // other four vectors, so this object must outlive each use of Get() and must not be copied or
  // built again meanwhile.
  bool Build(const SecurityDescriptor& sd) {
    native::NativeDescriptor selfRelative(sd);
    if (!selfRelative.ok()) return false;
    ::PSECURITY_DESCRIPTOR relative = selfRelative.get();
    ::DWORD sdSize = 0, daclSize = 0, saclSize = 0, ownerSize = 0, groupSize = 0;
    ::MakeAbsoluteSD(relative, nullptr, &sdSize, nullptr, &daclSize, nullptr, &saclSize, nullptr,
                     &ownerSize, nullptr, &groupSize);
    descriptor_.resize(sdSize);
    dacl_.resize(daclSize);
    sacl_.resize(saclSize);
    owner_.resize(ownerSize);
    group_.resize(groupSize);
    const bool made =
        ::MakeAbsoluteSD(relative, descriptor_.data(), &sdSize, Acl(dacl_), &daclSize, Acl(sacl_),
                         &saclSize, Sid(owner_), &ownerSize, Sid(group_), &groupSize) != 0;
    return made;
  }
  ::PSECURITY_DESCRIPTOR Get() { return descriptor_.data(); }

 private:
  // A part the descriptor lacks has size 0 and an empty vector, and goes in as null: without a
  // SACL, saclSize stays 0 and sacl_ gives nullptr.
  static ::PACL Acl(std::vector<BYTE>& bytes) {
    return bytes.empty() ? nullptr : reinterpret_cast<::PACL>(bytes.data());
  }
  static ::PSID Sid(std::vector<BYTE>& bytes) {
    return bytes.empty() ? nullptr : static_cast<::PSID>(bytes.data());
  }
  std::vector<BYTE> descriptor_, dacl_, sacl_, owner_, group_;
};

}  // namespace

HRESULT CoInitializeSecurity(const SecurityDescriptor* securityDescriptor, LONG authServiceCount,
                             void* authServices, void* reserved1, DWORD authnLevel, DWORD impLevel,
                             void* authList, DWORD capabilities, void* reserved3) {
  // Declared out here, not inside the test, because COM reads the descriptor during the call
  // below.
  AbsoluteDescriptor descriptor;
  if (securityDescriptor != nullptr && !descriptor.Build(*securityDescriptor)) {
    return HRESULT_FROM_WIN32(::GetLastError());
  }
  return ::CoInitializeSecurity(securityDescriptor != nullptr ? descriptor.Get() : nullptr,
                                authServiceCount,
                                static_cast<::SOLE_AUTHENTICATION_SERVICE*>(authServices),
                                reserved1, authnLevel, impLevel, authList, capabilities, reserved3);
}

}  // namespace win
