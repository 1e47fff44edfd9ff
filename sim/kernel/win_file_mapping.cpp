// Named file mappings of the win/ layer: page-file sections in the kernel's object namespace,
// and the views each process has mapped of them.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/file_mapping.h"

namespace {

using sim::KObject;
using sim::Machine;
using win::DWORD;
using win::HANDLE;

// Granularity of a section's storage alone; the limits that MapViewOfFile checks come from the
// size the caller asked for.
constexpr std::size_t kPageBytes = 4096;

// A section: zero-filled bytes shared by every view. Views keep it alive after its handles are
// closed, as the kernel does.
class SectionObject : public KObject {
 public:
  // For 5000 bytes RoundUp gives 8192, so 1024 words are allocated, while size_ stays 5000.
  // make_unique value-initialises the array, which is what makes a new section read as zeros.
  SectionObject(DWORD protect, std::size_t bytes)
      : KObject(Kind::Other), protect_(protect), size_(bytes) {
    // Whole pages, 8-byte aligned, as a view of the page file would be.
    const std::size_t words = (RoundUp(bytes) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    storage_ = std::make_unique<std::uint64_t[]>(words);
  }
  // Entries stand in the order read, write, execute, all. AccessCheck receives them on both the
  // create and the open path, so a change here shifts what generic rights mean for existing access
  // lists.
  win::GenericMapping Mapping() const override {
    return {win::READ_CONTROL | win::SECTION_QUERY | win::SECTION_MAP_READ,
            win::READ_CONTROL | win::SECTION_MAP_WRITE,
            win::READ_CONTROL | win::SECTION_MAP_EXECUTE, win::SECTION_ALL_ACCESS};
  }
  // 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and 0 stays 0. The addition could wrap for
  // sizes near the type's maximum, so CreateFileMapping applies kSectionSizeMax before it
  // constructs a section.
  static std::size_t RoundUp(std::size_t bytes) {
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  }
  // The address is stable for the section's whole life because storage_ is never reallocated.
  // MapViewOfFile depends on that: it hands the address out and uses it as the key of the view
  // table.
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(storage_.get()); }
  std::size_t Size() const { return size_; }
  DWORD Protect() const { return protect_; }

 private:
  DWORD protect_;
  std::size_t size_;
  std::unique_ptr<std::uint64_t[]> storage_;
};

// The views of every process, guarded by the kernel lock. A view of a process that has ended
// is dropped the next time the table is used, so that its section can go.
class MappedViews {
 public:
  explicit MappedViews(Machine&) {}

  struct View {
    // Weak, so that a forgotten view does not keep an ended process alive; the strong section
    // pointer below is what keeps the mapped bytes valid.
    std::weak_ptr<sim::Process> process;
    std::shared_ptr<SectionObject> section;
  };
  // Keyed by base address. Two processes mapping the same offset of one section get the same
  // address, as does one process mapping it twice, so a key may have several entries.
  std::multimap<const void*, View> views;

