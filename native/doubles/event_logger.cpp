// Test double of the maker's event-logging library EventLogger.dll for the Wine tests: its
// MyEventWrite appends one line with its three values ("1 4 [SETAIDE]-...", the text in UTF-8)
// to "EventLogger.calls" in the library's own folder and reports success.
#include "native/doubles/calls_file.h"

namespace {

HMODULE g_self = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) DWORD WINAPI
    MyEventWrite(DWORD id, DWORD level, const wchar_t* text) {
  const std::string line =
      std::to_string(id) + " " + std::to_string(level) + " " + doubles::Utf8(text) + "\r\n";
  if (!doubles::AppendLine(doubles::CallsFile(g_self, L"EventLogger.calls"), line)) return 1;
  return 0;
}
