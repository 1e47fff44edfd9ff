// Files, folders, known folders and file security over the Windows API. Paths are UTF-8 here
// and UTF-16 at the system; "/" is accepted as a separator as the system accepts it.
#include "win/files.h"

#include <algorithm>
#include <cstring>

#include "native/boundary.h"
#include "native/security_attributes.h"

#include <sddl.h>

#undef ConvertStringSecurityDescriptorToSecurityDescriptor

#include <aclapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#undef CreateFile
#undef GetFileAttributes
#undef CreateDirectory
#undef SHCreateDirectory
#undef RemoveDirectory
#undef DeleteFile
#undef PathFileExists
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef GetLogicalDriveStrings
#undef GetDriveType
#undef SHGetFolderPath
#undef SHGetSpecialFolderPath
#undef GetPrivateProfileString
#undef GetPrivateProfileInt
#undef GetNamedSecurityInfo
#undef SetNamedSecurityInfo
#undef GetFileSecurity
#undef SetFileSecurity
#undef SetEntriesInAcl
#undef EXPLICIT_ACCESS

namespace win {

using native::FromNative;
using native::ToNative;

namespace {

// A path argument; `ok` false (ERROR_NO_UNICODE_TRANSLATION) when it is not UTF-8.
struct Path {
  explicit Path(const char* text) : arg(text) {}
  // A missing path counts as not ok, so a null pointer stops at the same test as text that did not
  // convert.
  bool ok() const { return arg.ok && arg.present; }
  const wchar_t* get() const { return arg.get(); }
  native::WideArg arg;
};

// Sets the last error and yields FALSE, so that a BOOL function can fail in a single return
// statement.
BOOL Fail(DWORD error) {
  ::SetLastError(error);
  return FALSE;
}

}  // namespace

// Failure is INVALID_HANDLE_VALUE, not null, so callers must compare with that value.
HANDLE CreateFile(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                  const SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                  DWORD flagsAndAttributes, HANDLE templateFile) {
  Path path(fileName);
  if (fileName == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!path.ok()) return INVALID_HANDLE_VALUE;
  // Kept in a local so that the converted attributes stay alive until the system call has
  // returned.
  native::NativeAttributes attributes(securityAttributes);
  if (!attributes.ok()) return INVALID_HANDLE_VALUE;
  return FromNative(::CreateFileW(path.get(), desiredAccess, shareMode, attributes.get(),
                                  creationDisposition, flagsAndAttributes, ToNative(templateFile)));
}

// Counts into a local, so the system has a place for the count even when the caller passes null.
// At the end of a file a synchronous read gives TRUE with zero bytes. A non-null overlapped must
// point to the system's own OVERLAPPED structure and, like the buffer, live until the request
// completes.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
  ::DWORD done = 0;
  const ::BOOL ok = ::ReadFile(ToNative(file), buffer, bytesToRead, &done,
                               static_cast<::OVERLAPPED*>(overlapped));
  if (bytesRead != nullptr) *bytesRead = done;
  return ok;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped) {
  ::DWORD done = 0;
  const ::BOOL ok = ::WriteFile(ToNative(file), buffer, bytesToWrite, &done,
                                static_cast<::OVERLAPPED*>(overlapped));
  if (bytesWritten != nullptr) *bytesWritten = done;
  return ok;
}

BOOL FlushFileBuffers(HANDLE file) {
  return ::FlushFileBuffers(ToNative(file));
}

// With distanceHigh the two halves form one 64-bit distance; without it the system takes distance
// as a signed 32-bit value. A returned low half of 0xFFFFFFFF can be a real position when
// distanceHigh is given, so only the last error tells it from a failure.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  ::LONG high = distanceHigh != nullptr ? *distanceHigh : 0;
  const ::DWORD low = ::SetFilePointer(ToNative(file), distance,
                                       distanceHigh != nullptr ? &high : nullptr, moveMethod);
  if (distanceHigh != nullptr) *distanceHigh = high;
  return low;
}

// The new position is stored only on success. A zero distance from FILE_CURRENT reads the position
// without moving it.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  ::LARGE_INTEGER move;
  move.QuadPart = distance.QuadPart;
  ::LARGE_INTEGER position;
  position.QuadPart = 0;
  if (!::SetFilePointerEx(ToNative(file), move, &position, moveMethod)) return FALSE;
  if (newPosition != nullptr) newPosition->QuadPart = position.QuadPart;
  return TRUE;
}

