// COM of the machine (control side): which simulated threads have initialised COM, in which
// model, and the security each process set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

enum class Apartment { SingleThreaded, MultiThreaded };

struct ComSecurity {
  win::DWORD authnLevel = 0;
  win::DWORD impLevel = 0;
  win::DWORD capabilities = 0;
  bool hasDescriptor = false;
};

class Com {
 public:
  explicit Com(Machine& machine) : machine_(machine) {}

  // Per simulated thread (thread ids as GetCurrentThreadId gives them).
  bool IsInitialized(win::DWORD threadId) const;
  std::optional<Apartment> ApartmentOf(win::DWORD threadId) const;
  int InitCount(win::DWORD threadId) const;
  // The security a process set with CoInitializeSecurity.
  std::optional<ComSecurity> SecurityOf(win::DWORD processId) const;

  // For the areas built on COM: S_OK when the calling thread has initialised COM, otherwise
  // CO_E_NOTINITIALIZED, and the call is recorded as a violation (`what` names it).
  win::HRESULT RequireInitialized(std::string_view what);
  struct Violation {
    win::DWORD processId = 0;
    win::DWORD threadId = 0;
    std::string what;
  };
  std::vector<Violation> Violations() const;

  // Classes of outside COM servers (a vendor driver's): CoCreateInstance of `clsid` asks the
  // factory for the interface `iid`. Registering again replaces the factory.
  using ClassFactory = std::function<win::HRESULT(const win::GUID& iid, void** out)>;
  void RegisterClass(const win::GUID& clsid, ClassFactory factory);
  void UnregisterClass(const win::GUID& clsid);
  ClassFactory FindClass(const win::GUID& clsid) const;

  // Profile: COM keeps nothing in machine.ini.
  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Used by the win/ implementation -------------------------------------------------------
  // The machine's next new GUID: a fixed prefix and a counter, so that runs repeat exactly.
  win::GUID NextGuid();
  win::HRESULT Initialize(win::DWORD processId, win::DWORD threadId, win::DWORD coInit);
  void Uninitialize(win::DWORD threadId);
  win::HRESULT InitializeSecurity(win::DWORD processId, win::DWORD threadId,
                                  const ComSecurity& security);

 private:
  struct ThreadState {
    Apartment apartment = Apartment::MultiThreaded;
    int count = 0;
  };
  [[maybe_unused]] Machine& machine_;
  mutable std::mutex mu_;
  std::uint64_t guidCounter_ = 0;
  std::map<win::DWORD, ThreadState> threads_;
  std::map<win::DWORD, ComSecurity> security_;
  std::vector<Violation> violations_;
  std::vector<std::pair<win::GUID, ClassFactory>> classes_;
};

}  // namespace sim
