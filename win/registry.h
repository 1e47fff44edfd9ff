// The registry as system code sees it: keys opened by handle under the predefined roots, typed
// values stored as bytes, the 32- and 64-bit views of HKLM\SOFTWARE, change notifications and key
// security descriptors. Names are UTF-8; string data is UTF-16LE bytes with its terminator, as
// Windows stores it (convert with Utf8ToUtf16/Utf16ToUtf8 of win/types.h, or use the helpers
// at the end of this header).
//
// Every function returns an LSTATUS error code (ERROR_SUCCESS on success) and leaves the last
// error alone, as Windows does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/scoped.h"
#include "win/security.h"
#include "win/sync.h"
#include "win/types.h"

namespace win {

// A point in time in 100-nanosecond units since 1601-01-01 UTC, in two halves.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

// Predefined roots, with the values Windows gives them (sign-extended on 64-bit).
namespace detail {
inline HKEY PredefinedKey(std::uint32_t value) {
  return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}
}  // namespace detail
inline HKEY const HKEY_CURRENT_USER = detail::PredefinedKey(0x80000001u);
inline HKEY const HKEY_LOCAL_MACHINE = detail::PredefinedKey(0x80000002u);
inline HKEY const HKEY_USERS = detail::PredefinedKey(0x80000003u);

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_CREATE_LINK = 0x0020;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD KEY_READ = 0x00020019;
inline constexpr DWORD KEY_EXECUTE = KEY_READ;
inline constexpr DWORD KEY_WRITE = 0x00020006;
inline constexpr DWORD KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyEx options and dispositions. A volatile key lives until the machine is switched
// off: it is never written to the profile, and only volatile keys can be created under it.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegNotifyChangeKeyValue filters.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;        // a subkey added or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // accepted; nothing raises it
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // a value set or deleted
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;    // the key's descriptor set
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Parts of a security descriptor for RegGetKeySecurity/RegSetKeySecurity.
inline constexpr DWORD REG_OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD REG_DACL_SECURITY_INFORMATION = 0x4;

// Name lengths are counted in chars (UTF-8 bytes). A key name is at most 255 of them.
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// Opens an existing key. A null or empty subKey opens a new handle to `key` itself. The view
// of HKLM\SOFTWARE is chosen by KEY_WOW64_64KEY/KEY_WOW64_32KEY in samDesired, else by the
// bitness of the calling process: the view `key` was opened in is not passed on, so a 32-bit
// process that opens a child of a 64-bit view key without the flag reaches the 32-bit view.
// On failure *result is set to null.
LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD samDesired, HKEY* result);
// Opens a key, creating it (and any missing keys on the way) when it does not exist.
// `disposition` (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. A
// descriptor in `sa` becomes the security of a newly created key; keys created on the way get
// the same options (REG_OPTION_VOLATILE). Key classes are not kept.
LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* className, DWORD options,
                       DWORD samDesired, const SECURITY_ATTRIBUTES* sa, HKEY* result,
                       DWORD* disposition);
// Closes a handle; a pending change notification on it is signalled. Closing a predefined
// root does nothing.
LSTATUS RegCloseKey(HKEY key);

// Reads a value (null or empty name: the default value). With data null, *dataSize receives the
// size of the data. When *dataSize is too small, ERROR_MORE_DATA and *dataSize receives the
// size needed. The type is reported whenever the value exists. On any failure `data` is left
// untouched.
LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                        DWORD* dataSize);
// Stores a value; the bytes are kept as given (string types in UTF-16LE with terminator).
LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD dataSize);
LSTATUS RegDeleteValue(HKEY key, const char* valueName);

