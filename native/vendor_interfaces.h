// The vendor COM interfaces the system calls through win/ (win/vendor.h), over the real objects.
// Include after native/boundary.h.
#pragma once

namespace win::native {

// Our form of `real` (a pointer to the interface `iid`) when `iid` is a vendor interface this
// layer knows; it takes over the reference. Null (and `real` untouched) otherwise.
void* WrapVendorInterface(const ::GUID& iid, void* real);

}  // namespace win::native
