// The registry over the Windows API. Key and value names are UTF-8 here and UTF-16 at the
// system; value data passes through as the bytes the system stores. Name sizes count UTF-8
// bytes, so names are read whole from the system and measured after conversion. The typed
// helpers are written once for both implementations (win/common/registry_values.cpp).
#include "win/registry.h"

#include <cstring>

#include "native/boundary.h"
#include "native/security_attributes.h"

#undef RegOpenKeyEx
#undef RegCreateKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteValue
#undef RegEnumKeyEx
#undef RegEnumValue
#undef RegDeleteKey
#undef RegDeleteKeyEx
#undef RegDeleteTree
#undef RegQueryInfoKey

namespace win {

namespace {

::HKEY Key(HKEY key) {
  return reinterpret_cast<::HKEY>(key);
}

LSTATUS Status(::LONG status) {
  return static_cast<LSTATUS>(status);
}

FILETIME FromNativeTime(const ::FILETIME& time) {
  FILETIME out;
  out.dwLowDateTime = time.dwLowDateTime;
  out.dwHighDateTime = time.dwHighDateTime;
  return out;
}

// Converts a name argument; nothing for text that is not UTF-8.
struct Name {
  explicit Name(const char* text) : arg(text) {}
  const wchar_t* get() const { return arg.get(); }
  bool ok() const { return arg.ok; }
  native::WideArg arg;
};

// Copies a name with its terminator into a buffer of *size chars; false when it does not fit.
bool CopyName(const std::string& name, char* buffer, DWORD* size) {
  // On entry *size counts the terminator, on return it does not. A name of 3 bytes needs *size of
  // at least 4 and sets it to 3. When the name does not fit, *size and the buffer keep their
  // contents.
  if (buffer == nullptr || name.size() >= *size) return false;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *size = static_cast<DWORD>(name.size());
  return true;
}

// Counts UTF-16 units: the registry's limit of 16383 for a value name, plus the terminator. One
// enumeration call can therefore fetch any name whole.
constexpr ::DWORD kValueNameChars = 16384;

}  // namespace

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD samDesired, HKEY* result) {
  if (result == nullptr) return Status(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  Name name(subKey);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  ::HKEY opened = nullptr;
  const ::LONG status = ::RegOpenKeyExW(Key(key), name.get(), options, samDesired, &opened);
  // The handle was cleared before the first step that can fail after the null check, so the caller
  // sees either an opened key or null.
  if (status == ERROR_SUCCESS) *result = reinterpret_cast<HKEY>(opened);
  return Status(status);
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* /*className*/,
                       DWORD options, DWORD samDesired, const SECURITY_ATTRIBUTES* sa, HKEY* result,
                       DWORD* disposition) {
  if (result == nullptr) return Status(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  Name name(subKey);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  native::NativeAttributes attributes(sa);
  // The attribute conversion reports through the last error, while registry functions return their
  // status, so the code is carried over here.
  if (!attributes.ok()) return Status(static_cast<::LONG>(::GetLastError()));
  ::HKEY created = nullptr;
  ::DWORD how = 0;
  // A null subkey name is replaced by an empty string because the system call wants a string
  // there. The class name is not passed on.
  const ::LONG status =
      ::RegCreateKeyExW(Key(key), name.get() != nullptr ? name.get() : L"", reserved, nullptr,
                        options, samDesired, attributes.get(), &created, &how);
  if (status == ERROR_SUCCESS) {
    *result = reinterpret_cast<HKEY>(created);
    if (disposition != nullptr) *disposition = how;
  }
  return Status(status);
}

LSTATUS RegCloseKey(HKEY key) {
  return Status(::RegCloseKey(Key(key)));
}

LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                        DWORD* dataSize) {
  Name name(valueName);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  ::DWORD valueType = 0;
  ::DWORD size = dataSize != nullptr ? *dataSize : 0;
  if (data == nullptr) {
    const ::LONG status =
        ::RegQueryValueExW(Key(key), name.get(), reinterpret_cast<::DWORD*>(reserved), &valueType,
                           nullptr, dataSize != nullptr ? &size : nullptr);
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      if (type != nullptr) *type = valueType;
      if (dataSize != nullptr) *dataSize = size;
    }
    return Status(status);
  }
  if (dataSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  // Read into a buffer of our own, so that a failed read leaves the caller's bytes untouched.
  // It is never null, not even for a size of 0: a null buffer would make the call a size query
  // that succeeds, where a caller's buffer of no bytes must get ERROR_MORE_DATA.
  const ::DWORD capacity = size;
  std::vector<BYTE> buffer(capacity > 0 ? capacity : 1);
  const ::LONG status = ::RegQueryValueExW(
      Key(key), name.get(), reinterpret_cast<::DWORD*>(reserved), &valueType, buffer.data(), &size);
  if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    if (type != nullptr) *type = valueType;
    *dataSize = size;
  }
  if (status == ERROR_SUCCESS && size > 0 && size <= capacity) {
    std::memcpy(data, buffer.data(), size);
  }
  return Status(status);
}

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD dataSize) {
  Name name(valueName);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  // The data is not converted, so string types must arrive as UTF-16 bytes with their terminator,
  // as RegWriteString prepares them.
  return Status(::RegSetValueExW(Key(key), name.get(), reserved, type, data, dataSize));
}

