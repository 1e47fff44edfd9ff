// Programs and processes of the simulated machine: registering programs, making, starting,
// running and ending processes, the process list and the launches, and ProcessScope.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/path_name.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/machine_impl.h"

namespace sim {

using kernel_internal::tlsThread;

// ---- Processes --------------------------------------------------------------------------------

void Machine::RegisterProgram(const std::string& imageFileName, ProgramEntry entry) {
  auto lock = Lock();
  programs_[FoldName(imageFileName)] = std::move(entry);
}

const ProgramEntry* Machine::FindProgram(const std::string& imagePath) const {
  std::string path = imagePath;
  if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.find('"', 1) - 1);
  const std::string file = FoldName(base::FileNameOf(path));
  auto lock = Lock();
  auto it = programs_.find(file);
  return it == programs_.end() ? nullptr : &it->second;
}

std::shared_ptr<Process> Machine::NewProcess(const ProcessSpec& startInfo) {
  auto p = std::make_shared<Process>();
  p->startInfo = startInfo;
  p->token = Token::For(startInfo.account);
  p->tokenSids = p->token.Sids();
  p->commandLine =
      startInfo.commandLine.empty() ? "\"" + startInfo.imagePath + "\"" : startInfo.commandLine;
  p->object = std::make_shared<ProcessObject>();
  p->object->process = p;
  auto lock = Lock();
  p->id = nextId_ += 4;
  p->environment = environment;
  // The processor a process is built for, and on 64-bit Windows both program folders. WOW64
  // tells a 32-bit process there what the machine really is and gives it the 32-bit program
  // folder as its own.
  const bool os64 = os.architecture != win::PROCESSOR_ARCHITECTURE_INTEL;
  const char* native = os.architecture == win::PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64" : "AMD64";
  p->environment["PROCESSOR_ARCHITECTURE"] = !os64 || startInfo.is32Bit ? "x86" : native;
  if (os64) {
    if (auto it = environment.find("ProgramFiles"); it != environment.end()) {
      p->environment["ProgramW6432"] = it->second;
    }
    if (startInfo.is32Bit) {
      p->environment["PROCESSOR_ARCHITEW6432"] = native;
      if (auto it = environment.find("ProgramFiles(x86)"); it != environment.end()) {
        p->environment["ProgramFiles"] = it->second;
      }
    }
  }
  for (const auto& [k, v] : startInfo.environment) p->environment[k] = v;
  processes_.push_back(p);
  launches_.Push(Launch(startInfo.imagePath, p->commandLine));
  return p;
}

std::shared_ptr<Process> Machine::StartProcess(const ProcessSpec& startInfo, ProgramEntry entry) {
  auto p = NewProcess(startInfo);
  StartThread(
      p,
      [this, p, entry = std::move(entry)]() -> DWORD {
        DWORD code = 1;
        try {
          code = entry();
        } catch (const ThreadTerminated&) {
          return 1;
        }
        EndProcess(p, code);
        return code;
      },
      false);
  return p;
}

DWORD Machine::RunProcess(const ProcessSpec& startInfo, const ProgramEntry& entry,
                          std::shared_ptr<Process>* started) {
  auto p = NewProcess(startInfo);
  if (started != nullptr) *started = p;
  SimThread* t = BindHostThread(p, true);
  DWORD code = kStuckExitCode;
  try {
    code = entry();
  } catch (const ThreadTerminated&) {
    // Ended from outside, or while it waited for what nothing could bring
    // (EndStuckForegroundRuns).
  }
  EndProcess(p, code);  // a process someone else ended keeps the exit code it was given
  UnbindHostThread(t);
  auto lock = Lock();
  return p->object->exitCode;
}

void Machine::EndStuckForegroundRuns(bool on) {
  auto lock = Lock();
  endStuckForeground_ = on;
}

void Machine::EndProcess(const std::shared_ptr<Process>& process, DWORD exitCode) {
  SimThread* self = tlsThread;
  {
    auto lock = Lock();
    if (process->exited || process->ending) return;
    process->ending = true;
    // Threads with a host of their own are waited for; a bound host thread ends with its scope.
    std::vector<std::shared_ptr<ThreadObject>> victims;
    for (SimThread* t : process->threads) {
      if (t == self) continue;
      t->terminating = true;
      if (t->suspended) ResumeThreadLocked(*t->object);
      if (t->blocked && t->wait != nullptr) {
        t->wait->terminated = true;
        CompleteLocked(*t->wait, win::WAIT_FAILED);
      }
      t->wake.notify_one();
      if (t->host.joinable()) victims.push_back(t->object);
    }
    cv_.wait(lock, [&] {
      return std::all_of(victims.begin(), victims.end(), [](const auto& o) { return o->ended; });
    });
  }
  SimThread* temp = nullptr;
  if (self == nullptr || self->process != process) temp = BindHostThread(process, true);
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::lock_guard lock(process->singletonMu);
      if (process->singletons.empty()) break;
      last = std::move(process->singletons.back().second);
      process->singletons.pop_back();
    }
    last.reset();
  }
  if (temp != nullptr) UnbindHostThread(temp);
  std::map<std::uintptr_t, HandleEntry> handles;
  std::vector<std::shared_ptr<Process>> forgotten;  // released outside the kernel lock
  {
    auto lock = Lock();
    handles.swap(process->handles);
    process->exited = true;
    process->object->ended = true;
    process->object->exitCode = exitCode;
    SignalLocked(*process->object);
    cv_.notify_all();
    // Ended processes beyond the most recent ones are forgotten (their objects live on in the
    // handles that still refer to them).
    std::size_t ended = 0;
    for (const auto& p : processes_) ended += p->exited ? 1 : 0;
    for (auto it = processes_.begin(); ended > kEndedProcessesKept && it != processes_.end();) {
      if ((*it)->exited) {
        forgotten.push_back(std::move(*it));
        it = processes_.erase(it);
        --ended;
      } else {
        ++it;
      }
    }
  }
}

std::size_t Machine::ThreadCount() const {
  auto lock = Lock();
  return threads_.size();
}

std::vector<std::shared_ptr<Process>> Machine::Processes() const {
  auto lock = Lock();
  return processes_;
}

std::shared_ptr<Process> Machine::FindProcess(DWORD id) const {
  auto lock = Lock();
  for (const auto& p : processes_) {
    if (p->id == id) return p;
  }
  return nullptr;
}

std::vector<Machine::Launch> Machine::Launches() const {
  auto lock = Lock();
  return launches_.All();
}

std::vector<Machine::Launch> Machine::LaunchesSince(std::uint64_t& cursor) const {
  auto lock = Lock();
  return launches_.Since(cursor);
}

std::uint64_t Machine::LaunchCount() const {
  auto lock = Lock();
  return launches_.End();
}

// ---- Scopes -----------------------------------------------------------------------------------

ProcessScope::ProcessScope(Machine& machine, ProcessSpec startInfo) : machine_(machine) {
  if (startInfo.imagePath.empty()) startInfo.imagePath = "C:\\Windows\\System32\\test.exe";
  process_ = machine_.NewProcess(startInfo);
  thread_ = machine_.BindHostThread(process_, true);
}

ProcessScope::~ProcessScope() {
  machine_.EndProcess(process_, exitCode);
  machine_.UnbindHostThread(thread_);
}

}  // namespace sim
