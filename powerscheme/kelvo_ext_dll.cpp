/*
 * Wraps the Windows power-scheme functions behind typed methods that take CGuid and CByteArray
 * instead of raw pointers and sizes. The constructor loads the library and records the outcome in
 * `module_` and `status_`, which Resolve consults before a wrapper calls anything; the base
 * destructor unloads it. A wrapper first resolves its function, then turns CGuid arguments into
 * pointers through GuidArg, and hands back what the library answers. Text travels as UTF-16 bytes:
 * StringToBytes prepares what the write wrappers take, and BytesToString decodes what the text
 * reads leave in a buffer.
 */
#include "powerscheme/kelvo_ext_dll.h"

#include <cstring>

#include "win/com.h"
#include "win/ui.h"

namespace {

// 1024 bytes hold 512 UTF-16 units, so a terminated text can have up to 511. The read wrappers
// pass a local copy as the capacity; the size the library writes back is dropped, and there is no
// second try with a larger buffer.
constexpr win::DWORD kTextBufferBytes = 1024;

// Text and raw-value reads hand the library a zeroed 1024-byte buffer and keep it at that size.
win::BYTE* PrepareBuffer(CByteArray& buffer) {
  // Assigning, unlike resizing, also clears what an earlier call left in a reused buffer. Callers
  // learn no length, so the zeros after a short result are what ends the text for BytesToString.
  buffer.assign(kTextBufferBytes, 0);
  return buffer.data();
}

// A mistyped literal raises no error here: FromString would turn it into the all-zero GUID.
CGuid FromText(const char* text) {
  CGuid guid;
  guid.FromString(text);
  return guid;
}

}  // namespace

// Both constants are built by code at start-up, after their storage was zeroed. The order relative
// to static initialisers in other source files is not fixed, so such an initialiser must not rely
// on them or on GuidArg. GuidArg compares by value, so a copy of g_NoneGuid also becomes a null
// pointer.
const CGuid g_NoSchemeGuid = FromText("E582A8A4-BDAC-4FAD-BE3A-E488DC6475F2");
const CGuid g_NoneGuid = FromText("6AA9DE1C-6D8B-4AB8-B722-51CC250A5C75");

std::string CGuid::ToString() const {
  return win::GuidToString(value_);
}

// Braces are removed wherever they stand, not just at the ends. The previous value is replaced
// even when parsing fails, so a caller that must tell bad input apart has to compare with the
// all-zero GUID.
void CGuid::FromString(const std::string& text) {
  std::string bare;
  for (char c : text) {
    if (c != '{' && c != '}') bare.push_back(c);
  }
  win::GUID parsed{};
  // Resetting after a failed parse discards whatever the parser may have left in `parsed`.
  if (bare.empty() || !win::GuidFromString(bare, parsed)) parsed = win::GUID{};
  value_ = parsed;
}

// "AC" becomes (2 + 1) * 2 = 6 bytes: 41 00 43 00 00 00. An empty text still gives the two zero
// bytes of the terminator. The copy covers just the characters, because the vector is already
// zero-filled.
CByteArray StringToBytes(const std::string& text) {
  const std::u16string wide = win::Utf8ToUtf16(text);
  CByteArray bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  return bytes;
}

std::string BytesToString(const CByteArray& bytes) {
  std::u16string wide;
  // Testing i + 1 rather than size() - 1 keeps an empty buffer from wrapping the unsigned size,
  // and skips a lone last byte. A buffer without a zero character is decoded to its end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: AC 20 gives 0x20AC. Building each unit from bytes needs no aligned
    // wide pointer into the buffer.
    const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == u'\0') break;
    wide.push_back(c);
  }
  return win::Utf16ToUtf8(wide);
}

// The derived binding loads the module but the base owns it. Copying is deleted, so one handle is
// freed once; function pointers obtained through Resolve are invalid afterwards.
CKelvoExtDll::~CKelvoExtDll() {
  if (module_ != nullptr) win::FreeLibrary(module_);
  module_ = nullptr;
}

