// Views and redirection: which half of HKLM\SOFTWARE a request through a handle sees, and the
// physical path a subkey below the handle stands for.
#include "sim/registry/registry_impl.h"

namespace sim {

namespace registry_internal {

void ApplyView(Parts& parts, View view) {
  if (view != View::Bit32) return;
  if (parts.size() < 2 || parts[0] != kHklm || !IEquals(parts[1], "SOFTWARE")) return;
  if (parts.size() >= 3 && IEquals(parts[2], kWow)) return;
  parts.insert(parts.begin() + 2, kWow);
}

}  // namespace registry_internal

using namespace registry_internal;

View Registry::Impl::DefaultView(const Process& process) const {
  return Is64BitOs() && process.startInfo.is32Bit ? View::Bit32 : View::Bit64;
}

bool Registry::Impl::Is64BitOs() const {
  return machine.os.architecture == win::PROCESSOR_ARCHITECTURE_AMD64 ||
         machine.os.architecture == win::PROCESSOR_ARCHITECTURE_ARM64;
}

View Registry::Impl::ChooseView(DWORD access, View fallback) const {
  if (!Is64BitOs()) return View::Bit64;
  if (access & win::KEY_WOW64_32KEY) return View::Bit32;
  if (access & win::KEY_WOW64_64KEY) return View::Bit64;
  return fallback;
}

DWORD Registry::Impl::TargetParts(const OpenKey& parent, std::string_view subKey, View view,
                                  Parts& parts) {
  parts = PartsOf(*parent.node);
  if (DWORD error = SplitRelative(subKey, parts)) return error;
  ApplyView(parts, view);
  return win::ERROR_SUCCESS;
}

}  // namespace sim