// The full size is the high half shifted by 32 bits plus the low half: 5 GiB gives high 1 and low
// 0x40000000. A caller that passes null for sizeHigh cannot tell that file from one of 1 GiB.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  ::DWORD high = 0;
  const ::DWORD low = ::GetFileSize(ToNative(file), &high);
  if (sizeHigh != nullptr) *sizeHigh = high;
  return low;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  ::LARGE_INTEGER real;
  if (!::GetFileSizeEx(ToNative(file), &real)) return FALSE;
  if (size != nullptr) size->QuadPart = real.QuadPart;
  return TRUE;
}

// Cuts or extends the file at its current position, so the file pointer must be placed first.
BOOL SetEndOfFile(HANDLE file) {
  return ::SetEndOfFile(ToNative(file));
}

DWORD GetFileAttributes(const char* fileName) {
  Path path(fileName);
  if (!path.ok()) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(path.get());
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ::BY_HANDLE_FILE_INFORMATION real;
  if (!::GetFileInformationByHandle(ToNative(file), &real)) return FALSE;
  info->dwFileAttributes = real.dwFileAttributes;
  info->dwVolumeSerialNumber = real.dwVolumeSerialNumber;
  info->nFileSizeHigh = real.nFileSizeHigh;
  info->nFileSizeLow = real.nFileSizeLow;
  info->nNumberOfLinks = real.nNumberOfLinks;
  info->nFileIndexHigh = real.nFileIndexHigh;
  info->nFileIndexLow = real.nFileIndexLow;
  return TRUE;
}

BOOL CreateDirectory(const char* pathName, const SECURITY_ATTRIBUTES* securityAttributes) {
  Path path(pathName);
  if (!path.ok()) return FALSE;
  native::NativeAttributes attributes(securityAttributes);
  if (!attributes.ok()) return FALSE;
  return ::CreateDirectoryW(path.get(), attributes.get());
}

// Creates missing parent folders too. The result is an error code, not a BOOL: zero is success.
int SHCreateDirectory(HWND /*owner*/, const char* pathName) {
  Path path(pathName);
  if (!path.ok()) return static_cast<int>(ERROR_BAD_PATHNAME);
  // The system's SHCreateDirectory wants a full path; a relative one is made full first, as the
  // other file calls take it relative to the current directory.
  wchar_t full[32768];
  const ::DWORD length = ::GetFullPathNameW(path.get(), 32768, full, nullptr);
  // The system returns the length without the terminator when the path fits and the size needed
  // when it does not, so 32768 or more means that full holds no usable path.
  if (length == 0 || length >= 32768) return static_cast<int>(ERROR_BAD_PATHNAME);
  return ::SHCreateDirectoryExW(nullptr, full, nullptr);
}

// The system removes only an empty folder, so its contents must go first.
BOOL RemoveDirectory(const char* pathName) {
  Path path(pathName);
  if (!path.ok()) return FALSE;
  return ::RemoveDirectoryW(path.get());
}

BOOL DeleteFile(const char* fileName) {
  Path path(fileName);
  if (!path.ok()) return FALSE;
  return ::DeleteFileW(path.get());
}

// Asks only whether attributes can be read, so folders count as well as files, and a path that may
// not be queried looks absent.
BOOL PathFileExists(const char* path) {
  Path wide(path);
  if (!wide.ok()) return FALSE;
  return ::GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
}

