// Test double of the maker's sleep tool Lullstop.exe for the Wine tests: it appends its whole
// command line, as the process received it, as one line to "Lullstop.calls" in its own folder and
// exits without putting anything to sleep.
#include "native/doubles/calls_file.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string line = doubles::Utf8(GetCommandLineW()) + "\r\n";
  return doubles::AppendLine(doubles::CallsFile(nullptr, L"Lullstop.calls"), line) ? 0 : 1;
}
