// Test double of the maker's event-logging library EventLogger.dll for the Wine tests: its
// MyEventWrite appends one line with its three values ("1 4 [SETAIDE]-...", the text in UTF-8)
// to "EventLogger.calls" in the library's own folder and reports success.
#include <windows.h>

#include <string>

namespace {

HMODULE g_self = nullptr;

std::wstring CallsFile() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(g_self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring file(path, length);
  return file.substr(0, file.find_last_of(L"\\/") + 1) + L"EventLogger.calls";
}

std::string Utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) DWORD WINAPI
    MyEventWrite(DWORD id, DWORD level, const wchar_t* text) {
  const std::string line =
      std::to_string(id) + " " + std::to_string(level) + " " + Utf8(text) + "\r\n";
  const std::wstring file = CallsFile();
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  DWORD done = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(out);
  return 0;
}
