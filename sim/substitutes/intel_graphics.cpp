#include "sim/substitutes/intel_graphics.h"

#include <atomic>
#include <cstring>

#include "base/format.h"
#include "sim/com/com.h"
#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "sim/profiles/ini.h"
#include "win/error.h"
#include "win/vendor.h"

namespace sim {

namespace {

using win::DWORD;
using win::HRESULT;

// Returns the table's own entry, so callers index values_ by the table's spelling whatever letter
// case they were given. The pointer stays valid because the table is a static that is never
// modified.
const IntelGraphicsValue* FindValue(std::string_view name) {
  for (const IntelGraphicsValue& value : IntelGraphicsValueNames()) {
    if (IEquals(name, value.name)) return &value;
  }
  return nullptr;
}

// A name absent from the table reads as 0, so the literals passed here must match
// IntelGraphicsValueNames.
DWORD Value(const char* name) {
  return Machine::Current().Area<IntelGraphics>().Get(name).value_or(0);
}

void Record(const char* function, std::vector<std::string> arguments) {
  Machine::Current().modules().RecordCall(kIntelGraphicsServer, function, std::move(arguments));
}

// One object of the driver's class; its answers follow the machine's values at each call.
class Control final : public win::IIntelGraphicsControl {
 public:
  win::ULONG AddRef() override { return ++refs_; }
  // The count starts at 1 for the pointer CreateControl hands out. The new count is copied first
  // because refs_ no longer exists after the delete.
  win::ULONG Release() override {
    const win::ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT EnumDisplay(const char* deviceName, DWORD index, DWORD* id, DWORD* type,
                      DWORD* status) override {
    const std::string name = deviceName != nullptr ? deviceName : "";
    // Recorded ahead of the checks, so refused calls appear in the transcript too.
    Record("EnumDisplay", {name, std::to_string(index)});
    if (id == nullptr || type == nullptr || status == nullptr) return win::E_POINTER;
    // With display = 1 this gives "\\.\Display1", and the comparison below also accepts
    // "\\.\DISPLAY1".
    const std::string panelDevice = "\\\\.\\Display" + std::to_string(Value("display"));
    if (!IEquals(name, panelDevice) || index != Value("displayIndex")) return win::E_FAIL;
    *id = Value("displayId");
    *type = Value("displayType");
    *status = Value("displayStatus");
    return win::S_OK;
  }

  HRESULT QueryData(const win::GUID& dataId, DWORD size, win::BYTE* block, DWORD* error) override {
    DWORD display = 0;
    if (block != nullptr && size >= 16) std::memcpy(&display, block + 12, 4);
    Record("QueryData", {win::GuidToString(dataId), std::to_string(size), base::Hex(display)});
    if (block == nullptr || error == nullptr) return win::E_POINTER;
    if (dataId != win::kIntelGraphicsPowerData || size < win::kIntelGraphicsBlockBytes) {
      return win::E_INVALIDARG;
    }
    *error = Value("queryError");
    if (*error != 0) return win::S_OK;
    // A display identifier the driver does not know is refused like any other bad request.
    if (display != 0 && display != Value("displayId")) {
      *error = 1;
      return win::S_OK;
    }
    const DWORD feature = Value("feature");
    const DWORD featureOn = Value("featureOn");
    std::memcpy(block + 144, &feature, 4);
    std::memcpy(block + 148, &featureOn, 4);
    return win::S_OK;
  }

 private:
  std::atomic<win::ULONG> refs_{1};
};

// The object's initial reference passes to the caller. On a mismatch nothing is created and out is
// left unwritten.
HRESULT CreateControl(const win::GUID& iid, void** out) {
  if (iid != win::IID_IIntelGraphicsControl) return win::E_NOINTERFACE;
  *out = static_cast<win::IIntelGraphicsControl*>(new Control());
  return win::S_OK;
}

}  // namespace

const std::vector<IntelGraphicsValue>& IntelGraphicsValueNames() {
  static const std::vector<IntelGraphicsValue> names = {
      {"feature", 1},      {"featureOn", 1},     {"queryError", 0},  {"display", 1},
      {"displayIndex", 0}, {"displayId", 0x400}, {"displayType", 2}, {"displayStatus", 0},
  };
  return names;
}

IntelGraphics::IntelGraphics(Machine& machine) : machine_(machine) {
  // Giving each table name an entry here is what lets Get, Dump and SaveIni use at() without it
  // throwing.
  for (const IntelGraphicsValue& value : IntelGraphicsValueNames()) {
    values_[value.name] = value.initial;
  }
}

void IntelGraphics::SetInstalled(bool installed) {
  {
    // The inner scope releases mu_ before the call into COM, so the lock is not held across it.
    std::lock_guard lock(mu_);
    installed_ = installed;
  }
  if (installed) {
    machine_.com().RegisterClass(win::CLSID_IntelGraphicsControl, &CreateControl);
  } else {
    machine_.com().UnregisterClass(win::CLSID_IntelGraphicsControl);
  }
}

bool IntelGraphics::Installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

std::optional<DWORD> IntelGraphics::Get(std::string_view name) const {
  const IntelGraphicsValue* known = FindValue(name);
  if (known == nullptr) return std::nullopt;
  std::lock_guard lock(mu_);
  return values_.at(known->name);
}

// Takes any DWORD for a known name; the 1-or-2 limit on display is applied only by LoadIni.
bool IntelGraphics::Set(std::string_view name, DWORD value) {
  const IntelGraphicsValue* known = FindValue(name);
  if (known == nullptr) return false;
  std::lock_guard lock(mu_);
  values_[known->name] = value;
  return true;
}

std::string IntelGraphics::Dump() const {
  // Installed() locks mu_ itself, so it must run before the lock below; a std::mutex cannot be
  // taken twice by one thread.
  std::string text = std::string("Intel graphics COM server: ") +
                     (Installed() ? "installed" : "not installed") + "\n";
  std::lock_guard lock(mu_);
  for (const IntelGraphicsValue& value : IntelGraphicsValueNames()) {
    text += std::string(value.name) + " = " + std::to_string(values_.at(value.name)) + "\n";
  }
  return text;
}

// Collects the section in locals first, so a bad entry returns false with the machine unchanged.
// Without a section nothing changes; values the section omits keep their current setting, not
// their default.
bool IntelGraphics::LoadIni(const Ini& ini, std::string& error) {
  const IniSection* section = ini.Find("intelgraphics");
  if (section == nullptr) return true;
  bool installed = true;
  std::map<std::string, DWORD> values;
  for (const IniEntry& entry : section->entries) {
    if (IEquals(entry.key, "installed")) {
      if (!IniBool(ini, entry, installed, error)) return false;
    } else if (const IntelGraphicsValue* known = FindValue(entry.key)) {
      unsigned long long value = 0;
      // The upper limit makes the later cast to DWORD lossless.
      if (!IniUnsigned(ini, entry, 0xFFFFFFFFull, value, error)) return false;
      if (IEquals(entry.key, "display") && value != 1 && value != 2) {
        error = IniError(ini, entry.line,
                         "bad value '" + entry.value + "' for display (expected 1 or 2)");
        return false;
      }
      values[known->name] = static_cast<DWORD>(value);
    } else {
      error = IniError(ini, entry.line, "unknown key '" + entry.key + "' in [intelgraphics]");
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : values) values_[name] = value;
  }
  SetInstalled(installed);
  return true;
}

void IntelGraphics::SaveIni(Ini& ini) const {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (const IntelGraphicsValue& value : IntelGraphicsValueNames()) {
    changed = changed || values_.at(value.name) != value.initial;
  }
  // Once a section is written, installed is given even when it is 0, because LoadIni takes a
  // section without that key as installed.
  if (!installed_ && !changed) return;
  IniSection& section = ini.Add("intelgraphics");
  section.Set("installed", installed_ ? "1" : "0");
  for (const IntelGraphicsValue& value : IntelGraphicsValueNames()) {
    if (values_.at(value.name) != value.initial) {
      section.Set(value.name, std::to_string(values_.at(value.name)));
    }
  }
}

}  // namespace sim
