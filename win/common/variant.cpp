// Variants of win/wmi.h hold their values themselves: nothing of the system's to free.
#include "win/wmi.h"

namespace win {

void VariantInit(VARIANT* value) {
  if (value != nullptr) *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = VARIANT{};
  return S_OK;
}

}  // namespace win
