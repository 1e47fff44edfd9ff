// Event Tracing for Windows on the simulated machine: providers registered by processes, the
// events they write (recorded in order), and service start triggers: an event of a provider
// that a service is triggered by starts that service when it is stopped, as the service
// manager's custom ETW triggers do.
//
// Triggers live in the registry where the profile keeps its services:
//   HKLM\SYSTEM\CurrentControlSet\Services\<name>  "TriggerProvider" = "{GUID}" (REG_SZ)
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "win/etw.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

struct EtwWrite {
  win::DWORD processId = 0;
  std::string provider;  // GUID text, upper case without braces
  win::WORD eventId = 0;
  std::string started;  // the service the event started, if any
};

class Etw {
 public:
  explicit Etw(Machine& machine);

  // ---- win/ side
  win::ULONG Register(const win::GUID& provider, win::REGHANDLE& handle);
  win::ULONG Write(win::REGHANDLE handle, const win::EVENT_DESCRIPTOR& descriptor);
  win::ULONG Unregister(win::REGHANDLE handle);

  // ---- Control side
  std::vector<EtwWrite> Writes() const;
  std::vector<EtwWrite> WritesSince(std::uint64_t& cursor) const;

  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::map<win::REGHANDLE, std::string> providers_;
  win::REGHANDLE next_ = 1;
  History<EtwWrite> writes_;
};

}  // namespace sim
