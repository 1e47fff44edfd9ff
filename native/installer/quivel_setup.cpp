// QuivelSetup.dll: the custom actions of the Windows Installer package (quivel.wxs). They run
// deferred, as the system account, with the installation folder as their data:
//
//   QuivelInstall    writes the install folder to "SOFTWARE\Varnel\Quivel\Path" (64-bit view),
//                    asks SetupAide.dll for the machine's answers and writes the Setup values
//                    the service reads, opens the product's keys with SetupAide's permission
//                    exports, and runs "QuivelSrv.exe /inst"
//   QuivelUninstall  runs "QuivelSrv.exe /uninst" and removes what the product left: its keys,
//                    its log folders, the driver's leftover list key
//   QuivelRollback   the same as QuivelUninstall for an installation that failed half way,
//                    without ever failing itself
//   QuivelFail       fails, so that a test can see an installation roll back
//
// Each step writes a line to the installer's log ("QuivelSetup: ...").
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kQuivelKey[] = L"SOFTWARE\\Varnel\\Quivel";
constexpr wchar_t kVarnelKey[] = L"SOFTWARE\\Varnel";
constexpr wchar_t kServiceName[] = L"Varnel Quivel";
constexpr wchar_t kDriverKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Quivel";
constexpr wchar_t kDriverName[] = L"Quivel";
constexpr DWORD kProgramWaitMs = 5 * 60 * 1000;

// One line in the installer's log.
void Log(MSIHANDLE install, const std::wstring& text) {
  const std::wstring line = L"QuivelSetup: " + text;
  const MSIHANDLE record = ::MsiCreateRecord(1);
  ::MsiRecordSetStringW(record, 0, line.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  ::MsiCloseHandle(record);
}

std::wstring Number(DWORD value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%lu", static_cast<unsigned long>(value));
  return text;
}

// The deferred action's data: the installation folder, without its trailing backslash.
std::wstring InstallFolder(MSIHANDLE install) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  ::MsiGetPropertyW(install, L"CustomActionData", none, &size);
  std::vector<wchar_t> text(size + 1, L'\0');
  size = static_cast<DWORD>(text.size());
  if (::MsiGetPropertyW(install, L"CustomActionData", text.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring folder(text.data(), size);
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

LONG WriteString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Creates `path` under HKEY_LOCAL_MACHINE in a view (KEY_WOW64_64KEY or KEY_WOW64_32KEY).
bool CreateKey(const wchar_t* path, REGSAM view, HKEY* key) {
  return ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE | view, nullptr, key, nullptr) == ERROR_SUCCESS;
}

// The answers of SetupAide.dll, from the folder just installed.
class SetupAide {
 public:
  explicit SetupAide(const std::wstring& folder) {
    const std::wstring path = folder + L"\\SetupAide.dll";
    module_ = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  ~SetupAide() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  SetupAide(const SetupAide&) = delete;
  SetupAide& operator=(const SetupAide&) = delete;
  bool loaded() const { return module_ != nullptr; }

  template <typename Fn>
  Fn Export(const char* decoratedName) const {
    return module_ != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                    ::GetProcAddress(module_, decoratedName)))
                              : nullptr;
  }

 private:
  HMODULE module_ = nullptr;
};

using QueryFn = BOOL(WINAPI*)();
using BiosBuildIdFn = DWORD(WINAPI*)(char* buffer, DWORD size);
using PermissionFn = DWORD(WINAPI*)(const char* account, const char* keyPath);

// The Setup values the service reads: "PhisicalDrive0IsSSD" and "BIOSBuildID" (64-bit view).
void WriteSetupValues(MSIHANDLE install, const SetupAide& aide) {
  HKEY setup = nullptr;
  if (!CreateKey(L"SOFTWARE\\Varnel\\Quivel\\Setup", KEY_WOW64_64KEY, &setup)) {
    Log(install, L"the Setup key cannot be made");
    return;
  }
  if (const auto onlySsd = aide.Export<QueryFn>("_HasOnlySsdInInternalDrive@0")) {
    const DWORD ssd = onlySsd() != FALSE ? 1 : 0;
    ::RegSetValueExW(setup, L"PhisicalDrive0IsSSD", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&ssd), sizeof ssd);
    Log(install, L"PhisicalDrive0IsSSD = " + Number(ssd));
  }
  if (const auto buildId = aide.Export<BiosBuildIdFn>("_GetBiosBuildID@8")) {
    char text[64] = {};
    // The library reads the firmware through WMI, on a thread with COM.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const DWORD filled = buildId(text, sizeof text - 1);
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (filled != 0) {
      std::wstring wide;
      for (const char* c = text; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
      WriteString(setup, L"BIOSBuildID", wide);
      Log(install, L"BIOSBuildID = " + wide);
    } else {
      Log(install, L"the firmware gives no BIOS build id; BIOSBuildID is not written");
    }
  }
  ::RegCloseKey(setup);
}

// The grants the service and the users need: LOCAL SERVICE may write the product's key
// (64-bit view), the users the 32-bit "SOFTWARE\Varnel".
bool GrantKeys(MSIHANDLE install, const SetupAide& aide) {
  const auto to64 = aide.Export<PermissionFn>("_RegSetAccessPermissionTo64Key@8");
  const auto to32 = aide.Export<PermissionFn>("_RegSetAccessPermission@8");
  if (to64 == nullptr || to32 == nullptr) {
    Log(install, L"SetupAide.dll lacks its permission exports");
    return false;
  }
  HKEY varnel32 = nullptr;
  if (!CreateKey(kVarnelKey, KEY_WOW64_32KEY, &varnel32)) {
    Log(install, L"the 32-bit Varnel key cannot be made");
    return false;
  }
  ::RegCloseKey(varnel32);
  const DWORD service = to64("LOCAL SERVICE", "SOFTWARE\\Varnel\\Quivel");
  Log(install, L"LOCAL SERVICE may write SOFTWARE\\Varnel\\Quivel: " + Number(service));
  const DWORD users = to32("Users", "SOFTWARE\\Varnel");
  Log(install, L"Users may write the 32-bit SOFTWARE\\Varnel: " + Number(users));
  return service == 0 && users == 0;
}

// Runs the service program with one switch and returns its exit code (or a large number when it
// could not be run or did not end).
DWORD RunService(MSIHANDLE install, const std::wstring& folder, const wchar_t* argument) {
  const std::wstring program = folder + L"\\QuivelSrv.exe";
  std::wstring line = L"\"" + program + L"\" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.c_str(), &startup, &process)) {
    const DWORD error = ::GetLastError();
    Log(install, L"QuivelSrv.exe cannot be started: error " + Number(error));
    return 0xFFFFFFFF;
  }
  DWORD exitCode = 0xFFFFFFFF;
  if (::WaitForSingleObject(process.hProcess, kProgramWaitMs) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &exitCode);
  } else {
    Log(install, std::wstring(L"QuivelSrv.exe ") + argument + L" did not end in 5 minutes");
    ::TerminateProcess(process.hProcess, exitCode);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  Log(install, std::wstring(L"QuivelSrv.exe ") + argument + L" exited " + Number(exitCode));
  return exitCode;
}

