// Process creation of the win/ layer: the image is found in the machine's files, run as the
// program the machine knows under that file name, and recorded among the machine's launches.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/path_name.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/files.h"
#include "win/process_create.h"

namespace win {

namespace {

// The colon counts as well, so "C:app.exe" is treated as a path and CreateProcess does not search
// the folders for it.
bool HasPath(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

// Whether a new process of `image` runs as a 32-bit one. Windows' own programs have the bitness
// of their folder on a 64-bit system: SysWOW64's are 32-bit, the real System32's (which a 32-bit
// process reaches through Sysnative, its System32 being SysWOW64) 64-bit. Other programs are of
// the creator's bitness.
bool ImageIs32Bit(const std::string& image, const sim::Process& creator, const sim::Machine& m) {
  const bool os64 = m.os.architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                    m.os.architecture == PROCESSOR_ARCHITECTURE_ARM64;
  if (!os64) return true;
  const std::string folder = base::FolderOf(image);
  if (sim::IEquals(folder, "C:\\Windows\\SysWOW64")) return true;
  if (sim::IEquals(folder, "C:\\Windows\\Sysnative")) return false;
  return creator.startInfo.is32Bit;
}

std::string CurrentDirectoryText() {
  char buffer[MAX_PATH + 1] = {};
  const DWORD length = GetCurrentDirectory(sizeof buffer, buffer);
  // GetCurrentDirectory returns 0 on failure and the needed size when the buffer is too small.
  // Both fail this test and fall back to the root of C:.
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string("C:\\");
}

// With "C:\work" as the current directory, "D:\a.exe" stays as it is, "\a.exe" takes only the
// drive and becomes "C:\a.exe", and "a.exe" becomes "C:\work\a.exe".
std::string Absolute(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  std::string current = CurrentDirectoryText();
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) {
    return current.substr(0, 2) + path;
  }
  // A drive root already ends in a backslash, so adding one without this test would double it.
  if (!current.empty() && current.back() != '\\') current += '\\';
  return current + path;
}

// The error of a file that is missing or not a file, or 0 when `path` names a file.
DWORD ImageError(const std::string& path) {
  const DWORD attributes = GetFileAttributes(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // A missing folder keeps its own error; any other failure to read the attributes is reported
    // as a missing file.
    return error == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_ACCESS_DENIED : 0;
}

// An environment block "NAME=value\0...\0\0" as a map.
std::map<std::string, std::string> ParseEnvironment(const char* block) {
  std::map<std::string, std::string> out;
  // An empty string ends the block, so the caller's block must close with a second null. A block
  // that starts with a null gives an empty map.
  while (*block != '\0') {
    const std::string entry(block);
    block += entry.size() + 1;
    const auto equals = entry.find('=', 1);  // "=C:=C:\" style names start with '='
    // Entries without a separating '=' are dropped, and a repeated name keeps its last value.
    // "=C:=C:\x" is split into "=C:" and "C:\x".
    if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return out;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL CreateProcess(const char* applicationName, const char* commandLine, const SECURITY_ATTRIBUTES*,
                   const SECURITY_ATTRIBUTES*, BOOL, DWORD creationFlags, const void* environment,
                   const char* currentDirectory, const STARTUPINFO*,
                   PROCESS_INFORMATION* processInformation) {
  const std::string line = commandLine != nullptr ? commandLine : "";
  const bool named = applicationName != nullptr && *applicationName != '\0';
  if ((!named && line.empty()) || processInformation == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::string image = named ? std::string(applicationName) : CommandLineToArgs(line)[0];
  if (auto fault = sim::Fault("CreateProcess", image)) return Fail(*fault);
  if ((creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) != 0) return Fail(ERROR_NOT_SUPPORTED);
  if (image.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  sim::Machine& machine = sim::Machine::Current();
  sim::Process& creator = sim::CurrentProcess();

  // Find the image: as it stands when named or given with a path, else along the search order.
  std::string fullPath;
  if (named || HasPath(image)) {
    fullPath = Absolute(image);
    if (const DWORD error = ImageError(fullPath); error != 0) return Fail(error);
  } else {
    std::string file = image;
    if (file.find('.') == std::string::npos) file += ".exe";
    const std::vector<std::string> folders = {base::FolderOf(creator.startInfo.imagePath),
                                              CurrentDirectoryText(), "C:\\Windows\\System32",
                                              "C:\\Windows"};
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;
      std::string candidate = folder;
      if (candidate.back() != '\\') candidate += '\\';
      candidate += file;
      if (ImageError(candidate) == 0) {
        fullPath = candidate;
        break;
      }
    }
    if (fullPath.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  }

  std::string childDirectory;
  if (currentDirectory != nullptr) {
    childDirectory = Absolute(currentDirectory);
    const DWORD attributes = GetFileAttributes(childDirectory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(ERROR_DIRECTORY);
    }
  } else {
    childDirectory = CurrentDirectoryText();
  }

  const sim::ProgramEntry* found = machine.FindProgram(fullPath);
  if (found == nullptr) return Fail(ERROR_BAD_EXE_FORMAT);
  sim::ProgramEntry program = *found;

  sim::ProcessSpec startInfo;
  startInfo.imagePath = fullPath;
  startInfo.commandLine = line.empty() ? "\"" + fullPath + "\"" : line;
  startInfo.sessionId = creator.startInfo.sessionId;
  startInfo.account = creator.startInfo.account;
  startInfo.is32Bit = ImageIs32Bit(fullPath, creator, machine);
  startInfo.environment = environment != nullptr
                              ? ParseEnvironment(static_cast<const char*>(environment))
                              : creator.environment;

  // The main thread waits at this gate until its handles exist, so that it cannot end before
  // the creator holds them.
  auto gate = std::make_shared<sim::EventObject>(true, false);
  auto process =
      machine.StartProcess(startInfo, [&machine, gate, program, childDirectory]() -> DWORD {
        {
          auto lock = machine.Lock();
          sim::WaitBlock wait;
          wait.objects.push_back(gate);
          machine.BlockLocked(lock, wait);
        }
        SetCurrentDirectory(childDirectory.c_str());
        SetLastError(ERROR_SUCCESS);
        return program();
      });

  {
    auto lock = machine.Lock();
    std::shared_ptr<sim::ThreadObject> thread;
    if (!process->threads.empty()) thread = process->threads.front()->object;
    processInformation->hProcess =
        machine.AddHandleLocked(creator, process->object, PROCESS_ALL_ACCESS);
    processInformation->dwProcessId = process->id;
    if (thread) {
      processInformation->hThread = machine.AddHandleLocked(creator, thread, THREAD_ALL_ACCESS);
      processInformation->dwThreadId = thread->id;
    }
    gate->signaled = true;
    machine.SignalLocked(*gate);
    machine.NotifyLocked();
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