CKelvoExtDllPmpiForVista::CKelvoExtDllPmpiForVista() {
  // The system folder only: a library of this name elsewhere on the search path is not
  // Windows' own.
  module_ = win::LoadLibraryEx(win::kPowrProfLibrary, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The last error has to be read directly after the load, before another Windows call can replace
  // it. A failed load does not throw: the object stays usable and its wrappers answer with this
  // status.
  status_ = module_ != nullptr ? win::ERROR_SUCCESS : win::GetLastError();
}

// The library allocates the GUID it returns, so it is copied into `out` before LocalFree and
// released whatever the status. On failure `out` keeps its old value.
win::DWORD CKelvoExtDllPmpiForVista::GetActiveScheme(CGuid& out) const {
  win::PowerGetActiveSchemeFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerGetActiveScheme", fn); status != 0) return status;
  win::GUID* active = nullptr;
  const win::DWORD result = fn(nullptr, &active);
  if (result == win::ERROR_SUCCESS && active != nullptr) out.value() = *active;
  if (active != nullptr) win::LocalFree(active);
  return result;
}

win::DWORD CKelvoExtDllPmpiForVista::SetActiveScheme(const CGuid& scheme) const {
  win::PowerSetActiveSchemeFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerSetActiveScheme", fn); status != 0) return status;
  // The leading null here and in the calls below is the registry root parameter, which Windows
  // reserves and requires to be null.
  return fn(nullptr, GuidArg(scheme));
}

win::DWORD CKelvoExtDllPmpiForVista::ReadACValueIndex(const CGuid& scheme, const CGuid& subgroup,
                                                      const CGuid& setting,
                                                      win::DWORD& value) const {
  win::PowerReadValueIndexFn fn = nullptr;
  // The AC and DC readers share one function type, so this name alone decides which power line is
  // read; the compiler cannot notice a mix-up.
  if (const win::DWORD status = Resolve("PowerReadACValueIndex", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), GuidArg(subgroup), GuidArg(setting), &value);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadDCValueIndex(const CGuid& scheme, const CGuid& subgroup,
                                                      const CGuid& setting,
                                                      win::DWORD& value) const {
  win::PowerReadValueIndexFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadDCValueIndex", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), GuidArg(subgroup), GuidArg(setting), &value);
}

// The none-GUID selects what is named: given for both subgroup and setting, it reads the scheme's
// own name. When Resolve fails the buffer is not touched and may hold an older text, so check the
// status before decoding.
win::DWORD CKelvoExtDllPmpiForVista::ReadFriendlyName(const CGuid& scheme, const CGuid& subgroup,
                                                      const CGuid& setting,
                                                      CByteArray& buffer) const {
  win::PowerReadTextFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadFriendlyName", fn); status != 0) return status;
  win::DWORD size = kTextBufferBytes;
  return fn(nullptr, GuidArg(scheme), GuidArg(subgroup), GuidArg(setting), PrepareBuffer(buffer),
            &size);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadDescription(const CGuid& scheme,
                                                     CByteArray& buffer) const {
  win::PowerReadTextFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadDescription", fn); status != 0) return status;
  win::DWORD size = kTextBufferBytes;
  // The fixed nulls for subgroup and setting make this the description of the scheme itself.
  return fn(nullptr, GuidArg(scheme), nullptr, nullptr, PrepareBuffer(buffer), &size);
}

// Possible values belong to the setting, not to a scheme, hence no scheme argument. `index` counts
// from zero.
win::DWORD CKelvoExtDllPmpiForVista::ReadPossibleFriendlyName(const CGuid& subgroup,
                                                              const CGuid& setting,
                                                              win::DWORD index,
                                                              CByteArray& buffer) const {
  win::PowerReadPossibleFriendlyNameFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadPossibleFriendlyName", fn); status != 0) {
    return status;
  }
  win::DWORD size = kTextBufferBytes;
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), index, PrepareBuffer(buffer), &size);
}

// The bounds are part of the setting's definition and hold for all schemes. Minimum, maximum and
// increment share one function type and differ just in the name looked up.
win::DWORD CKelvoExtDllPmpiForVista::ReadValueMin(const CGuid& subgroup, const CGuid& setting,
                                                  win::DWORD& value) const {
  win::PowerReadValueBoundFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadValueMin", fn); status != 0) return status;
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), &value);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadValueMax(const CGuid& subgroup, const CGuid& setting,
                                                  win::DWORD& value) const {
  win::PowerReadValueBoundFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadValueMax", fn); status != 0) return status;
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), &value);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadValueIncrement(const CGuid& subgroup, const CGuid& setting,
                                                        win::DWORD& value) const {
  win::PowerReadValueBoundFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadValueIncrement", fn); status != 0) {
    return status;
  }
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), &value);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadValueUnitsSpecifier(const CGuid& subgroup,
                                                             const CGuid& setting,
                                                             CByteArray& buffer) const {
  win::PowerReadValueUnitsSpecifierFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadValueUnitsSpecifier", fn); status != 0) {
    return status;
  }
  win::DWORD size = kTextBufferBytes;
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), PrepareBuffer(buffer), &size);
}