  // The caller holds the kernel lock. erase returns the next iterator, so the loop advances by
  // itself only when an entry stays.
  void PurgeEndedLocked() {
    for (auto it = views.begin(); it != views.end();) {
      auto process = it->second.process.lock();
      if (!process || process->exited) {
        it = views.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Used when the creator passes no descriptor: the creating user, the system and administrators get
// full access. daclPresent has to be set, since Windows treats a missing list as access for
// everyone.
win::SecurityDescriptor DefaultSecurity(const sim::Token& token) {
  win::SecurityDescriptor sd;
  sd.owner = token.DefaultOwner();
  sd.daclPresent = true;
  sd.dacl = {win::Ace{win::ACCESS_ALLOWED_ACE_TYPE, 0, win::GENERIC_ALL, token.user},
             win::Ace{win::ACCESS_ALLOWED_ACE_TYPE, 0, win::GENERIC_ALL,
                      std::string(win::SID_LOCAL_SYSTEM)},
             win::Ace{win::ACCESS_ALLOWED_ACE_TYPE, 0, win::GENERIC_ALL,
                      std::string(win::SID_BUILTIN_ADMINISTRATORS)}};
  return sd;
}

// The privilege is derived from the token's SIDs; one match is enough.
bool HasCreateGlobalPrivilege(const sim::Token& token) {
  for (const std::string& sid : token.Sids()) {
    if (sid == win::SID_BUILTIN_ADMINISTRATORS || sid == win::SID_LOCAL_SYSTEM ||
        sid == win::SID_LOCAL_SERVICE || sid == win::SID_NETWORK_SERVICE || sid == win::SID_SERVICE)
      return true;
  }
  return false;
}

// Sections have Kind::Other, which other object types use too, so the kind cannot identify them
// and the dynamic type decides. Null stays null.
std::shared_ptr<SectionObject> AsSection(const std::shared_ptr<KObject>& object) {
  return std::dynamic_pointer_cast<SectionObject>(object);
}

// Stores the injected error before returning true, so a caller only has to return its failure
// value. A null name becomes "" because a string_view must not be built from a null pointer.
bool Failed(std::string_view function, const char* name) {
  if (auto e = sim::Fault(function, name != nullptr ? name : "")) {
    win::SetLastError(*e);
    return true;
  }
  return false;
}

}  // namespace

namespace win {

HANDLE CreateFileMapping(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh,
                         DWORD sizeLow, const char* name) {
  if (Failed("CreateFileMapping", name)) return nullptr;
  if (file != INVALID_HANDLE_VALUE) {
    // Only page-file sections exist on this machine.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 1 and
  // low 0 give 4294967296.
  const ULONGLONG size = (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow;
  Machine& m = Machine::Current();
  auto& table = m.Area<MappedViews>();
  sim::Process& p = sim::CurrentProcess();
  // Held until the return, so that looking the name up and registering a new section are one step;
  // otherwise two creators could both find the name free.
  auto lock = m.Lock();
  table.PurgeEndedLocked();
  std::string full;
  if (name != nullptr && *name != '\0') {
    full = m.FullObjectName(name, p.startInfo.sessionId);
    if (auto existing = m.FindNamedLocked(full)) {
      if (!AsSection(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      DWORD granted = 0;
      // Opening through the create call asks for full access. A caller whose access list entry
      // allows only reading is refused here and has to use OpenFileMapping with a smaller request.
      // The size and protection arguments have no effect on an existing section.
      if (!AccessCheck(existing->security, p.tokenSids, SECTION_ALL_ACCESS, existing->Mapping(),
                       granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      HANDLE h = m.AddHandleLocked(p, existing, granted);
      // The handle is valid although an error is set; this value is how the caller tells an opened
      // section from a new one.
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  // A new section in the global namespace, made from a session other than 0, needs
  // SeCreateGlobalPrivilege: administrators, the system and the service accounts hold it,
  // ordinary users do not. Opening one that exists needs only its access list.
  if (!full.empty() && p.startInfo.sessionId != 0 && !HasCreateGlobalPrivilege(p.token) &&
      sim::IEquals(std::string_view(name).substr(0, std::min<std::size_t>(std::strlen(name), 7)),
                   "Global\\")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A page-file section needs a size; it is not grown later.
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Must precede the narrowing to size_t and the rounding in the constructor.
  if (size > kSectionSizeMax) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto section = std::make_shared<SectionObject>(protect, static_cast<std::size_t>(size));
  section->security = (sa != nullptr && sa->lpSecurityDescriptor != nullptr)
                          ? *sa->lpSecurityDescriptor
                          : DefaultSecurity(p.token);
  // A caller's descriptor may leave the owner out; every section ends up with the creator's
  // default owner in that case.
  if (section->security.owner.empty()) section->security.owner = p.token.DefaultOwner();
  if (!full.empty()) m.AddNamedLocked(full, section);
  // The creator's handle gets full access without a check against the descriptor just stored, even
  // if that list would refuse a later open.
  HANDLE h = m.AddHandleLocked(p, section, SECTION_ALL_ACCESS);
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMapping(DWORD desiredAccess, BOOL, const char* name) {
  if (Failed("OpenFileMapping", name)) return nullptr;
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Machine& m = Machine::Current();
  auto& table = m.Area<MappedViews>();
  sim::Process& p = sim::CurrentProcess();
  auto lock = m.Lock();
  table.PurgeEndedLocked();
  auto existing = m.FindNamedLocked(m.FullObjectName(name, p.startInfo.sessionId));
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!AsSection(existing)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD granted = 0;
  // Only the requested rights are checked, and the handle carries what was granted; MapViewOfFile
  // tests against that later.
  if (!AccessCheck(existing->security, p.tokenSids, desiredAccess, existing->Mapping(), granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE h = m.AddHandleLocked(p, existing, granted);
  SetLastError(ERROR_SUCCESS);
  return h;
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes) {
  if (Failed("MapViewOfFile", nullptr)) return nullptr;
  Machine& m = Machine::Current();
  auto& table = m.Area<MappedViews>();
  sim::Process& p = sim::CurrentProcess();
  auto lock = m.Lock();
  DWORD granted = 0;
  // An unknown handle and a handle to some other kind of object both end as null here.
  auto section = AsSection(m.LookupLocked(p, mapping, granted));
  if (!section) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Bits other than read and write are dropped, so a request containing neither is refused. Asking
  // for both on a handle granted only read fails as well, and writing also needs a PAGE_READWRITE
  // section.
  const DWORD wanted = desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE);
  if (wanted == 0 || (granted & wanted) != wanted ||
      ((wanted & FILE_MAP_WRITE) != 0 && section->Protect() != PAGE_READWRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // The first test keeps the subtraction from wrapping, and comparing with the remainder avoids an
  // overflowing offset + bytes. With a size of 100000 and an offset of 65536, up to 34464 bytes
  // pass; 0 bytes pass too.
  if (offset >= section->Size() || bytes > section->Size() - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  table.PurgeEndedLocked();
  void* base = section->Bytes() + offset;
  // This entry's strong reference keeps the memory valid after the mapping handle is closed. The
  // returned pointer leads straight into the section's storage, so writes show in every other
  // view.
  table.views.emplace(base, MappedViews::View{Machine::CurrentThread()->process, section});
  SetLastError(ERROR_SUCCESS);
  return base;
}

// Takes exactly the address MapViewOfFile returned; a pointer into the middle of a view finds
// nothing. Each call removes one entry, so a process that mapped the same place twice must unmap
// twice.
BOOL UnmapViewOfFile(const void* base) {
  if (Failed("UnmapViewOfFile", nullptr)) return FALSE;
  Machine& m = Machine::Current();
  auto& table = m.Area<MappedViews>();
  sim::Process& p = sim::CurrentProcess();
  // Declared outside the locked block so that, if this was the last reference, the section is
  // destroyed after the kernel lock is released.
  std::shared_ptr<SectionObject> released;
  {
    auto lock = m.Lock();
    auto [from, to] = table.views.equal_range(base);
    // Other processes may have views at the same address, so the entry must also belong to the
    // caller.
    auto it = std::find_if(
        from, to, [&](const auto& entry) { return entry.second.process.lock().get() == &p; });
    if (it == to) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // Moved out before the erase, which would otherwise drop the reference under the lock.
    released = std::move(it->second.section);
    table.views.erase(it);
  }
  return TRUE;
}

}  // namespace win
