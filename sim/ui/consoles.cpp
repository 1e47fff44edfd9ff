// Consoles: the area and the win/ console functions.
#include "sim/ui/consoles.h"

#include <cstring>

#include "base/path_name.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/ui_extra.h"

namespace sim {

// The list and the caller share the state, so later output and size changes show up in All and Of.
// The record is filled in before it joins the list, where others can see it.
std::shared_ptr<Consoles::State> Consoles::Allocate(win::DWORD processId,
                                                    const std::string& program) {
  auto state = std::make_shared<State>();
  state->record.processId = processId;
  state->record.program = program;
  std::lock_guard lock(mu_);
  consoles_.push_back(state);
  return state;
}

std::vector<ConsoleRecord> Consoles::All() const {
  std::lock_guard lock(mu_);
  std::vector<ConsoleRecord> out;
  for (const auto& state : consoles_) out.push_back(state->record);
  return out;
}

std::optional<ConsoleRecord> Consoles::Of(win::DWORD processId) const {
  std::lock_guard lock(mu_);
  // Searched from the newest back and past detached records, so a process that freed its console
  // and allocated another gets the current one.
  for (auto it = consoles_.rbegin(); it != consoles_.rend(); ++it) {
    if ((*it)->record.processId == processId && (*it)->record.attached) return (*it)->record;
  }
  return std::nullopt;
}

}  // namespace sim

namespace win {

namespace {

// A handle to one side of a console.
class ConsoleHandle : public sim::KObject {
 public:
  // The input and the output handle of a console share one state and differ only in isInput.
  ConsoleHandle(std::shared_ptr<sim::Consoles::State> state, bool input)
      : KObject(Kind::Other), console(std::move(state)), isInput(input) {}
  std::shared_ptr<sim::Consoles::State> console;
  bool isInput;
};

// The calling process's own console. A null console means none is attached, and the two handles
// have a value only while it is set.
struct ConsoleProcess {
  std::mutex mu;
  std::shared_ptr<sim::Consoles::State> console;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The attached console behind a handle of the calling process, or null (last error set).
std::shared_ptr<ConsoleHandle> Lookup(HANDLE handle, bool wantInput) {
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  std::shared_ptr<sim::KObject> object;
  {
    // The kernel lock is given up before the console mutex is taken. AllocConsole and FreeConsole
    // also use the two one after the other, so keep them from nesting here.
    auto lock = machine.Lock();
    DWORD granted = 0;
    object = machine.LookupLocked(process, handle, granted);
  }
  auto console = std::dynamic_pointer_cast<ConsoleHandle>(object);
  sim::Consoles& consoles = machine.Area<sim::Consoles>();
  std::lock_guard lock(consoles.mutex());
  // The cast gives null for a handle to another kind of object, so that case, the wrong side of a
  // console and a freed console all report ERROR_INVALID_HANDLE.
  if (!console || console->isInput != wantInput || !console->console->record.attached) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return console;
}

}  // namespace

BOOL AllocConsole() {
  if (auto fault = sim::Fault("AllocConsole")) return Fail(*fault);
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  auto& data = process.Ext<ConsoleProcess>();
  std::lock_guard lock(data.mu);
  // A process has at most one console at a time; after FreeConsole it may allocate again and gets
  // a new record.
  if (data.console) return Fail(ERROR_ACCESS_DENIED);
  auto state = machine.Area<sim::Consoles>().Allocate(
      process.id, base::FileNameOf(process.startInfo.imagePath));
  {
    auto kernel = machine.Lock();
    data.input = machine.AddHandleLocked(process, std::make_shared<ConsoleHandle>(state, true),
                                         GENERIC_READ | GENERIC_WRITE);
    data.output = machine.AddHandleLocked(process, std::make_shared<ConsoleHandle>(state, false),
                                          GENERIC_READ | GENERIC_WRITE);
  }
  data.console = std::move(state);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FreeConsole() {
  if (auto fault = sim::Fault("FreeConsole")) return Fail(*fault);
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  auto& data = process.Ext<ConsoleProcess>();
  std::lock_guard lock(data.mu);
  if (!data.console) return Fail(ERROR_INVALID_PARAMETER);
  {
    // Marked detached before the handles are closed, so a ConsoleHandle that is still referenced
    // elsewhere fails in Lookup. The record itself stays in the list with its output.
    std::lock_guard consoleLock(machine.Area<sim::Consoles>().mutex());
    data.console->record.attached = false;
  }
  // Declared outside the block so that what it holds at the end is let go after the kernel lock.
  std::shared_ptr<sim::KObject> released;
  {
    auto kernel = machine.Lock();
    machine.CloseHandleLocked(process, data.input, released);
    machine.CloseHandleLocked(process, data.output, released);
  }
  data.console.reset();
  data.input = data.output = nullptr;
  return TRUE;
}

HANDLE GetStdHandle(DWORD stdHandle) {
  if (stdHandle != STD_INPUT_HANDLE && stdHandle != STD_OUTPUT_HANDLE &&
      stdHandle != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto& data = sim::CurrentProcess().Ext<ConsoleProcess>();
  std::lock_guard lock(data.mu);
  // Having no console is answered with null and leaves the last error alone; INVALID_HANDLE_VALUE
  // is kept for an unknown selector.
  if (!data.console) return nullptr;
  // The error stream shares the output handle, so its text lands in the same record.
  return stdHandle == STD_INPUT_HANDLE ? data.input : data.output;
}

BOOL WriteConsole(HANDLE consoleOutput, const void* buffer, DWORD charsToWrite, DWORD* charsWritten,
                  void*) {
  if (auto fault = sim::Fault("WriteConsole")) return Fail(*fault);
  // A null buffer is accepted only with a count of 0.
  if (buffer == nullptr && charsToWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
  auto console = Lookup(consoleOutput, false);
  if (!console) return FALSE;
  {
    std::lock_guard lock(sim::Machine::Current().Area<sim::Consoles>().mutex());
    // The count decides the length, not a terminator, so zero characters inside the buffer are
    // kept. Each call adds to the text of the earlier ones.
    console->console->record.output.append(static_cast<const char*>(buffer), charsToWrite);
  }
  if (charsWritten != nullptr) *charsWritten = charsToWrite;
  return TRUE;
}

BOOL SetConsoleScreenBufferSize(HANDLE consoleOutput, COORD size) {
  if (auto fault = sim::Fault("SetConsoleScreenBufferSize")) return Fail(*fault);
  auto console = Lookup(consoleOutput, false);
  if (!console) return FALSE;
  // Tested after the handle, so a bad handle is reported first; a refused size leaves the old
  // columns and rows.
  if (size.X < 1 || size.Y < 1) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(sim::Machine::Current().Area<sim::Consoles>().mutex());
  console->console->record.columns = size.X;
  console->console->record.rows = size.Y;
  return TRUE;
}

BOOL FlushConsoleInputBuffer(HANDLE consoleInput) {
  if (auto fault = sim::Fault("FlushConsoleInputBuffer")) return Fail(*fault);
  auto console = Lookup(consoleInput, true);
  if (!console) return FALSE;
  std::lock_guard lock(sim::Machine::Current().Area<sim::Consoles>().mutex());
  // The flush is only counted; no pending input is discarded here.
  ++console->console->record.inputFlushes;
  return TRUE;
}

}  // namespace win
