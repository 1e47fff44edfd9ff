// What the test doubles share: each appends a line per call to a file named after it in its own
// folder, which the Wine tests read.
#pragma once

#include <windows.h>

#include <string>

namespace doubles {

// "NAME" in the folder of `module` (the program itself when null); empty when the module's path
// cannot be read whole.
inline std::wstring CallsFile(HMODULE module, const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::wstring file(path, length);
  return file.substr(0, file.find_last_of(L"\\/") + 1) + name;
}

// UTF-8 of a terminated UTF-16 text; "(null)" for none.
inline std::string Utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

// Appends `line` to `file`; true when all of it was written.
inline bool AppendLine(const std::wstring& file, const std::string& line) {
  if (file.empty()) return false;
  HANDLE out = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const BOOL ok = WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(out);
  return ok != FALSE && done == line.size();
}

}  // namespace doubles