// Whether a service of that name is registered.
bool ServiceExists(const wchar_t* name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = ::OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  const bool exists = service != nullptr;
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return exists;
}

// Deletes a key and everything below it in a view; true when it is gone.
bool DeleteTree(const wchar_t* path, REGSAM view) {
  HKEY key = nullptr;
  const LONG opened =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WRITE | DELETE | view, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  ::RegDeleteTreeW(key, nullptr);
  ::RegCloseKey(key);
  return ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view, 0) == ERROR_SUCCESS;
}

// Deletes a key of a view when nothing is left in it (no values, no subkeys).
void DeleteIfEmpty(const wchar_t* path, REGSAM view) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
  DWORD subKeys = 1, values = 1;
  ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
  ::RegCloseKey(key);
  if (subKeys == 0 && values == 0) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, view, 0);
}

// Removes the file `name` from `folder` and then the folder and its parent "Varnel" when they
// are empty. Users may write in these folders, so nothing is followed through a link: a folder
// that is a reparse point is left alone, and only the one known file is deleted.
void RemoveDataFolder(MSIHANDLE install, const std::wstring& root, const wchar_t* name) {
  if (root.empty()) return;
  const std::wstring varnel = root + L"\\Varnel";
  const std::wstring folder = varnel + L"\\Quivel";
  for (const std::wstring& step : {varnel, folder}) {
    const DWORD attributes = ::GetFileAttributesW(step.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      Log(install, step + L" is not a plain folder; it is left as it is");
      return;
    }
  }
  ::DeleteFileW((folder + L"\\" + name).c_str());
  if (::RemoveDirectoryW(folder.c_str())) {
    ::RemoveDirectoryW(varnel.c_str());
    Log(install, folder + L" removed");
  } else {
    Log(install, folder + L" keeps files that are not the product's");
  }
}

std::wstring KnownFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  return SUCCEEDED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))
             ? std::wstring(path)
             : std::wstring();
}

