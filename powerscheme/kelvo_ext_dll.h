// Bindings of libraries loaded at run time, the power-scheme library's binding with its
// wrappers, and the GUID holder every scheme, subgroup and setting view uses.
#pragma once

#include <string>
#include <vector>

#include "win/modules.h"
#include "win/powrprof.h"
#include "win/types.h"

// One 16-byte GUID with its text form.
class CGuid {
 public:
  CGuid() = default;
  explicit CGuid(const win::GUID& value) : value_(value) {}
  virtual ~CGuid() = default;
  CGuid(const CGuid&) = default;
  CGuid& operator=(const CGuid&) = default;

  // 36 upper-case characters without braces ("381B4222-F694-41F0-9685-FF5BB260DF2E").
  std::string ToString() const;
  // Braces are dropped; an empty text gives the all-zero GUID, and so does a text that is not
  // a GUID.
  void FromString(const std::string& text);

  const win::GUID& value() const { return value_; }
  win::GUID& value() { return value_; }
  friend bool operator==(const CGuid& a, const CGuid& b) { return a.value_ == b.value_; }

 private:
  win::GUID value_{};
};

// The answer of a scheme look-up that finds nothing, and the mark of an absent GUID argument
// (it reaches Windows as a null pointer).
extern const CGuid g_NoSchemeGuid;
extern const CGuid g_NoneGuid;

// A growable byte buffer as the power API's text and value calls use it.
using CByteArray = std::vector<win::BYTE>;
// A wide text of n characters as 2n+2 bytes: the characters, then one zero character.
CByteArray StringToBytes(const std::string& text);
// The text of a buffer up to its first zero character.
std::string BytesToString(const CByteArray& bytes);

// Base of every binding of a library loaded at run time: the module and the status that every
// wrapper answers with, without calling anything, while the module is not loaded.
class CKelvoExtDll {
 public:
  CKelvoExtDll() = default;
  virtual ~CKelvoExtDll();
  CKelvoExtDll(const CKelvoExtDll&) = delete;
  CKelvoExtDll& operator=(const CKelvoExtDll&) = delete;

  win::HMODULE module() const { return module_; }
  win::DWORD status() const { return status_; }

 protected:
  win::HMODULE module_ = nullptr;
  win::DWORD status_ = win::ERROR_PATH_NOT_FOUND;
};

// The callback of EnumPwrSchemes: id, byte size of the name buffer, name, byte size of the
// description buffer, description, the scheme's policy record and the caller's context;
// non-zero to go on.
using PwrSchemesEnumProc = win::BYTE (*)(win::DWORD id, win::DWORD nameBytes, const char16_t* name,
                                         win::DWORD descriptionBytes, const char16_t* description,
                                         const win::POWER_POLICY* policy, win::DWORD context);

// The product's power-policy interface in the shape of the older power API: schemes named by
// the product's scheme ids, their settings exchanged as whole policy records. Results are 1 for
// success and 0 for failure unless said otherwise.
class CKelvoExtDllPmpi : public CKelvoExtDll {
 public:
  // The registry key of the scheme's product record, opened (never created) with `access`;
  // null when the id has no scheme or the key cannot be opened. The caller closes it.
  virtual win::HKEY OpenSchemeKey(win::DWORD id, win::DWORD access) = 0;
  virtual win::DWORD ReadGlobalPwrPolicy(win::GLOBAL_POWER_POLICY* global) = 0;
  virtual win::DWORD WriteGlobalPwrPolicy(const win::GLOBAL_POWER_POLICY* global) = 0;
  // The id of the active scheme (4294967295 when it has no product record).
  virtual win::DWORD GetActivePwrScheme(win::DWORD* id) = 0;
  virtual win::DWORD SetActiveSchemeGuid(CGuid scheme) = 0;
  // `global` is not used; `policy` may be null.
  virtual win::DWORD SetActivePwrScheme(win::DWORD id, const win::GLOBAL_POWER_POLICY* global,
                                        const win::POWER_POLICY* policy) = 0;
  virtual win::DWORD ReadPwrScheme(win::DWORD id, win::POWER_POLICY* policy) = 0;
  virtual win::DWORD GetCurrentPowerPolicies(win::GLOBAL_POWER_POLICY* global,
                                             win::POWER_POLICY* policy) = 0;
  // An id without a scheme makes a new scheme; `id` then receives its new id.
  virtual win::DWORD WritePwrScheme(win::DWORD* id, const char16_t* name,
                                    const char16_t* description,
                                    const win::POWER_POLICY* policy) = 0;
  virtual win::DWORD EnumPwrSchemes(PwrSchemesEnumProc callback, win::DWORD context) = 0;
  virtual win::DWORD DeletePwrScheme(win::DWORD id) = 0;
  virtual win::DWORD ReadProcessorPwrScheme(win::DWORD id,
                                            win::MACHINE_PROCESSOR_POWER_POLICY* policy) = 0;
  virtual win::DWORD WriteProcessorPwrScheme(win::DWORD id,
                                             const win::MACHINE_PROCESSOR_POWER_POLICY* policy) = 0;
  // The name into a buffer of `capacity` characters, zeroed first; a longer name is cut to
  // capacity - 1 characters and stays terminated.
  virtual win::DWORD GetPwrSchemeName(win::DWORD id, char16_t* out, win::DWORD capacity) = 0;
  virtual win::DWORD SetPwrSchemeName(win::DWORD id, const char16_t* name) = 0;
};

