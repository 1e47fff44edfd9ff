// Security descriptors of win/ (data) to and from the system's self-relative descriptors, entry
// by entry in the binary form: SIDs as "S-1-..." text whatever their kind, the group, the
// DACL's inheritance flags and every entry, those of kinds win/ does not read kept as bytes.
#pragma once

#include <optional>
#include <vector>

#include "win/security.h"
#include "win/sync.h"

#include "native/boundary.h"

namespace win::native {

// The system's self-relative form of a descriptor. `ok` is false (last error set) when a SID is
// not one or an entry cannot be built.
class NativeDescriptor {
 public:
  explicit NativeDescriptor(const SecurityDescriptor& sd);
  NativeDescriptor(const NativeDescriptor&) = delete;
  NativeDescriptor& operator=(const NativeDescriptor&) = delete;
  bool ok() const { return !bytes_.empty(); }
  PSECURITY_DESCRIPTOR get() const {
    return bytes_.empty() ? nullptr : const_cast<BYTE*>(bytes_.data());
  }

 private:
  std::vector<BYTE> bytes_;
};

// SECURITY_ATTRIBUTES of win/ as the system wants them; a null pointer stays null. A descriptor
// without a DACL gives the new object the DACL Windows chooses (inherited or the token's
// default), never a null one.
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

// The parts of a system descriptor named by `info` (owner, group, DACL), as win/ data. A null
// DACL reads as no DACL. False (last error set) when the descriptor cannot be read.
bool FromNativeDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD info, SecurityDescriptor& out);

// Whether a system descriptor may be set with `info`: false when it would set a null DACL
// (no DACL, or a DACL present without entries' list), which gives everyone full access.
bool SetsNullDacl(PSECURITY_DESCRIPTOR descriptor, DWORD info);

}  // namespace win::native