LSTATUS RegDeleteValue(HKEY key, const char* valueName) {
  Name name(valueName);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  return Status(::RegDeleteValueW(Key(key), name.get()));
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                     char* className, DWORD* classSize, FILETIME* lastWriteTime) {
  if (nameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  wchar_t wide[REG_MAX_KEY_NAME + 1];
  ::DWORD wideSize = REG_MAX_KEY_NAME + 1;
  ::FILETIME written{};
  const ::LONG status =
      ::RegEnumKeyExW(Key(key), index, wide, &wideSize, reinterpret_cast<::DWORD*>(reserved),
                      nullptr, nullptr, &written);
  if (status != ERROR_SUCCESS) return Status(status);
  // On success wideSize excludes the terminator, so the view covers exactly the name. If the UTF-8
  // form does not fit, *nameSize is not updated; RegQueryInfoKey's maxSubKeyLen plus one gives a
  // sufficient size.
  if (!CopyName(native::ToUtf8(std::wstring_view(wide, wideSize)), name, nameSize)) {
    return Status(ERROR_MORE_DATA);
  }
  // Class names are not read from the system; callers get an empty one.
  if (className != nullptr && classSize != nullptr && *classSize > 0) className[0] = '\0';
  if (classSize != nullptr) *classSize = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = FromNativeTime(written);
  return Status(ERROR_SUCCESS);
}

LSTATUS RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize, DWORD* reserved,
                     DWORD* type, BYTE* data, DWORD* dataSize) {
  if (valueNameSize == nullptr) return Status(ERROR_INVALID_PARAMETER);
  // Held on the heap, since 16384 wide characters take 32 KB.
  std::wstring wide(kValueNameChars, L'\0');
  ::DWORD wideSize = kValueNameChars;
  ::DWORD valueType = 0;
  ::DWORD size = 0;
  ::LONG status = ::RegEnumValueW(Key(key), index, wide.data(), &wideSize,
                                  reinterpret_cast<::DWORD*>(reserved), &valueType, nullptr, &size);
  // The first call, made without a data buffer, yields the name, the type and the size needed for
  // the second.
  if (status != ERROR_SUCCESS) return Status(status);
  std::vector<BYTE> buffer(size);
  if (data != nullptr && size > 0) {
    // The data, read into a buffer of our own (the value may have changed since).
    wideSize = kValueNameChars;
    // The name size had to be reset because the first call replaced it with the name's length. If
    // the data has grown since, this call fails and none of the caller's outputs has been touched.
    status =
        ::RegEnumValueW(Key(key), index, wide.data(), &wideSize,
                        reinterpret_cast<::DWORD*>(reserved), &valueType, buffer.data(), &size);
    if (status != ERROR_SUCCESS) return Status(status);
  }
  const std::string text = native::ToUtf8(std::wstring_view(wide.data(), wideSize));
  // Both size checks come before the copying, so a name or data that does not fit leaves the
  // caller's two buffers unchanged.
  if (text.size() + 1 > *valueNameSize || valueName == nullptr) return Status(ERROR_MORE_DATA);
  if (data != nullptr && dataSize != nullptr && size > *dataSize) {
    *dataSize = size;
    return Status(ERROR_MORE_DATA);
  }
  // The result can be ignored: the check above already ruled out a null buffer and a name that
  // does not fit.
  CopyName(text, valueName, valueNameSize);
  if (type != nullptr) *type = valueType;
  if (data != nullptr && size > 0) std::memcpy(data, buffer.data(), size);
  if (dataSize != nullptr) *dataSize = size;
  return Status(ERROR_SUCCESS);
}

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
  Name name(subKey);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  return Status(::RegDeleteKeyW(Key(key), name.get() != nullptr ? name.get() : L""));
}