// `type` receives the registry type of the value and tells how to read the buffer. The value's
// length is not passed on; a four-byte number, for instance, is followed by 1020 zero bytes.
win::DWORD CKelvoExtDllPmpiForVista::ReadPossibleValue(const CGuid& subgroup, const CGuid& setting,
                                                       win::DWORD& type, win::DWORD index,
                                                       CByteArray& buffer) const {
  win::PowerReadPossibleValueFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadPossibleValue", fn); status != 0) {
    return status;
  }
  win::DWORD size = kTextBufferBytes;
  return fn(nullptr, GuidArg(subgroup), GuidArg(setting), &type, index, PrepareBuffer(buffer),
            &size);
}

win::DWORD CKelvoExtDllPmpiForVista::ReadSettingAttributes(const CGuid& subgroup,
                                                           const CGuid& setting) const {
  win::PowerReadSettingAttributesFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerReadSettingAttributes", fn); status != 0) {
    return status;
  }
  return fn(GuidArg(subgroup), GuidArg(setting));
}

win::DWORD CKelvoExtDllPmpiForVista::DeleteScheme(const CGuid& scheme) const {
  win::PowerDeleteSchemeFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerDeleteScheme", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme));
}

// `data` must come in the form StringToBytes gives, because its whole size is passed as the byte
// count, terminator included: "Quiet" is sent as 12 bytes.
win::DWORD CKelvoExtDllPmpiForVista::WriteFriendlyName(const CGuid& scheme,
                                                       const CByteArray& data) const {
  win::PowerWriteTextFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerWriteFriendlyName", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), nullptr, nullptr, data.data(),
            static_cast<win::DWORD>(data.size()));
}

win::DWORD CKelvoExtDllPmpiForVista::WriteDescription(const CGuid& scheme,
                                                      const CByteArray& data) const {
  win::PowerWriteTextFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerWriteDescription", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), nullptr, nullptr, data.data(),
            static_cast<win::DWORD>(data.size()));
}

// This changes the stored value only. If the scheme is the active one, Windows applies the change
// once SetActiveScheme is called for it again.
win::DWORD CKelvoExtDllPmpiForVista::WriteACValueIndex(const CGuid& scheme, const CGuid& subgroup,
                                                       const CGuid& setting,
                                                       win::DWORD value) const {
  win::PowerWriteValueIndexFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerWriteACValueIndex", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), GuidArg(subgroup), GuidArg(setting), value);
}

win::DWORD CKelvoExtDllPmpiForVista::WriteDCValueIndex(const CGuid& scheme, const CGuid& subgroup,
                                                       const CGuid& setting,
                                                       win::DWORD value) const {
  win::PowerWriteValueIndexFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerWriteDCValueIndex", fn); status != 0) return status;
  return fn(nullptr, GuidArg(scheme), GuidArg(subgroup), GuidArg(setting), value);
}

// `source` and `destination` must be different objects: the new GUID is written before the source
// is read. After a failed copy `destination` may already hold a GUID that names no scheme, so go
// by the status.
win::DWORD CKelvoExtDllPmpiForVista::DuplicateScheme(const CGuid& source,
                                                     CGuid& destination) const {
  // Resolve makes the same test, but only after the GUID has been created; testing here leaves
  // `destination` unchanged when the library is not loaded.
  if (module_ == nullptr) return status_;
  win::CoCreateGuid(&destination.value());
  win::PowerDuplicateSchemeFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerDuplicateScheme", fn); status != 0) return status;
  // The destination's own storage: the library names the copy with it and allocates nothing.
  win::GUID* target = &destination.value();
  return fn(nullptr, GuidArg(source), &target);
}

// Null scheme and subgroup together with ACCESS_SCHEME list the schemes themselves. Callers count
// `index` up from 0 until the status is non-zero. The result is a binary GUID, not text for
// BytesToString.
win::DWORD CKelvoExtDllPmpiForVista::EnumerateSchemes(win::DWORD index, CByteArray& buffer) const {
  win::PowerEnumerateFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerEnumerate", fn); status != 0) return status;
  win::DWORD size = kTextBufferBytes;
  return fn(nullptr, nullptr, nullptr, win::ACCESS_SCHEME, index, PrepareBuffer(buffer), &size);
}

// Asks without changing anything. A group policy that overrides the setting shows as a non-zero
// status, so the check belongs before a write.
win::DWORD CKelvoExtDllPmpiForVista::SettingAccessCheck(win::POWER_DATA_ACCESSOR access,
                                                        const CGuid& setting) const {
  win::PowerSettingAccessCheckFn fn = nullptr;
  if (const win::DWORD status = Resolve("PowerSettingAccessCheck", fn); status != 0) {
    return status;
  }
  return fn(access, GuidArg(setting));
}