// Enumerates subkeys in the order of their names in upper case. *nameSize holds the
// buffer size in chars (terminator included) and receives the length without terminator;
// ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the last subkey.
// `lastWriteTime` receives the time of the subkey's last change.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                     char* className, DWORD* classSize, FILETIME* lastWriteTime);
// Enumerates values in the order they were created. Name sizes as RegEnumKeyEx, data sizes as
// RegQueryValueEx; nothing is written on failure except the sizes that report what is needed.
LSTATUS RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize, DWORD* reserved,
                     DWORD* type, BYTE* data, DWORD* dataSize);

// Deletes a key without subkeys (ERROR_ACCESS_DENIED while it has any). An empty subKey deletes
// `key` itself. RegDeleteKeyEx chooses the view with KEY_WOW64_* in samDesired.
LSTATUS RegDeleteKey(HKEY key, const char* subKey);
LSTATUS RegDeleteKeyEx(HKEY key, const char* subKey, DWORD samDesired, DWORD reserved);
// Deletes a key with all its subkeys and values; a null subKey empties `key` itself (its
// subkeys and values go, the key stays).
LSTATUS RegDeleteTree(HKEY key, const char* subKey);

// Arms a one-shot notification: the next change that matches `filter`, in the key or (with
// watchSubtree) below it, sets `event`. The notification also fires when the key is deleted
// or the handle closed. With async FALSE the call waits for the change itself (event unused).
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL async);

// The key's security descriptor (the parts named in `info`); a key without one reports an
// empty descriptor.
LSTATUS RegGetKeySecurity(HKEY key, DWORD info, SecurityDescriptor* descriptor);
LSTATUS RegSetKeySecurity(HKEY key, DWORD info, const SecurityDescriptor* descriptor);
// The same in Windows' binary form. RegGetKeySecurity fills `buffer` with a self-relative
// descriptor; when *size is too small (or buffer is null) it answers ERROR_INSUFFICIENT_BUFFER
// and *size receives the size needed. RegSetKeySecurity takes either form
// (ERROR_INVALID_SECURITY_DESCR for one that is not valid).
LSTATUS RegGetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR buffer, DWORD* size);
LSTATUS RegSetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR descriptor);

// Counts and longest lengths (chars without terminator; data in bytes). Any pointer may be null.
LSTATUS RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* reserved,
                        DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                        DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptorSize,
                        FILETIME* lastWriteTime);

// Owns one open key; closes it when it goes (win/scoped.h). Closing a predefined root does
// nothing. Open and Create replace the key held only when they succeed.
struct KeyTraits {
  using Handle = HKEY;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle key) { return key != nullptr; }
  static void Close(Handle key) { RegCloseKey(key); }
};

class ScopedKey : public ScopedOwner<KeyTraits> {
 public:
  using ScopedOwner::ScopedOwner;

  LSTATUS Open(HKEY parent, const char* subKey, DWORD samDesired) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyEx(parent, subKey, 0, samDesired, &key);
    if (status == static_cast<LSTATUS>(ERROR_SUCCESS)) Reset(key);
    return status;
  }
  LSTATUS Create(HKEY parent, const char* subKey, DWORD samDesired, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyEx(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, samDesired,
                                    nullptr, &key, disposition);
    if (status == static_cast<LSTATUS>(ERROR_SUCCESS)) Reset(key);
    return status;
  }
};

// Typed helpers over RegQueryValueEx/RegSetValueEx. The readers return nothing when the value is
// missing, unreadable or of another type (REG_SZ and REG_EXPAND_SZ both read as strings).
std::optional<DWORD> RegReadDword(HKEY key, const char* valueName);
std::optional<std::string> RegReadString(HKEY key, const char* valueName);
std::optional<std::vector<std::string>> RegReadMultiString(HKEY key, const char* valueName);
LSTATUS RegWriteDword(HKEY key, const char* valueName, DWORD value);
LSTATUS RegWriteString(HKEY key, const char* valueName, std::string_view value,
                       DWORD type = REG_SZ);
LSTATUS RegWriteMultiString(HKEY key, const char* valueName,
                            const std::vector<std::string>& values);

}  // namespace win
