// Named kernel objects of the service, made with their descriptor and checked for squatters.
#include "engine/service_objects.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file_mapping.h"
#include "win/process.h"
#include "win/security.h"
#include "win/ui.h"

namespace {

struct SquatReports {
  std::mutex mu;
  SquattedNameReporter reporter = nullptr;
  std::set<std::string> reported;
};

SquatReports& Reports() {
  return win::ProcessSingleton<SquatReports>();
}

void ReportSquatted(const char* name) {
  SquatReports& reports = Reports();
  SquattedNameReporter reporter = nullptr;
  {
    std::lock_guard lock(reports.mu);
    if (!reports.reported.insert(name).second) return;
    reporter = reports.reporter;
  }
  if (reporter != nullptr) reporter(name);
}

// One SID of the process's token, as text (empty where the token cannot be read).
std::string TokenSid(win::HANDLE token, win::TOKEN_INFORMATION_CLASS infoClass) {
  win::DWORD needed = 0;
  win::GetTokenInformation(token, infoClass, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<win::BYTE> buffer(needed);
  if (win::GetTokenInformation(token, infoClass, buffer.data(), needed, &needed) == win::FALSE) {
    return {};
  }
  win::PSID sid = nullptr;
  if (infoClass == win::TokenUser) {
    win::TOKEN_USER user;
    std::memcpy(&user, buffer.data(), sizeof user);
    sid = user.User.Sid;
  } else {
    win::TOKEN_OWNER owner;
    std::memcpy(&owner, buffer.data(), sizeof owner);
    sid = owner.Owner;
  }
  char* text = nullptr;
  if (win::IsValidSid(sid) == win::FALSE || win::ConvertSidToStringSid(sid, &text) == win::FALSE) {
    return {};
  }
  std::string out = text;
  win::LocalFree(text);
  return out;
}

// The owner this process gives what it makes, and its account where trusting that adds
// nothing: an administrator's elevated token (whose owner is the Administrators group) has the
// same user as the ordinary token the same person runs, so that user is not trusted there.
struct OwnSids {
  std::string owner;
  std::string trustedUser;
  OwnSids() {
    win::HANDLE token = nullptr;
    if (win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token) == win::FALSE) {
      return;
    }
    owner = TokenSid(token, win::TokenOwner);
    if (owner != win::SID_BUILTIN_ADMINISTRATORS) trustedUser = TokenSid(token, win::TokenUser);
    win::CloseHandle(token);
  }
};

// Whether the object behind a handle that a create opened was made by the service side.
bool MadeByServiceSide(win::HANDLE handle) {
  win::SecurityDescriptor sd;
  if (win::GetSecurityInfo(handle, win::SE_KERNEL_OBJECT, win::OWNER_SECURITY_INFORMATION, sd) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  return IsServiceSideOwner(sd.owner);
}

NamedObject Make(const char* name, const char* sddl,
                 const std::function<win::HANDLE(const win::SECURITY_ATTRIBUTES*)>& create) {
  NamedObject result;
  win::SecurityDescriptor sd;
  // Without its descriptor the object would take the service's default access rules: better
  // none than a different one.
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, sd)) {
    result.error = win::GetLastError();
    return result;
  }
  const win::SECURITY_ATTRIBUTES sa{&sd, win::FALSE};
  win::HANDLE handle = create(&sa);
  const win::DWORD error = win::GetLastError();
  if (handle == nullptr) {
    result.error = error;
    // Another account's object that the service may not open, or an object of another kind.
    if (error == win::ERROR_ACCESS_DENIED || error == win::ERROR_INVALID_HANDLE) {
      result.origin = NamedObjectOrigin::kSquatted;
      ReportSquatted(name);
    }
    return result;
  }
  if (error != win::ERROR_ALREADY_EXISTS) {
    result.handle = handle;
    result.origin = NamedObjectOrigin::kMade;
    return result;
  }
  if (!MadeByServiceSide(handle)) {
    win::CloseHandle(handle);
    result.origin = NamedObjectOrigin::kSquatted;
    result.error = win::ERROR_ALREADY_EXISTS;
    ReportSquatted(name);
    return result;
  }
  result.handle = handle;
  result.origin = NamedObjectOrigin::kOpened;
  return result;
}

}  // namespace

bool IsServiceSideOwner(std::string_view sid) {
  return sid == win::SID_LOCAL_SYSTEM || sid == win::SID_BUILTIN_ADMINISTRATORS ||
         sid == win::SID_LOCAL_SERVICE || IsOwnAccount(sid);
}

bool IsOwnAccount(std::string_view sid) {
  const OwnSids& own = win::ProcessSingleton<OwnSids>();
  return !sid.empty() && (sid == own.owner || sid == own.trustedUser);
}

NamedObject CreateServiceEvent(const char* name, bool manualReset, const char* sddl) {
  return Make(name, sddl, [&](const win::SECURITY_ATTRIBUTES* sa) {
    return win::CreateEvent(sa, manualReset ? win::TRUE : win::FALSE, win::FALSE, name);
  });
}

NamedObject CreateServiceMutex(const char* name, const char* sddl) {
  return Make(name, sddl, [&](const win::SECURITY_ATTRIBUTES* sa) {
    return win::CreateMutex(sa, win::FALSE, name);
  });
}

NamedObject CreateServiceSection(const char* name, win::DWORD bytes, const char* sddl) {
  return Make(name, sddl, [&](const win::SECURITY_ATTRIBUTES* sa) {
    return win::CreateFileMapping(win::INVALID_HANDLE_VALUE, sa, win::PAGE_READWRITE, 0, bytes,
                                  name);
  });
}

void SetSquattedNameReporter(SquattedNameReporter reporter) {
  SquatReports& reports = Reports();
  std::lock_guard lock(reports.mu);
  reports.reporter = reporter;
}

bool AcquireMutexBounded(win::HANDLE mutex, win::DWORD timeoutMs) {
  if (mutex == nullptr) return false;
  const win::DWORD wait = win::WaitForSingleObject(mutex, timeoutMs);
  return wait == win::WAIT_OBJECT_0 || wait == win::WAIT_ABANDONED_0;
}
