// SIDs, ACLs and security descriptors in binary form over the Windows API. win/ lays them out
// as Windows does, so they pass through unchanged.
#include "win/security.h"

#include <cstring>
#include <utility>

#include "win/error.h"
#include "win/sync.h"

#include "native/boundary.h"
#include "native/security_attributes.h"

#include <aclapi.h>
#include <sddl.h>

#undef ConvertStringSidToSid
#undef ConvertSidToStringSid

namespace win {

static_assert(sizeof(ACL) == sizeof(::ACL));
static_assert(sizeof(SECURITY_DESCRIPTOR) == sizeof(::SECURITY_DESCRIPTOR));
static_assert(sizeof(ACL_SIZE_INFORMATION) == sizeof(::ACL_SIZE_INFORMATION));
static_assert(sizeof(TOKEN_USER) == sizeof(::TOKEN_USER));
static_assert(sizeof(TOKEN_OWNER) == sizeof(::TOKEN_OWNER));

namespace {

::PACL Native(PACL acl) {
  return reinterpret_cast<::PACL>(acl);
}

}  // namespace

BOOL ConvertStringSidToSid(const char* text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The conversion fails for text that is not valid UTF-8; such text cannot name a SID, so it gets
  // the same error as a malformed one.
  const auto wide = native::ToWide(text);
  if (!wide) {
    ::SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  ::PSID out = nullptr;
  // Windows allocates the SID, and the caller frees it with LocalFree. `*sid` is written only on
  // success.
  if (!::ConvertStringSidToSidW(wide->c_str(), &out)) return FALSE;
  *sid = out;
  return TRUE;
}

BOOL ConvertSidToStringSid(PSID sid, char** text) {
  if (text == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  wchar_t* wide = nullptr;
  if (!::ConvertSidToStringSidW(static_cast<::PSID>(sid), &wide)) return FALSE;
  const std::string value = native::ToUtf8(wide);
  ::LocalFree(wide);
  // The UTF-8 copy comes from LocalAlloc because callers of this API release the string with
  // LocalFree; memory from new or malloc would not match. The extra byte holds the terminator.
  auto* memory = static_cast<char*>(::LocalAlloc(LMEM_FIXED, value.size() + 1));
  if (memory == nullptr) return FALSE;
  std::memcpy(memory, value.c_str(), value.size() + 1);
  *text = memory;
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  return sid != nullptr && ::IsValidSid(static_cast<::PSID>(sid)) ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
  // Checking first gives a null or malformed SID a length of 0, as the Windows function has no
  // defined result for an invalid one.
  return IsValidSid(sid) ? ::GetLengthSid(static_cast<::PSID>(sid)) : 0;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  return ::InitializeSecurityDescriptor(descriptor, revision);
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
  ::BOOL isPresent = FALSE, isDefaulted = FALSE;
  ::PACL acl = nullptr;
  if (present == nullptr || dacl == nullptr || defaulted == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!::GetSecurityDescriptorDacl(descriptor, &isPresent, &acl, &isDefaulted)) return FALSE;
  *present = isPresent;
  // Without a DACL, `dacl` and `defaulted` keep the caller's values, so `present` must be read
  // first. A present DACL may still be null, which grants everyone access, unlike an empty one,
  // which grants none.
  if (isPresent) {
    *dacl = reinterpret_cast<PACL>(acl);
    *defaulted = isDefaulted;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted) {
  // The descriptor stores the pointer and does not copy the ACL, so the ACL must outlive the
  // descriptor's use.
  return ::SetSecurityDescriptorDacl(descriptor, present, Native(dacl), defaulted);
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  return ::SetSecurityDescriptorControl(descriptor, mask, bits);
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD size, DWORD revision) {
  return ::InitializeAcl(Native(acl), size, revision);
}

BOOL GetAclInformation(PACL acl, void* info, DWORD infoSize, ACL_INFORMATION_CLASS infoClass) {
  return ::GetAclInformation(Native(acl), info, infoSize,
                             static_cast<::ACL_INFORMATION_CLASS>(infoClass));
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return ::AddAccessAllowedAceEx(Native(acl), revision, flags, mask, static_cast<::PSID>(sid));
}

BOOL GetAce(PACL acl, DWORD index, void** ace) {
  return ::GetAce(Native(acl), index, ace);
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, void* aceList, DWORD length) {
  return ::AddAce(Native(acl), revision, startIndex, aceList, length);
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, DWORD securityInfo,
                      SecurityDescriptor& out) {
  if (objectType != SE_KERNEL_OBJECT && objectType != SE_FILE_OBJECT) {
    return ERROR_INVALID_PARAMETER;
  }
  constexpr DWORD kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ::PSECURITY_DESCRIPTOR descriptor = nullptr;
  const ::DWORD error =
      ::GetSecurityInfo(native::ToNative(handle), static_cast<::SE_OBJECT_TYPE>(objectType),
                        securityInfo & kParts, nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  SecurityDescriptor sd;
  const bool read = native::FromNativeDescriptor(descriptor, securityInfo & kParts, sd);
  ::LocalFree(descriptor);
  if (!read) return ERROR_INVALID_SECURITY_DESCR;
  out = std::move(sd);
  return ERROR_SUCCESS;
}

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (token == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::HANDLE opened = nullptr;
  if (!::OpenProcessToken(native::ToNative(process), desiredAccess, &opened)) return FALSE;
  *token = native::FromNative(opened);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* buffer,
                         DWORD length, DWORD* returnLength) {
  if (infoClass != TokenUser && infoClass != TokenOwner) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::DWORD needed = 0;
  const ::BOOL ok = ::GetTokenInformation(native::ToNative(token),
                                          static_cast<::TOKEN_INFORMATION_CLASS>(infoClass), buffer,
                                          length, &needed);
  if (returnLength != nullptr) *returnLength = needed;
  return ok;
}

}  // namespace win
