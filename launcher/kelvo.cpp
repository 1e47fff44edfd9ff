// Kelvo: starts the product's background monitor.
#include "launcher/kelvo.h"

#include <cstdio>
#include <cstring>

#include "win/error.h"
#include "win/modules.h"
#include "win/powrprof.h"
#include "win/process.h"
#include "win/ui.h"

namespace kelvo {

namespace {

constexpr char kUsageText[] = "Kelvo.exe <Stop|StartByAutoUp>";
constexpr char kUsageCaption[] = "Usage";
constexpr char kErrorCaption[] = "Kelvo.exe";
constexpr char kLibraryName[] = "KLVTR32V.DLL";
constexpr char kMonitorExport[] = "KelvoBkGndMonitor";

constexpr std::size_t kPathSize = 260;
constexpr std::size_t kDriveSize = 10;
constexpr std::size_t kMessageSize = 256;

// The monitor entry point has the shape of a rundll32 entry, and like one it is a standard
// call: on 32-bit Windows the library pops its own arguments.
using KelvoBkGndMonitorProc = void(QV_WINAPI*)(win::HWND window, win::HINSTANCE instance,
                                               const char* commandLine, int showCommand);

// Shows the last error as "0x0000007e <system text>" with an OK button.
void ShowLastError() {
  // Read first, since later calls may replace the last error.
  const win::DWORD error = win::GetLastError();
  char* systemText = nullptr;
  // The system allocates the text and writes its address into systemText, hence the cast and the
  // LocalFree at the end. Inserts are ignored because no arguments are passed for them.
  const win::DWORD length =
      win::FormatMessage(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS |
                             win::FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, error, win::MAKELANGID(win::LANG_NEUTRAL, win::SUBLANG_DEFAULT),
                         reinterpret_cast<char*>(&systemText), 0, nullptr);
  const char* shown = length != 0 && systemText != nullptr ? systemText : "Unknown error.";
  char message[kMessageSize];
  const int written = std::snprintf(message, sizeof message, "0x%08lx %s",
                                    static_cast<unsigned long>(error), shown);
  if (written >= 0 && static_cast<std::size_t>(written) < sizeof message) {
    win::MessageBox(nullptr, message, kErrorCaption, win::MB_OK);
  }
  if (systemText != nullptr) win::LocalFree(systemText);
}

// Splits a path into its drive ("C:") and folder ("\Program Files\Varnel\Kelvo\") the way the
// run time's path splitter does; false when a part does not fit its buffer.
bool SplitPath(const char* path, char (&drive)[kDriveSize], char (&folder)[kPathSize]) {
  // Cleared first so that a path without a drive or separator gives empty parts instead of unset
  // buffers.
  drive[0] = '\0';
  folder[0] = '\0';
  std::string_view rest(path);
  if (rest.size() >= 2 && rest[1] == ':') {
    std::memcpy(drive, rest.data(), 2);
    drive[2] = '\0';
    rest.remove_prefix(2);
  }
  const auto lastSeparator = rest.find_last_of("\\/");
  if (lastSeparator == std::string_view::npos) return true;
  // The separator is kept so that a file name can follow directly: "C:\Kelvo\Kelvo.exe" gives "C:"
  // and "\Kelvo\", 7 characters. A length of 260 is refused because the terminator needs a place
  // too.
  const std::size_t length = lastSeparator + 1;
  if (length >= kPathSize) return false;
  std::memcpy(folder, rest.data(), length);
  folder[length] = '\0';
  return true;
}

// The full path of the product library beside the running program.
bool LibraryPath(char (&libraryPath)[kPathSize]) {
  char imagePath[kPathSize];
  win::DWORD size = kPathSize;
  if (!win::QueryFullProcessImageName(win::GetCurrentProcess(), 0, imagePath, &size)) {
    return false;
  }
  char drive[kDriveSize];
  char folder[kPathSize];
  if (!SplitPath(imagePath, drive, folder)) {
    // SplitPath sets no error code, so one is set here for ShowLastError to report.
    win::SetLastError(win::ERROR_BUFFER_OVERFLOW);
    return false;
  }
  const int written = std::snprintf(libraryPath, kPathSize, "%s%s%s", drive, folder, kLibraryName);
  if (written < 0 || static_cast<std::size_t>(written) >= kPathSize) {
    // A cut path would name another file; report it as too long.
    win::SetLastError(win::ERROR_BUFFER_OVERFLOW);
    return false;
  }
  return true;
}

}  // namespace

// Splits the line in one pass. The program name is pushed even for an empty line, so the result
// holds at least one entry and arguments start at index 1. Blanks separate arguments only outside
// quotes, and a quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  // The program name: quotes group, backslashes are plain.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  argv.push_back(program);

  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        // Backslashes are special only before a quote, so folder paths keep theirs. Three before a
        // quote give one backslash and a literal quote; two give one backslash, and the quote is
        // left for the next round to open or close quoting.
        if (i < line.size() && line[i] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote adds one quote character and quoting goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += c;
      ++i;
    }
    argv.push_back(std::move(argument));
  }
  return argv;
}

win::DWORD KelvoMain() {
  const std::vector<std::string> argv = SplitCommandLine(win::GetCommandLine());
  // Searching back from position 0 tests only the first character, so "?" and "?x" show the usage
  // box. Other words, "/?" included, are not compared with the usage text but handed on to the
  // monitor.
  if (argv.size() > 2 || (argv.size() == 2 && argv[1].rfind('?', 0) == 0)) {
    win::MessageBox(nullptr, kUsageText, kUsageCaption, win::MB_OK);
    return kExitUsage;
  }

  char libraryPath[kPathSize];
  if (!LibraryPath(libraryPath)) {
    ShowLastError();
    return kExitLibraryNotLoaded;
  }
  win::HMODULE library = win::LoadLibrary(libraryPath);
  if (library == nullptr) {
    ShowLastError();
    return kExitLibraryNotLoaded;
  }
  auto monitor =
      reinterpret_cast<KelvoBkGndMonitorProc>(win::GetProcAddress(library, kMonitorExport));
  if (monitor == nullptr) {
    ShowLastError();
    return kExitNoMonitorExport;
  }
  // Points into argv, which must outlive the monitor call. Without an argument the monitor gets an
  // empty string, not null.
  const char* argument = argv.size() == 2 ? argv[1].c_str() : "";
  monitor(nullptr, nullptr, argument, win::SW_SHOWDEFAULT);
  // The library stays loaded until the process ends.
  return kExitMonitorReturned;
}

}  // namespace kelvo