// Returns the length without the terminator when the text fits; otherwise it returns the size
// needed with the terminator and leaves the buffer alone. Sizes are UTF-8 bytes: for C:\Temp, a
// size of 8 copies the text and returns 7, while a size of 7 returns 8.
DWORD GetCurrentDirectory(DWORD size, char* buffer) {
  const ::DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return 0;
  std::wstring wide(needed, L'\0');
  const ::DWORD length = ::GetCurrentDirectoryW(needed, wide.data());
  // The directory belongs to the whole process, so another thread can set a longer one between the
  // two calls. The text then no longer fits and the result is 0.
  if (length == 0 || length >= needed) return 0;
  wide.resize(length);
  const std::string text = native::ToUtf8(wide);
  if (buffer == nullptr || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

BOOL SetCurrentDirectory(const char* pathName) {
  Path path(pathName);
  if (!path.ok()) return FALSE;
  return ::SetCurrentDirectoryW(path.get());
}

// ---- Logical drives ----------------------------------------------------------------------------

DWORD GetLogicalDriveStrings(DWORD size, char* buffer) {
  const ::DWORD needed = ::GetLogicalDriveStringsW(0, nullptr);
  if (needed == 0) return 0;
  std::wstring wide(needed, L'\0');
  const ::DWORD length = ::GetLogicalDriveStringsW(needed, wide.data());
  if (length == 0 || length >= needed) return 0;
  // Roots are drive letters, a colon and a backslash, so the narrow form has as many characters.
  const std::string roots = native::ToUtf8(std::wstring_view(wide.data(), length));
  const auto count = static_cast<DWORD>(roots.size());
  if (buffer == nullptr || size < count + 1) return count + 1;
  // Copied by length, because a string copy would stop at the null after the first root.
  std::memcpy(buffer, roots.data(), roots.size());
  buffer[count] = '\0';
  return count;
}

UINT GetDriveType(const char* rootPathName) {
  // Handled before Path, whose ok() would refuse null; to the system, null means the root of the
  // current directory.
  if (rootPathName == nullptr) return ::GetDriveTypeW(nullptr);
  Path root(rootPathName);
  if (!root.ok()) return 1;  // no drive's root
  return ::GetDriveTypeW(root.get());
}

// ---- Known folders -----------------------------------------------------------------------------

HRESULT SHGetFolderPath(HWND /*owner*/, int folder, HANDLE token, DWORD flags, char* path) {
  if (path == nullptr) return E_INVALIDARG;
  // No size is passed, so the buffer must hold MAX_PATH bytes. It is emptied first so that a later
  // failure leaves no old text in it.
  path[0] = '\0';
  wchar_t wide[MAX_PATH];
  const ::HRESULT hr = ::SHGetFolderPathW(nullptr, folder, ToNative(token), flags, wide);
  // S_FALSE means a valid folder id whose folder does not exist. It would pass a SUCCEEDED test,
  // so it is turned into a real failure code.
  if (hr != S_OK)
    return static_cast<HRESULT>(hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : hr);
  const std::string text = native::ToUtf8(wide);
  // A path within MAX_PATH wide characters can be longer in UTF-8: 200 characters of three bytes
  // each take 600. Such a path is refused, not cut.
  if (text.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(path, text.c_str(), text.size() + 1);
  return S_OK;
}

// Follows the buffer rule of SHGetFolderPath, but reports failure as FALSE. With create set, the
// system makes a missing folder.
BOOL SHGetSpecialFolderPath(HWND /*owner*/, char* path, int folder, BOOL create) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  path[0] = '\0';
  wchar_t wide[MAX_PATH];
  if (!::SHGetSpecialFolderPathW(nullptr, wide, folder, create)) return FALSE;
  const std::string text = native::ToUtf8(wide);
  if (text.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(path, text.c_str(), text.size() + 1);
  return TRUE;
}

HRESULT SHGetKnownFolderPath(const GUID& folderId, DWORD flags, HANDLE token, std::string& path) {
  const ::GUID id = ToNative(folderId);
  wchar_t* wide = nullptr;
  // The system allocates the text, which is copied into path on success and then released. The
  // release also runs after a failure, since CoTaskMemFree accepts null.
  const ::HRESULT hr = ::SHGetKnownFolderPath(id, flags, ToNative(token), &wide);
  if (SUCCEEDED(hr)) path = native::ToUtf8(wide);
  ::CoTaskMemFree(wide);
  // Windows reports an unknown id as "file not found"; win/ promises E_INVALIDARG for it.
  if (hr == static_cast<::HRESULT>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) {
    // A listed id keeps the "file not found" code, because its folder is what is missing. An id
    // outside the list becomes E_INVALIDARG, so a newly supported folder must be added here.
    const GUID known[] = {FOLDERID_ProgramData,  FOLDERID_LocalAppData,    FOLDERID_RoamingAppData,
                          FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_System,
                          FOLDERID_Windows};
    bool isKnown = false;
    for (const GUID& k : known) isKnown = isKnown || k == folderId;
    if (!isKnown) return E_INVALIDARG;
  }
  return static_cast<HRESULT>(hr);
}

// ---- Security ------------------------------------------------------------------------------

namespace {

// The parts FromNativeDescriptor is asked to read; other requested bits, such as the SACL, are
// masked out at that step.
constexpr DWORD kSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace

// Returns the error code itself. The descriptor from the system is freed whether or not it could
// be read, and out is replaced only on success.
DWORD GetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           SecurityDescriptor& out) {
  if (objectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  Path path(objectName);
  if (!path.ok())
    return objectName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NO_UNICODE_TRANSLATION;
  ::PSECURITY_DESCRIPTOR descriptor = nullptr;
  const ::DWORD error =
      ::GetNamedSecurityInfoW(path.get(), ::SE_FILE_OBJECT, securityInfo & kSecurityParts, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  SecurityDescriptor sd;
  const bool read = native::FromNativeDescriptor(descriptor, securityInfo & kSecurityParts, sd);
  ::LocalFree(descriptor);
  if (!read) return ERROR_INVALID_SECURITY_DESCR;
  out = std::move(sd);
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfo(const char* objectName, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                           const SecurityDescriptor& sd) {
  if (objectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  Path path(objectName);
  if (!path.ok())
    return objectName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NO_UNICODE_TRANSLATION;
  // A descriptor without a DACL would set a null DACL: full access for everyone.
  if ((securityInfo & DACL_SECURITY_INFORMATION) != 0 && !sd.daclPresent) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  native::NativeDescriptor descriptor(sd);
  if (!descriptor.ok()) return static_cast<DWORD>(::GetLastError());
  ::PSID owner = nullptr;
  ::PACL dacl = nullptr;
  ::BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted);
  ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  return ::SetNamedSecurityInfoW(
      const_cast<wchar_t*>(path.get()), ::SE_FILE_OBJECT, securityInfo,
      (securityInfo & OWNER_SECURITY_INFORMATION) ? owner : nullptr, nullptr,
      (securityInfo & DACL_SECURITY_INFORMATION) ? dacl : nullptr, nullptr);
}

BOOL GetFileSecurity(const char* fileName, DWORD requestedInformation, SecurityDescriptor& out) {
  Path path(fileName);
  if (!path.ok()) return FALSE;
  ::DWORD needed = 0;
  ::GetFileSecurityW(path.get(), requestedInformation, nullptr, 0, &needed);
  // The first call has no buffer and is expected to fail, reporting only the size. A size still at
  // zero means a real failure, such as a missing file.
  if (needed == 0) return FALSE;
  std::vector<BYTE> buffer(needed);
  if (!::GetFileSecurityW(path.get(), requestedInformation, buffer.data(), needed, &needed)) {
    return FALSE;
  }
  SecurityDescriptor sd;
  if (!native::FromNativeDescriptor(buffer.data(), requestedInformation & kSecurityParts, sd)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  out = std::move(sd);
  return TRUE;
}

BOOL SetFileSecurity(const char* fileName, DWORD securityInformation,
                     const SecurityDescriptor& sd) {
  Path path(fileName);
  if (!path.ok()) return FALSE;
  if ((securityInformation & DACL_SECURITY_INFORMATION) != 0 && !sd.daclPresent) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  native::NativeDescriptor descriptor(sd);
  if (!descriptor.ok()) return FALSE;
  return ::SetFileSecurityW(path.get(), securityInformation, descriptor.get());
}

// Merges entries into a copy of oldAcl. The result is stored as the last step, so a failure leaves
// newAcl unchanged, and both arguments may name the same vector.
DWORD SetEntriesInAcl(ULONG count, const EXPLICIT_ACCESS* entries, const std::vector<Ace>* oldAcl,
                      std::vector<Ace>& newAcl) {
  if (count != 0 && entries == nullptr) return ERROR_INVALID_PARAMETER;
  // The old list travels to the system inside a descriptor, and the new one comes back the same
  // way; trustees are SIDs.
  SecurityDescriptor old;
  // Set even when oldAcl is null, so that the merge then starts from a list without entries.
  old.daclPresent = true;
  if (oldAcl != nullptr) old.dacl = *oldAcl;
  native::NativeDescriptor oldDescriptor(old);
  if (!oldDescriptor.ok()) return ERROR_INVALID_PARAMETER;
  ::PACL oldList = nullptr;
  ::BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(oldDescriptor.get(), &present, &oldList, &defaulted);

  // Each SID stored here is allocated by the system and must be freed on every way out, including
  // a failure halfway: if the third entry is bad, the first two are released.
  std::vector<::PSID> sids;
  auto freeSids = [&sids] {
    for (::PSID sid : sids) ::LocalFree(sid);
  };
  std::vector<::EXPLICIT_ACCESS_W> real(count);
  for (ULONG i = 0; i < count; ++i) {
    const std::string sidText = SidFromAliasOrString(entries[i].trustee);
    const auto wide = native::ToWide(sidText);
    ::PSID sid = nullptr;
    // The order matters: the conversion to a SID runs only once the text is known to be non-empty
    // and wide can be dereferenced.
    if (sidText.empty() || !wide || !::ConvertStringSidToSidW(wide->c_str(), &sid)) {
      freeSids();
      return ERROR_INVALID_PARAMETER;
    }
    sids.push_back(sid);
    real[i].grfAccessPermissions = entries[i].grfAccessPermissions;
    // The cast relies on the access modes in win/ having the same numbers as the system's.
    real[i].grfAccessMode = static_cast<::ACCESS_MODE>(entries[i].grfAccessMode);
    real[i].grfInheritance = entries[i].grfInheritance;
    real[i].Trustee.TrusteeForm = ::TRUSTEE_IS_SID;
    real[i].Trustee.TrusteeType = ::TRUSTEE_IS_UNKNOWN;
    // With TRUSTEE_IS_SID the system reads this field as a pointer to a SID, not as text, hence
    // the cast.
    real[i].Trustee.ptstrName = static_cast<wchar_t*>(sid);
  }
  ::PACL merged = nullptr;
  const ::DWORD error =
      ::SetEntriesInAclW(count, real.empty() ? nullptr : real.data(), oldList, &merged);
  // The trustees in real point at these SIDs, so they can be freed only after the merge. The
  // merged list holds its own copies.
  freeSids();
  if (error != ERROR_SUCCESS) return error;
  ::SECURITY_DESCRIPTOR holder;
  ::InitializeSecurityDescriptor(&holder, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&holder, TRUE, merged, FALSE);
  SecurityDescriptor out;
  // The reader takes a descriptor, not a bare list, so holder wraps merged. It only points at the
  // list, which must stay allocated until this call is done.
  const bool read = native::FromNativeDescriptor(&holder, DACL_SECURITY_INFORMATION, out);
  ::LocalFree(merged);
  if (!read) return ERROR_INVALID_PARAMETER;
  newAcl = std::move(out.dacl);
  return ERROR_SUCCESS;
}

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName) {
  // The lists of names Windows gives for a null section or key, and its own file for a null
  // file name, are not part of this layer.
  if (section == nullptr || key == nullptr || fileName == nullptr ||
      (buffer == nullptr && size > 0)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const native::WideArg wideSection(section);
  const native::WideArg wideKey(key);
  const native::WideArg wideDefault(defaultValue);
  const native::WideArg wideFile(fileName);
  if (!wideSection.ok || !wideKey.ok || !wideDefault.ok || !wideFile.ok) return 0;
  // Read whole: a value that fills the buffer may go on.
  std::wstring value(256, L'\0');
  DWORD length = 0;
  for (;;) {
    length =
        ::GetPrivateProfileStringW(wideSection.get(), wideKey.get(), wideDefault.get(),
                                   value.data(), static_cast<DWORD>(value.size()), wideFile.get());
    if (length + 1 < value.size() || value.size() >= 65536) break;
    value.assign(value.size() * 2, L'\0');
  }
  const DWORD error = ::GetLastError();
  const std::string text = native::ToUtf8(std::wstring_view(value.data(), length));
  if (size == 0) return 0;
  const std::size_t bytes = Utf8CutLength(text, size - 1);
  std::memcpy(buffer, text.data(), bytes);
  buffer[bytes] = '\0';
  ::SetLastError(error);
  return static_cast<DWORD>(bytes);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  if (section == nullptr || key == nullptr || fileName == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<UINT>(defaultValue);
  }
  const native::WideArg wideSection(section);
  const native::WideArg wideKey(key);
  const native::WideArg wideFile(fileName);
  if (!wideSection.ok || !wideKey.ok || !wideFile.ok) return static_cast<UINT>(defaultValue);
  return ::GetPrivateProfileIntW(wideSection.get(), wideKey.get(), defaultValue, wideFile.get());
}

}  // namespace win
