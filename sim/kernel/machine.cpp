// The kernel of the simulated machine: construction, kernel objects, tokens, handles and names.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/com/com.h"
#include "sim/devices/storage.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine_impl.h"
#include "sim/modules/modules.h"
#include "sim/power/displays.h"
#include "sim/power/power.h"
#include "sim/power/power_schemes.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "sim/substitutes/lullstop.h"
#include "sim/ui/ui.h"

namespace sim {

namespace kernel_internal {

// Null on a host thread that runs no simulated process: CurrentProcess stops the program there,
// while LookupLocked and RecordNamedEventLocked allow for it.
constinit thread_local SimThread* tlsThread = nullptr;

void Fatal(const char* what) {
  std::fprintf(stderr, "simulated machine: %s\n", what);
  std::abort();
}

}  // namespace kernel_internal

using kernel_internal::Fatal;
using kernel_internal::tlsThread;

namespace {

std::mutex gCurrentMu;  // orders the machines' construction and destruction
// Read by every layer call, without the lock: a reader holding it would see nothing more.
std::atomic<Machine*> gCurrent{nullptr};

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return FoldedEquals(a, b);
}

// ---- Kernel objects -------------------------------------------------------------------------

win::GenericMapping EventObject::Mapping() const {
  return {win::READ_CONTROL | 0x0001, win::READ_CONTROL | win::EVENT_MODIFY_STATE,
          win::READ_CONTROL | win::SYNCHRONIZE, win::EVENT_ALL_ACCESS};
}

win::GenericMapping MutexObject::Mapping() const {
  return {win::READ_CONTROL | 0x0001, win::READ_CONTROL, win::READ_CONTROL | win::SYNCHRONIZE,
          win::MUTEX_ALL_ACCESS};
}

win::GenericMapping TimerObject::Mapping() const {
  return {win::READ_CONTROL | win::TIMER_QUERY_STATE, win::READ_CONTROL | win::TIMER_MODIFY_STATE,
          win::READ_CONTROL | win::SYNCHRONIZE, win::TIMER_ALL_ACCESS};
}

// Takes the mutex and tells whether it was marked abandoned, clearing the mark so that the next
// owner does not hear of it again. The old owner is replaced without a check, so the caller must
// first have found the mutex free or held by this waiter.
bool MutexObject::Acquire(SimThread* waiter) {
  if (owner == waiter) {
    // A second acquire by the owner raises recursion from 1 to 2 and adds nothing to owned, which
    // thus lists the mutex once.
    ++recursion;
    return false;
  }
  owner = waiter;
  recursion = 1;
  if (waiter != nullptr) {
    waiter->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  }
  bool wasAbandoned = abandoned;
  abandoned = false;
  return wasAbandoned;
}

// ---- Tokens -----------------------------------------------------------------------------------

std::vector<std::string> Token::Sids() const {
  std::vector<std::string> sids{user};
  sids.insert(sids.end(), groups.begin(), groups.end());
  return sids;
}

std::string Token::DefaultOwner() const {
  const std::string admins(win::SID_BUILTIN_ADMINISTRATORS);
  if (std::find(groups.begin(), groups.end(), admins) != groups.end()) return admins;
  return user;
}

// Membership alone is not enough: a token with Users among its groups may not name Users as owner,
// since Administrators is the one group accepted.
bool Token::MayOwn(std::string_view sid) const {
  if (sid == user) return true;
  return sid == win::SID_BUILTIN_ADMINISTRATORS &&
         std::find(groups.begin(), groups.end(), std::string(sid)) != groups.end();
}

Token Token::For(Account account) {
  Token t;
  const std::string everyone(win::SID_EVERYONE), users(win::SID_BUILTIN_USERS),
      auth(win::SID_AUTHENTICATED_USERS), admins(win::SID_BUILTIN_ADMINISTRATORS),
      service(win::SID_SERVICE), interactive(win::SID_INTERACTIVE);
  switch (account) {
    case Account::LocalSystem:
      t.user = std::string(win::SID_LOCAL_SYSTEM);
      t.groups = {admins, everyone, auth};
      break;
    case Account::LocalService:
      t.user = std::string(win::SID_LOCAL_SERVICE);
      t.groups = {everyone, users, service, auth};
      break;
    case Account::NetworkService:
      t.user = std::string(win::SID_NETWORK_SERVICE);
      t.groups = {everyone, users, service, auth};
      break;
    // Administrator and User share one user SID and differ in the Administrators group alone. That
    // group makes DefaultOwner give Administrators for the first and the user's SID for the
    // second.
    case Account::Administrator:
      t.user = std::string(kInteractiveUserSid);
      t.groups = {admins, everyone, users, interactive, auth};
      break;
    case Account::User:
      t.user = std::string(kInteractiveUserSid);
      t.groups = {everyone, users, interactive, auth};
      break;
  }
  return t;
}

// ---- Process --------------------------------------------------------------------------------

std::string Process::Stdout() const {
  std::lock_guard lock(outMu_);
  return stdout_;
}

std::string Process::StdoutSince(std::size_t offset) const {
  std::lock_guard lock(outMu_);
  // The test is needed because substr throws for an offset past the end.
  return offset < stdout_.size() ? stdout_.substr(offset) : std::string();
}

std::size_t Process::StdoutSize() const {
  std::lock_guard lock(outMu_);
  return stdout_.size();
}

void Process::AppendStdout(std::string_view text) {
  std::lock_guard lock(outMu_);
  stdout_.append(text);
}

DWORD Process::ExitCode() const {
  return object ? object->exitCode : win::STILL_ACTIVE;
}

Process& CurrentProcess() {
  SimThread* t = tlsThread;
  if (t == nullptr) Fatal("a Windows call was made outside a simulated process");
  return *t->process;
}

// ---- Machine ----------------------------------------------------------------------------------

Machine::Machine() {
  epochSeconds_ = UnixSeconds(2026, 1, 5, 9, 0, 0);
  environment = {{"SystemRoot", "C:\\Windows"},
                 {"windir", "C:\\Windows"},
                 {"SystemDrive", "C:"},
                 {"ProgramData", "C:\\ProgramData"},
                 {"ProgramFiles", "C:\\Program Files"},
                 {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                 {"ComSpec", "C:\\Windows\\System32\\cmd.exe"},
                 {"TEMP", "C:\\Windows\\Temp"}};
  faults_ = std::make_unique<Faults>(*this);
  registry_ = std::make_unique<Registry>(*this);
  files_ = std::make_unique<FileSystem>(*this);
  power_ = std::make_unique<Power>(*this);
  displays_ = std::make_unique<Displays>(*this);
  services_ = std::make_unique<ServiceManager>(*this);
  com_ = std::make_unique<Com>(*this);
  modules_ = std::make_unique<Modules>(*this);
  ui_ = std::make_unique<Ui>(*this);
  InstallStandardPrograms(*this);
  Area<PowerSchemes>().InstallLibrary();
  // The disks and drives answer their devices from the start: the default laptop's C: drive.
  Area<Storage>();
  // Published last: until here Current gives the machine before this one, if there is one, so
  // another thread's layer call does not meet a half-built machine.
  std::lock_guard lock(gCurrentMu);
  previous_ = gCurrent;
  gCurrent = this;
}

Machine::~Machine() {
  UseRealTime(false);
  // Processes end before the areas go, since their threads may still be inside layer calls that
  // use them.
  for (auto& p : Processes()) {
    if (!p->exited) EndProcess(p, 1);
  }
  ReapFinishedThreads();
  for (auto& [raw, t] : threads_) {
    // A thread cannot join itself, which would come up if the machine were destroyed on one of its
    // own host threads.
    if (t->host.joinable() && t->host.get_id() != std::this_thread::get_id()) t->host.join();
  }
  while (!areas_.empty()) {  // newest first
    const std::size_t slot = areas_.back().first;
    // Both lookups lose their pointer before pop_back destroys the area. A slot beyond the size of
    // areaMade_ is in areaBySlot_ only.
    areaBySlot_[slot] = nullptr;
    if (slot < areaMade_.size()) areaMade_[slot].store(nullptr, std::memory_order_release);
    areas_.pop_back();
  }
  // The reverse of the order of construction. The faults go last because gCurrent still names this
  // machine, so a layer call made by a destructor would ask it for them.
  ui_.reset();
  modules_.reset();
  com_.reset();
  services_.reset();
  displays_.reset();
  power_.reset();
  files_.reset();
  registry_.reset();
  faults_.reset();
  std::lock_guard lock(gCurrentMu);
  // Machines nest: destroying the inner one brings back the one it replaced, and destroying one
  // that is not current leaves gCurrent alone.
  if (gCurrent == this) gCurrent = previous_;
}

Machine& Machine::Current() {
  Machine* m = CurrentOrNull();
  if (m == nullptr) Fatal("no simulated machine exists");
  return *m;
}

Machine* Machine::CurrentOrNull() {
  return gCurrent;
}

SimThread* Machine::CurrentThread() {
  return tlsThread;
}

// ---- Handles and names ----------------------------------------------------------------------

HANDLE Machine::AddHandleLocked(Process& process, std::shared_ptr<KObject> object, DWORD granted) {
  // The counter goes up by 4 and closing does not lower it, so a closed value is not given to a
  // new object.
  std::uintptr_t value = process.nextHandle;
  process.nextHandle += 4;
  process.handles[value] = HandleEntry{std::move(object), granted};
  return reinterpret_cast<HANDLE>(value);
}

// An unknown handle gives null and leaves granted as it was, so the caller has to test the object
// before it reads the rights.
std::shared_ptr<KObject> Machine::LookupLocked(Process& process, HANDLE handle,
                                               DWORD& granted) const {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  // This value and the next, -1 and -2, are answered without the handle table. As -1 is also
  // INVALID_HANDLE_VALUE, that finds the process too.
  if (handle == reinterpret_cast<HANDLE>(~std::uintptr_t{0})) {  // the current process
    granted = 0x1FFFFF;
    return process.object;
  }
  if (handle == reinterpret_cast<HANDLE>(~std::uintptr_t{0} - 1)) {  // the current thread
    granted = 0x1FFFFF;
    return tlsThread ? tlsThread->object : nullptr;
  }
  auto it = process.handles.find(value);
  if (it == process.handles.end()) return nullptr;
  granted = it->second.granted;
  return it->second.object;
}

// Moves the object into released instead of dropping it here, so that if this was the last
// reference, its destructor runs when the caller lets go, which can be after unlocking.
bool Machine::CloseHandleLocked(Process& process, HANDLE handle,
                                std::shared_ptr<KObject>& released) {
  auto it = process.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == process.handles.end()) return false;
  released = std::move(it->second.object);
  process.handles.erase(it);
  return true;
}

// Brings the spellings of a name to one form. In session 1 both Local\Probe and Probe become
// Session\1\Probe; in session 0 both become Global\Probe, which the explicit Global\Probe gives in
// any session.
std::string Machine::FullObjectName(const std::string& name, DWORD sessionId) const {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  if (name.compare(0, kGlobal.size(), kGlobal) == 0)
    return "Global\\" + name.substr(kGlobal.size());
  std::string rest =
      name.compare(0, kLocal.size(), kLocal) == 0 ? name.substr(kLocal.size()) : name;
  // Session 0's local namespace is the global one.
  if (sessionId == 0) return "Global\\" + rest;
  return "Session\\" + std::to_string(sessionId) + "\\" + rest;
}

std::shared_ptr<KObject> Machine::FindNamedLocked(const std::string& fullName) {
  auto it = named_.find(fullName);
  if (it == named_.end()) return nullptr;
  // The table holds weak references, so a name lasts as long as something else holds the object;
  // an expired entry is removed when next looked up.
  auto obj = it->second.lock();
  if (!obj) named_.erase(it);
  return obj;
}

void Machine::AddNamedLocked(const std::string& fullName, const std::shared_ptr<KObject>& object) {
  object->name = fullName;
  // Replaces an entry already there, so the caller has to look with FindNamedLocked first, under
  // the same lock.
  named_[fullName] = object;
}

std::vector<NamedEventChange> Machine::NamedEventChanges() const {
  auto lock = Lock();
  return eventChanges_.All();
}

std::vector<NamedEventChange> Machine::NamedEventChangesSince(std::uint64_t& cursor) const {
  auto lock = Lock();
  return eventChanges_.Since(cursor);
}

// Takes the full form that FullObjectName makes, not a short name. No value means that nothing
// alive has the name or that it belongs to another kind of object.
std::optional<bool> Machine::NamedEventSignaled(const std::string& fullName) {
  auto lock = Lock();
  auto obj = FindNamedLocked(fullName);
  if (!obj || obj->kind() != KObject::Kind::Event) return std::nullopt;
  return static_cast<EventObject&>(*obj).signaled;
}

void Machine::RecordNamedEventLocked(const KObject& event, const char* action) {
  if (event.name.empty()) return;
  SimThread* t = tlsThread;
  // Process id 0 marks a change made by a host thread outside any simulated process.
  eventChanges_.Push(NamedEventChange{now_, event.name, action, t != nullptr ? t->process->id : 0});
}

}  // namespace sim
