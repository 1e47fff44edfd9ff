/*
 * Keeps a table of registered event providers and a history of the events written through them.
 * The handle from Register leads Write to the provider's GUID text, which is compared with the
 * TriggerProvider value of each listed service; a match starts that service if it is stopped. The
 * mutex guards the table and the history, and is free while services are looked up and started.
 */
#include "sim/services/etw.h"

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "sim/registry/registry.h"
#include "sim/services/services.h"
#include "win/error.h"

namespace sim {

namespace {

// Brings registry text to the form that Write compares: "{ab-1}" becomes "AB-1".
std::string ProviderText(const std::string& text) {
  std::string bare;
  for (char c : text) {
    if (c != '{' && c != '}' && c != ' ') {
      bare.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return bare;
}

}  // namespace

Etw::Etw(Machine& machine) : machine_(machine) {}

win::ULONG Etw::Register(const win::GUID& provider, win::REGHANDLE& handle) {
  std::lock_guard lock(mu_);
  handle = next_++;
  providers_[handle] = win::GuidToString(provider);
  return win::ERROR_SUCCESS;
}

win::ULONG Etw::Write(win::REGHANDLE handle, const win::EVENT_DESCRIPTOR& descriptor) {
  EtwWrite write;
  {
    std::lock_guard lock(mu_);
    const auto found = providers_.find(handle);
    if (found == providers_.end()) return win::ERROR_INVALID_HANDLE;
    write.provider = found->second;
  }
  SimThread* thread = Machine::CurrentThread();
  // An event written outside a simulated process is recorded with process id 0.
  write.processId = thread != nullptr && thread->process ? thread->process->id : 0;
  write.eventId = descriptor.Id;
  // A stopped service triggered by this provider starts.
  for (const ServiceInfo& service : machine_.services().List()) {
    const std::string path = std::string(kServicesKey).append("\\").append(service.name);
    const auto trigger = machine_.registry().GetString(path, "TriggerProvider");
    if (!trigger || ProviderText(*trigger) != write.provider) continue;
    if (service.status.dwCurrentState == win::SERVICE_STOPPED &&
        machine_.services().Start(service.name) == win::ERROR_SUCCESS) {
      // When several services match, the last one started is the name kept.
      write.started = service.name;
    }
  }
  std::lock_guard lock(mu_);
  // Pushed after the starts, since the record carries their outcome.
  writes_.Push(std::move(write));
  return win::ERROR_SUCCESS;
}

win::ULONG Etw::Unregister(win::REGHANDLE handle) {
  std::lock_guard lock(mu_);
  return providers_.erase(handle) != 0 ? win::ERROR_SUCCESS : win::ERROR_INVALID_HANDLE;
}

std::vector<EtwWrite> Etw::Writes() const {
  std::lock_guard lock(mu_);
  return writes_.All();
}

std::vector<EtwWrite> Etw::WritesSince(std::uint64_t& cursor) const {
  std::lock_guard lock(mu_);
  return writes_.Since(cursor);
}

}  // namespace sim