// The local application-data folder of LOCAL SERVICE, where the service keeps "ISSC.log".
std::wstring LocalServiceData() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-19", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t raw[MAX_PATH] = {};
  DWORD size = sizeof raw - sizeof(wchar_t);
  const LONG read = ::RegQueryValueExW(key, L"ProfileImagePath", nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(raw), &size);
  ::RegCloseKey(key);
  if (read != ERROR_SUCCESS) return {};
  wchar_t expanded[MAX_PATH] = {};
  const DWORD length = ::ExpandEnvironmentStringsW(raw, expanded, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(expanded) + L"\\AppData\\Local";
}

// Everything the product leaves behind once its service is gone.
void RemoveProductTraces(MSIHANDLE install) {
  const bool quivel64 = DeleteTree(kQuivelKey, KEY_WOW64_64KEY);
  const bool quivel32 = DeleteTree(kQuivelKey, KEY_WOW64_32KEY);
  Log(install, std::wstring(L"SOFTWARE\\Varnel\\Quivel ") +
                   (quivel64 && quivel32 ? L"removed" : L"could not be removed"));
  DeleteIfEmpty(kVarnelKey, KEY_WOW64_64KEY);
  DeleteIfEmpty(kVarnelKey, KEY_WOW64_32KEY);
  // The service's installation makes the driver's list key even when the driver service
  // cannot be made; without the driver service it is the product's leftover.
  if (!ServiceExists(kDriverName) && DeleteTree(kDriverKey, KEY_WOW64_64KEY)) {
    Log(install, L"the driver's leftover key is removed");
  }
  RemoveDataFolder(install, KnownFolder(CSIDL_COMMON_APPDATA), L"KLVQUIV.log");
  RemoveDataFolder(install, LocalServiceData(), L"ISSC.log");
  RemoveDataFolder(install, KnownFolder(CSIDL_LOCAL_APPDATA), L"ISSC.log");
}

UINT Uninstall(MSIHANDLE install, bool mayFail) {
  const std::wstring folder = InstallFolder(install);
  if (folder.empty()) {
    Log(install, L"no installation folder given");
    return mayFail ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
  }
  if (::GetFileAttributesW((folder + L"\\QuivelSrv.exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    RunService(install, folder, L"/uninst");
  }
  if (ServiceExists(kServiceName)) {
    Log(install, L"the service \"Varnel Quivel\" is still registered");
    if (mayFail) return ERROR_INSTALL_FAILURE;
  }
  RemoveProductTraces(install);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" __declspec(dllexport) UINT WINAPI QuivelInstall(MSIHANDLE install) {
  const std::wstring folder = InstallFolder(install);
  if (folder.empty()) {
    Log(install, L"no installation folder given");
    return ERROR_INSTALL_FAILURE;
  }
  HKEY path = nullptr;
  if (!CreateKey(L"SOFTWARE\\Varnel\\Quivel\\Path", KEY_WOW64_64KEY, &path)) {
    Log(install, L"the Path key cannot be made");
    return ERROR_INSTALL_FAILURE;
  }
  const LONG written = WriteString(path, nullptr, folder);
  ::RegCloseKey(path);
  if (written != ERROR_SUCCESS) {
    Log(install, L"the install folder cannot be written: error " + Number(written));
    return ERROR_INSTALL_FAILURE;
  }
  Log(install, L"SOFTWARE\\Varnel\\Quivel\\Path = " + folder);

  const SetupAide aide(folder);
  if (!aide.loaded()) {
    Log(install, L"SetupAide.dll cannot be loaded: error " + Number(::GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  WriteSetupValues(install, aide);
  if (!GrantKeys(install, aide)) return ERROR_INSTALL_FAILURE;

  // Without the product's kernel driver beside it the program installs the service and reports
  // the driver's failure (exit code 1); the service itself must be there.
  const DWORD exitCode = RunService(install, folder, L"/inst");
  if (!ServiceExists(kServiceName)) {
    Log(install, L"the service \"Varnel Quivel\" was not installed");
    return ERROR_INSTALL_FAILURE;
  }
  if (exitCode != 0) {
    Log(install,
        L"the service is installed; its driver Quivel.sys is not (it is not beside "
        L"the service)");
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT WINAPI QuivelUninstall(MSIHANDLE install) {
  return Uninstall(install, true);
}

extern "C" __declspec(dllexport) UINT WINAPI QuivelRollback(MSIHANDLE install) {
  Log(install, L"the installation is rolled back");
  return Uninstall(install, false);
}

extern "C" __declspec(dllexport) UINT WINAPI QuivelFail(MSIHANDLE install) {
  Log(install, L"failing on request (QUIVELFAILWHENDEFERRED)");
  return ERROR_INSTALL_FAILURE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
