// Test double of the product library KLVTR32V.DLL for the Wine tests: its background-monitor
// entry appends one line with its arguments to "KLVTR32V.calls" in the library's own folder and
// returns, as the monitor does when it has nothing to do.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HMODULE g_self = nullptr;

std::wstring CallsFile() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(g_self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring file(path, length);
  return file.substr(0, file.find_last_of(L"\\/") + 1) + L"KLVTR32V.calls";
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) void KelvoBkGndMonitor(HWND window, HINSTANCE instance,
                                                        const char* commandLine, int showCommand) {
  char line[1024];
  const int written = std::snprintf(line, sizeof line, "KelvoBkGndMonitor(%p, %p, \"%s\", %d)\r\n",
                                    static_cast<void*>(window), static_cast<void*>(instance),
                                    commandLine != nullptr ? commandLine : "(null)", showCommand);
  if (written <= 0) return;
  const std::wstring file = CallsFile();
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(out, line,
            static_cast<DWORD>(written < static_cast<int>(sizeof line) ? written : sizeof line - 1),
            &done, nullptr);
  CloseHandle(out);
}