LSTATUS RegDeleteKeyEx(HKEY key, const char* subKey, DWORD samDesired, DWORD reserved) {
  Name name(subKey);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  // samDesired selects the 32-bit or 64-bit view of the registry in which the key is deleted.
  return Status(
      ::RegDeleteKeyExW(Key(key), name.get() != nullptr ? name.get() : L"", samDesired, reserved));
}

LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
  Name name(subKey);
  if (!name.ok()) return Status(ERROR_NO_UNICODE_TRANSLATION);
  // Unlike in RegDeleteKey, a null name stays null here. The system then empties the key itself,
  // removing its subkeys and values.
  return Status(::RegDeleteTreeW(Key(key), name.get()));
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                BOOL async) {
  // One call covers one notification, so a caller that keeps watching must register again after
  // each change. With async false the call blocks until a change comes.
  return Status(
      ::RegNotifyChangeKeyValue(Key(key), watchSubtree, filter, native::ToNative(event), async));
}

LSTATUS RegGetKeySecurity(HKEY key, DWORD info, SecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return Status(ERROR_INVALID_PARAMETER);
  ::DWORD size = 0;
  ::LONG status = ::RegGetKeySecurity(Key(key), info, nullptr, &size);
  // This call only asks for the size, so a complaint about the missing buffer is the expected
  // answer.
  if (status != ERROR_INSUFFICIENT_BUFFER && status != ERROR_SUCCESS) return Status(status);
  std::vector<BYTE> buffer(size);
  status = ::RegGetKeySecurity(Key(key), info, buffer.data(), &size);
  if (status != ERROR_SUCCESS) return Status(status);
  // Parsed into a local first, so *descriptor changes only when everything has succeeded.
  SecurityDescriptor out;
  if (!native::FromNativeDescriptor(buffer.data(), info, out)) return Status(ERROR_INVALID_DATA);
  *descriptor = std::move(out);
  return Status(ERROR_SUCCESS);
}

LSTATUS RegSetKeySecurity(HKEY key, DWORD info, const SecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return Status(ERROR_INVALID_PARAMETER);
  // A descriptor without a DACL would set a null DACL: full access for everyone.
  if ((info & REG_DACL_SECURITY_INFORMATION) != 0 && !descriptor->daclPresent) {
    return Status(ERROR_INVALID_SECURITY_DESCR);
  }
  native::NativeDescriptor sd(*descriptor);
  if (!sd.ok()) return Status(static_cast<::LONG>(::GetLastError()));
  return Status(::RegSetKeySecurity(Key(key), info, sd.get()));
}

