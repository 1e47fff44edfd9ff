// Test double of the maker's sleep tool Lullstop.exe for the Wine tests: it appends its whole
// command line, as the process received it, as one line to "Lullstop.calls" in its own folder and
// exits without putting anything to sleep.
#include <windows.h>

#include <string>

namespace {

std::wstring CallsFile() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring file(path, length);
  return file.substr(0, file.find_last_of(L"\\/") + 1) + L"Lullstop.calls";
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const wchar_t* commandLine = GetCommandLineW();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return 1;
  std::string line(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, line.data(), bytes, nullptr, nullptr);
  line.resize(static_cast<std::size_t>(bytes - 1));
  line += "\r\n";
  const std::wstring file = CallsFile();
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  DWORD done = 0;
  const BOOL ok = WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(out);
  return ok != FALSE && done == line.size() ? 0 : 1;
}
