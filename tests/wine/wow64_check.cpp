// The 32-bit programs' writes under Wine on a 64-bit prefix, for wow64_e2e to check with Wine's
// own reg.exe and the prefix's folders (never through this layer):
//   write   the product's writers: a Quivel setting and a KELVOV data value (both in the
//           default view, which for a 32-bit process is the 32-bit one), then starts the
//           64-bit reg.exe through Sysnative and the 32-bit one through System32 to write a
//           value each without a view flag, and writes a file through each of the two folders;
//   read    prints what the readers find: a Quivel setting that reg.exe wrote in the 64-bit
//           view, and the data value written before;
//   grant DLL   SetupAide's two permission exports on a key that exists in one view only.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/config_keys.h"
#include "win/files.h"
#include "win/modules.h"
#include "win/powrprof.h"
#include "win/process.h"
#include "win/process_create.h"
#include "win/sync.h"

namespace {

std::string SystemRoot() {
  char root[win::MAX_PATH] = {};
  const win::DWORD length = win::ExpandEnvironmentStrings("%SystemRoot%", root, win::MAX_PATH);
  return length > 1 && length <= win::MAX_PATH ? std::string(root) : std::string("C:\\windows");
}

// Runs a program to its end; its exit code, or 99 when it cannot be started.
win::DWORD Run(const std::string& image, std::string line) {
  win::STARTUPINFO startup{};
  win::PROCESS_INFORMATION started{};
  if (!win::CreateProcess(image.c_str(), line.data(), nullptr, nullptr, win::FALSE, 0, nullptr,
                          nullptr, &startup, &started)) {
    return 99;
  }
  win::WaitForSingleObject(started.hProcess, 60000);
  win::DWORD exitCode = 99;
  win::GetExitCodeProcess(started.hProcess, &exitCode);
  win::CloseHandle(started.hThread);
  win::CloseHandle(started.hProcess);
  return exitCode;
}

bool WriteText(const std::string& path, const char* text) {
  const win::HANDLE file = win::CreateFile(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  win::DWORD written = 0;
  const bool ok = win::WriteFile(file, text, static_cast<win::DWORD>(std::strlen(text)), &written,
                                 nullptr) != win::FALSE;
  win::CloseHandle(file);
  return ok;
}

int Write() {
  std::printf("WriteConfigDword %lu\n",
              static_cast<unsigned long>(
                  WriteConfigDword("SOFTWARE\\Varnel\\Quivel\\Settings", "Wow64Check", 7)));
  std::printf("WriteDataDword %lu\n",
              static_cast<unsigned long>(WriteDataDword("AutomaticOddDisable", 1)));
  const std::string root = SystemRoot();
  const std::string add = " add HKLM\\SOFTWARE\\QuivelWow64Check /v ";
  std::printf("reg through Sysnative %lu\n",
              static_cast<unsigned long>(
                  Run(root + "\\Sysnative\\reg.exe", "reg.exe" + add + "Sysnative /d 64 /f")));
  std::printf("reg through System32 %lu\n",
              static_cast<unsigned long>(
                  Run(root + "\\System32\\reg.exe", "reg.exe" + add + "System32 /d 32 /f")));
  std::printf("file through Sysnative %d\n",
              WriteText(root + "\\Sysnative\\quivel-wow64-check.txt", "Sysnative") ? 1 : 0);
  std::printf("file through System32 %d\n",
              WriteText(root + "\\System32\\quivel-wow64-check.txt", "System32") ? 1 : 0);
  return 0;
}

int Read() {
  std::printf("ReadConfigDword %lu\n",
              static_cast<unsigned long>(
                  ReadConfigDword("SOFTWARE\\Varnel\\Quivel\\Settings", "LockTimer", 600)));
  std::printf("ReadDataDword %lu\n",
              static_cast<unsigned long>(ReadDataDword("AutomaticOddDisable", 5)));
  return 0;
}

using PermissionFn = win::DWORD(QV_WINAPI*)(const char* account, const char* keyPath);

int Grant(const char* library) {
  const win::HMODULE module = win::LoadLibrary(library);
  if (module == nullptr) {
    std::printf("SetupAide.dll cannot be loaded\n");
    return 1;
  }
  const auto to32 =
      reinterpret_cast<PermissionFn>(win::GetProcAddress(module, "_RegSetAccessPermission@8"));
  const auto to64 = reinterpret_cast<PermissionFn>(
      win::GetProcAddress(module, "_RegSetAccessPermissionTo64Key@8"));
  if (to32 == nullptr || to64 == nullptr) return 1;
  for (const char* key : {"SOFTWARE\\Varnel\\QuivelOnly64", "SOFTWARE\\Varnel\\QuivelOnly32"}) {
    std::printf("%s: 32-bit view %lu, 64-bit view %lu\n", key,
                static_cast<unsigned long>(to32("Users", key)),
                static_cast<unsigned long>(to64("Users", key)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "write") == 0) return Write();
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) return Read();
  if (argc >= 3 && std::strcmp(argv[1], "grant") == 0) return Grant(argv[2]);
  std::printf("usage: wow64_check write|read|grant DLL\n");
  return 2;
}