LSTATUS RegGetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR buffer, DWORD* size) {
  // This overload hands over the system's raw descriptor. *size is written back whatever the
  // status, so a caller whose buffer was too small learns the size it needs.
  if (size == nullptr) return Status(ERROR_INVALID_PARAMETER);
  ::DWORD inOut = *size;
  const ::LONG status = ::RegGetKeySecurity(Key(key), info, buffer, &inOut);
  *size = inOut;
  return Status(status);
}

LSTATUS RegSetKeySecurity(HKEY key, DWORD info, PSECURITY_DESCRIPTOR descriptor) {
  if (native::SetsNullDacl(descriptor, info)) return Status(ERROR_INVALID_SECURITY_DESCR);
  return Status(::RegSetKeySecurity(Key(key), info, descriptor));
}

LSTATUS RegQueryInfoKey(HKEY key, char* className, DWORD* classSize, DWORD* reserved,
                        DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                        DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptorSize,
                        FILETIME* lastWriteTime) {
  ::DWORD keyCount = 0, valueCount = 0, longestValue = 0, sdSize = 0;
  ::FILETIME written{};
  // The system's own name lengths are not requested, as they count UTF-16 units.
  const ::LONG status = ::RegQueryInfoKeyW(
      Key(key), nullptr, nullptr, reinterpret_cast<::DWORD*>(reserved), &keyCount, nullptr, nullptr,
      &valueCount, nullptr, &longestValue, &sdSize, &written);
  if (status != ERROR_SUCCESS) return Status(status);
  // The longest names in UTF-8 bytes: measured name by name.
  DWORD longestKeyName = 0;
  // Measuring costs one system call per subkey, so it is done only on request.
  if (maxSubKeyLen != nullptr) {
    wchar_t wide[REG_MAX_KEY_NAME + 1];
    for (::DWORD i = 0; i < keyCount; ++i) {
      ::DWORD size = REG_MAX_KEY_NAME + 1;
      if (::RegEnumKeyExW(Key(key), i, wide, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        // Keys may vanish after the count was taken. The measuring then stops and the longest name
        // so far is reported.
        break;
      }
      // The length leaves out the terminator, so a buffer needs one byte more. A name of four
      // units with one accented Latin letter measures 5 bytes.
      const auto length = static_cast<DWORD>(native::ToUtf8(std::wstring_view(wide, size)).size());
      if (length > longestKeyName) longestKeyName = length;
    }
  }
  DWORD longestValueName = 0;
  if (maxValueNameLen != nullptr) {
    std::wstring wide(kValueNameChars, L'\0');
    for (::DWORD i = 0; i < valueCount; ++i) {
      ::DWORD size = kValueNameChars;
      // Type and data are passed as null because only the name is measured.
      if (::RegEnumValueW(Key(key), i, wide.data(), &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      const auto length =
          static_cast<DWORD>(native::ToUtf8(std::wstring_view(wide.data(), size)).size());
      if (length > longestValueName) longestValueName = length;
    }
  }
  if (className != nullptr && classSize != nullptr && *classSize > 0) className[0] = '\0';
  if (classSize != nullptr) *classSize = 0;
  if (subKeys != nullptr) *subKeys = keyCount;
  if (maxSubKeyLen != nullptr) *maxSubKeyLen = longestKeyName;
  if (maxClassLen != nullptr) *maxClassLen = 0;
  if (values != nullptr) *values = valueCount;
  if (maxValueNameLen != nullptr) *maxValueNameLen = longestValueName;
  // This is a length of stored data in bytes, so it needs no conversion.
  if (maxValueLen != nullptr) *maxValueLen = longestValue;
  if (securityDescriptorSize != nullptr) *securityDescriptorSize = sdSize;
  if (lastWriteTime != nullptr) *lastWriteTime = FromNativeTime(written);
  return Status(ERROR_SUCCESS);
}

}  // namespace win
