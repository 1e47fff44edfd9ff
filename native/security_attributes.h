// Security descriptors of win/ (data) to and from the system's self-relative descriptors,
// through their SDDL text.
#pragma once

#include "win/security.h"
#include "win/sync.h"

#include "native/boundary.h"

#include <sddl.h>

#undef ConvertStringSecurityDescriptorToSecurityDescriptor

namespace win::native {

// The system's form of a descriptor, freed when it goes. `ok` is false (last error set) when
// the system refuses the text.
class NativeDescriptor {
 public:
  explicit NativeDescriptor(const SecurityDescriptor& sd) {
    const auto text = ToWide(SecurityDescriptorToString(sd));
    if (!text) return;
    ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1,
                                                                 &descriptor_, nullptr) != 0;
  }
  NativeDescriptor(const NativeDescriptor&) = delete;
  NativeDescriptor& operator=(const NativeDescriptor&) = delete;
  ~NativeDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool ok_ = false;
};

// SECURITY_ATTRIBUTES of win/ as the system wants them; a null pointer stays null.
class NativeAttributes {
 public:
  explicit NativeAttributes(const win::SECURITY_ATTRIBUTES* sa) {
    if (sa == nullptr) return;
    attributes_.nLength = sizeof attributes_;
    attributes_.bInheritHandle = sa->bInheritHandle;
    if (sa->lpSecurityDescriptor != nullptr) {
      descriptor_.emplace(*sa->lpSecurityDescriptor);
      if (!descriptor_->ok()) {
        ok_ = false;
        return;
      }
      attributes_.lpSecurityDescriptor = descriptor_->get();
    }
    present_ = true;
  }
  bool ok() const { return ok_; }
  ::SECURITY_ATTRIBUTES* get() { return present_ ? &attributes_ : nullptr; }

 private:
  ::SECURITY_ATTRIBUTES attributes_{};
  std::optional<NativeDescriptor> descriptor_;
  bool present_ = false;
  bool ok_ = true;
};

// The parts of a system descriptor named by `info`, as win/ data. False when the system cannot
// write it as text or the text cannot be read back.
inline bool FromNativeDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD info,
                                 SecurityDescriptor& out) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, info,
                                                              &text, nullptr)) {
    return false;
  }
  const std::string sddl = ToUtf8(text);
  ::LocalFree(text);
  return win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, out);
}

}  // namespace win::native
