// The text of a variant that WMI hands out in a form win/ does not carry (reals, dates), the
// same on every Windows: converted in the invariant locale, so that a German Windows gives
// "3.5" as an English one does, never "3,5".
#pragma once

#include "native/boundary.h"

#include <oleauto.h>

namespace win::native {

// S_OK and the UTF-8 text of `in`, or the conversion's failure (and `out` untouched).
inline HRESULT VariantText(const ::VARIANT& in, std::string& out) {
  ::VARIANT text;
  ::VariantInit(&text);
  const HRESULT hr = ::VariantChangeTypeEx(&text, const_cast<::VARIANT*>(&in), LOCALE_INVARIANT, 0,
                                           static_cast<::VARTYPE>(::VT_BSTR));
  if (FAILED(hr)) return hr;
  out = ToUtf8(std::wstring_view(text.bstrVal, ::SysStringLen(text.bstrVal)));
  ::VariantClear(&text);
  return S_OK;
}

}  // namespace win::native