// The binding of "POWRPROF.DLL" with the GUID-based scheme functions. Every wrapper resolves
// its function by name at each call and returns the library's status unchanged (the last error
// of the look-up when the library lacks the function, the binding's status when the library is
// not loaded). A none-GUID argument reaches the library as a null pointer.
class CKelvoExtDllPmpiForVista : public CKelvoExtDllPmpi {
 public:
  // Loads the library from the system folder; the load's error stays the binding's status when
  // it fails.
  CKelvoExtDllPmpiForVista();

  // Resolves one function of the library: 0 with `fn` set, else the status to return.
  template <class Fn>
  win::DWORD Resolve(const char* name, Fn& fn) const {
    if (module_ == nullptr) return status_;
    const win::FARPROC proc = win::GetProcAddress(module_, name);
    if (proc == nullptr) return win::GetLastError();
    fn = reinterpret_cast<Fn>(proc);
    return win::ERROR_SUCCESS;
  }

  win::DWORD GetActiveScheme(CGuid& out) const;
  win::DWORD SetActiveScheme(const CGuid& scheme) const;
  win::DWORD ReadACValueIndex(const CGuid& scheme, const CGuid& subgroup, const CGuid& setting,
                              win::DWORD& value) const;
  win::DWORD ReadDCValueIndex(const CGuid& scheme, const CGuid& subgroup, const CGuid& setting,
                              win::DWORD& value) const;
  win::DWORD ReadFriendlyName(const CGuid& scheme, const CGuid& subgroup, const CGuid& setting,
                              CByteArray& buffer) const;
  win::DWORD ReadDescription(const CGuid& scheme, CByteArray& buffer) const;
  win::DWORD ReadPossibleFriendlyName(const CGuid& subgroup, const CGuid& setting, win::DWORD index,
                                      CByteArray& buffer) const;
  win::DWORD ReadValueMin(const CGuid& subgroup, const CGuid& setting, win::DWORD& value) const;
  win::DWORD ReadValueMax(const CGuid& subgroup, const CGuid& setting, win::DWORD& value) const;
  win::DWORD ReadValueIncrement(const CGuid& subgroup, const CGuid& setting,
                                win::DWORD& value) const;
  win::DWORD ReadValueUnitsSpecifier(const CGuid& subgroup, const CGuid& setting,
                                     CByteArray& buffer) const;
  win::DWORD ReadPossibleValue(const CGuid& subgroup, const CGuid& setting, win::DWORD& type,
                               win::DWORD index, CByteArray& buffer) const;
  // The attribute word itself (1: hidden), not a status.
  win::DWORD ReadSettingAttributes(const CGuid& subgroup, const CGuid& setting) const;
  win::DWORD DeleteScheme(const CGuid& scheme) const;
  win::DWORD WriteFriendlyName(const CGuid& scheme, const CByteArray& data) const;
  win::DWORD WriteDescription(const CGuid& scheme, const CByteArray& data) const;
  win::DWORD WriteACValueIndex(const CGuid& scheme, const CGuid& subgroup, const CGuid& setting,
                               win::DWORD value) const;
  win::DWORD WriteDCValueIndex(const CGuid& scheme, const CGuid& subgroup, const CGuid& setting,
                               win::DWORD value) const;
  // The copy gets a fresh GUID, chosen (and stored in `destination`) before the call.
  win::DWORD DuplicateScheme(const CGuid& source, CGuid& destination) const;
  // The GUID of the index-th scheme in the buffer's first 16 bytes; 259 past the last.
  win::DWORD EnumerateSchemes(win::DWORD index, CByteArray& buffer) const;
  // PowerSettingAccessCheck for one power line of a setting.
  win::DWORD SettingAccessCheck(win::POWER_DATA_ACCESSOR access, const CGuid& setting) const;

  // The power-policy interface over the GUID-based functions above, the product's scheme table
  // and the power-setting model (kelvo_ext_dll_pmpi.cpp).
  win::HKEY OpenSchemeKey(win::DWORD id, win::DWORD access) override;
  win::DWORD ReadGlobalPwrPolicy(win::GLOBAL_POWER_POLICY* global) override;
  win::DWORD WriteGlobalPwrPolicy(const win::GLOBAL_POWER_POLICY* global) override;
  win::DWORD GetActivePwrScheme(win::DWORD* id) override;
  win::DWORD SetActiveSchemeGuid(CGuid scheme) override;
  win::DWORD SetActivePwrScheme(win::DWORD id, const win::GLOBAL_POWER_POLICY* global,
                                const win::POWER_POLICY* policy) override;
  win::DWORD ReadPwrScheme(win::DWORD id, win::POWER_POLICY* policy) override;
  win::DWORD GetCurrentPowerPolicies(win::GLOBAL_POWER_POLICY* global,
                                     win::POWER_POLICY* policy) override;
  win::DWORD WritePwrScheme(win::DWORD* id, const char16_t* name, const char16_t* description,
                            const win::POWER_POLICY* policy) override;
  win::DWORD EnumPwrSchemes(PwrSchemesEnumProc callback, win::DWORD context) override;
  win::DWORD DeletePwrScheme(win::DWORD id) override;
  win::DWORD ReadProcessorPwrScheme(win::DWORD id,
                                    win::MACHINE_PROCESSOR_POWER_POLICY* policy) override;
  win::DWORD WriteProcessorPwrScheme(win::DWORD id,
                                     const win::MACHINE_PROCESSOR_POWER_POLICY* policy) override;
  win::DWORD GetPwrSchemeName(win::DWORD id, char16_t* out, win::DWORD capacity) override;
  win::DWORD SetPwrSchemeName(win::DWORD id, const char16_t* name) override;
};

// The pointer a CGuid argument passes to the library.
inline const win::GUID* GuidArg(const CGuid& guid) {
  return guid == g_NoneGuid ? nullptr : &guid.value();
}
