// WMI of the machine: namespaces, classes, instances, and their machine.ini sections.
#include "sim/com/wmi.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

#include "sim/kernel/machine.h"
#include "sim/profiles/ini.h"

namespace sim {

namespace {

// Ends in a dot, so the rest of a section name starts directly at the namespace. LoadIni cuts this
// prefix off and SaveIni puts it back, so both must agree on it.
constexpr std::string_view kSectionPrefix = "wmi.";
// Highest instance number. Stored instances use 1 to 9999; 0 is reserved, as a request for a
// number in the instance passed to AddInstance and as its sign of refusal in the result.
constexpr int kInstanceIdMax = 9999;

struct TypeName {
  win::CIMTYPE type;
  const char* name;
};
// Read in both directions: SaveIni writes these names before values and LoadIni recognises them
// there. Renaming an entry therefore changes what existing machine.ini files mean, and a type
// missing here cannot be written in front of a value.
constexpr TypeName kTypeNames[] = {{win::CIM_STRING, "string"},
                                   {win::CIM_BOOLEAN, "boolean"},
                                   {win::CIM_UINT8, "uint8"},
                                   {win::CIM_SINT32, "sint32"},
                                   {win::CIM_UINT32, "uint32"},
                                   {win::CIM_SINT64, "sint64"},
                                   {win::CIM_UINT64, "uint64"},
                                   {win::CIM_REFERENCE, "reference"},
                                   {win::CIM_UINT8 | win::CIM_FLAG_ARRAY, "uint8[]"},
                                   {win::CIM_UINT32 | win::CIM_FLAG_ARRAY, "uint32[]"}};

// A type outside the table is reported as "string" rather than as an error.
const char* NameOfType(win::CIMTYPE type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "string";
}

// An empty result is a normal answer: it is how LoadIni and SaveIni tell a type prefix from a
// colon that belongs to the text. For "D:\x" the part before the colon is "D", no type name, so
// the text stays whole.
std::optional<win::CIMTYPE> TypeOfName(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (IEquals(t.name, name)) return t.type;
  }
  return std::nullopt;
}

// The classes every Windows installation has in root\cimv2, with the properties read here.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, win::CIMTYPE>>>>
CimV2Schema() {
  // Used in three places: ResetLocked creates the classes from it, LoadIni takes the type of an
  // unprefixed value from it, and SaveIni leaves the prefix off for what it lists. The order of
  // the properties is also the order in which Enumerate returns them.
  return {{"Win32_CDROMDrive",
           {{"Caption", win::CIM_STRING},
            {"DeviceID", win::CIM_STRING},
            {"Drive", win::CIM_STRING},
            {"MediaLoaded", win::CIM_BOOLEAN},
            {"Name", win::CIM_STRING},
            {"PNPDeviceID", win::CIM_STRING}}},
          {"Win32_IDEControllerDevice",
           {{"Antecedent", win::CIM_REFERENCE}, {"Dependent", win::CIM_REFERENCE}}},
          {"Win32_SCSIControllerDevice",
           {{"Antecedent", win::CIM_REFERENCE}, {"Dependent", win::CIM_REFERENCE}}}};
}

// The key properties of the classes of root\cimv2 read here.
std::vector<std::string> CimV2Keys(std::string_view className) {
  // Any name but this one gets the two association keys, so a class added to CimV2Schema needs a
  // branch here unless Antecedent and Dependent identify its instances.
  if (IEquals(className, "Win32_CDROMDrive")) return {"DeviceID"};
  return {"Antecedent", "Dependent"};
}

// A whole number of type T written as `text` into `out` through `make`; false with `expected`
// as the problem when the text is not such a number.
template <class T, class Make>
bool ParseInteger(const std::string& text, Make make, const char* expected, WmiValue& out,
                  std::string& problem) {
  T n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end) {
    problem = expected;
    return false;
  }
  out = make(n);
  return true;
}

// A value of `type` from its machine.ini text; false with the problem in `problem`.
bool ParseValue(win::CIMTYPE type, const std::string& text, WmiValue& out, std::string& problem) {
  if ((type & win::CIM_FLAG_ARRAY) != 0) {
    const win::CIMTYPE element = type & ~win::CIM_FLAG_ARRAY;
    const std::uint32_t max = element == win::CIM_UINT8 ? 255u : 4294967295u;
    std::vector<std::uint32_t> elements;
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string item = text.substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      while (!item.empty() && item.back() == ' ') item.pop_back();
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || ec != std::errc() || ptr != item.data() + item.size() || n > max) {
        problem = "expected numbers from 0 to " + std::to_string(max) + ", separated by commas";
        return false;
      }
      elements.push_back(static_cast<std::uint32_t>(n));
      start = comma + 1;
    }
    out = WmiValue::Array(element, std::move(elements));
    return true;
  }
  switch (type) {
    case win::CIM_UINT8:
      return ParseInteger<std::uint8_t>(text, WmiValue::Uint8, "expected a number from 0 to 255",
                                        out, problem);
    case win::CIM_STRING:
    case win::CIM_REFERENCE:
      out = WmiValue::String(text, type);
      return true;
    case win::CIM_BOOLEAN: {
      const std::string v = Lower(text);
      if (v == "true" || v == "1" || v == "yes") {
        out = WmiValue::Boolean(true);
        return true;
      }
      if (v == "false" || v == "0" || v == "no") {
        out = WmiValue::Boolean(false);
        return true;
      }
      problem = "expected true or false";
      return false;
    }
    case win::CIM_SINT32:
      return ParseInteger<std::int32_t>(
          text, WmiValue::Sint32, "expected a number from -2147483648 to 2147483647", out, problem);
    case win::CIM_UINT32:
      return ParseInteger<std::uint32_t>(text, WmiValue::Uint32,
                                         "expected a number from 0 to 4294967295", out, problem);
    case win::CIM_SINT64:
      return ParseInteger<std::int64_t>(text, WmiValue::Sint64, "expected a signed 64-bit number",
                                        out, problem);
    case win::CIM_UINT64:
      return ParseInteger<std::uint64_t>(text, WmiValue::Uint64,
                                         "expected an unsigned 64-bit number", out, problem);
    default:
      problem = "unsupported type";
      return false;
  }
}

// Also applied to property names in LoadIni. Leaving out the dot matters for classes, because the
// dot separates the parts of a machine.ini section name.
bool ValidClassName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// ---- Values -------------------------------------------------------------------------------------

namespace {

// A value of the type with the variant type set; the caller fills the variant's field.
WmiValue Typed(win::CIMTYPE type, win::VARTYPE vt) {
  WmiValue v;
  v.type = type;
  v.value.vt = vt;
  return v;
}

WmiValue Signed(win::CIMTYPE type, win::VARTYPE vt, std::int64_t n) {
  WmiValue v = Typed(type, vt);
  v.value.llVal = n;
  return v;
}

WmiValue Unsigned(win::CIMTYPE type, win::VARTYPE vt, std::uint64_t n) {
  WmiValue v = Typed(type, vt);
  v.value.ullVal = n;
  return v;
}

}  // namespace

WmiValue WmiValue::Null(win::CIMTYPE type) {
  return Typed(type, win::VT_NULL);
}
WmiValue WmiValue::String(std::string text, win::CIMTYPE type) {
  WmiValue v = Typed(type, win::VT_BSTR);
  v.value.bstrVal = std::move(text);
  return v;
}
WmiValue WmiValue::Boolean(bool on) {
  WmiValue v = Typed(win::CIM_BOOLEAN, win::VT_BOOL);
  v.value.boolVal = on ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  return v;
}
WmiValue WmiValue::Uint8(std::uint8_t n) {
  return Unsigned(win::CIM_UINT8, win::VT_UI1, n);
}
WmiValue WmiValue::Array(win::CIMTYPE elementType, std::vector<std::uint32_t> elements) {
  WmiValue v =
      Typed(elementType | win::CIM_FLAG_ARRAY,
            static_cast<win::VARTYPE>(win::VT_ARRAY |
                                      (elementType == win::CIM_UINT8 ? win::VT_UI1 : win::VT_UI4)));
  v.value.arrayVal.assign(elements.begin(), elements.end());
  return v;
}
WmiValue WmiValue::Sint32(std::int32_t n) {
  return Signed(win::CIM_SINT32, win::VT_I4, n);
}
WmiValue WmiValue::Uint32(std::uint32_t n) {
  return Unsigned(win::CIM_UINT32, win::VT_UI4, n);
}
WmiValue WmiValue::Sint64(std::int64_t n) {
  return Signed(win::CIM_SINT64, win::VT_I8, n);
}
WmiValue WmiValue::Uint64(std::uint64_t n) {
  return Unsigned(win::CIM_UINT64, win::VT_UI8, n);
}

// Gives the form that ParseValue and LoadIni read back, so a change to the format here needs the
// same change there.
std::string WmiValue::Text() const {
  // Tested before the switch because the array flag is combined with the element type and would
  // match none of the cases. Elements 1, 2 and 3 give "1,2,3"; an empty array gives empty text,
  // which ParseValue turns into an empty array again.
  if ((value.vt & win::VT_ARRAY) != 0) {
    std::string text;
    for (const auto element : value.arrayVal) {
      if (!text.empty()) text += ",";
      text += std::to_string(element);
    }
    return text;
  }
  switch (value.vt) {
    case win::VT_NULL:
      return "null";
    case win::VT_BSTR:
      return value.bstrVal;
    case win::VT_BOOL:
      return value.boolVal != 0 ? "true" : "false";
    case win::VT_I4:
    case win::VT_I8:
      return std::to_string(value.llVal);
    case win::VT_UI1:
    case win::VT_UI4:
    case win::VT_UI8:
      return std::to_string(value.ullVal);
    default:
      return "";
  }
}

// Returns a pointer into `properties`, valid only while the instance lives and its list is
// unchanged. nullptr means the property was not set on this instance, which differs from a
// property set to a null value.
const WmiValue* WmiInstance::Find(std::string_view name) const {
  for (const auto& [key, value] : properties) {
    if (IEquals(key, name)) return &value;
  }
  return nullptr;
}

// Reduces a path to the form namespaces are stored under: "//./root/cimv2/" becomes "root\cimv2".
// An empty result means that another machine was named or that nothing follows the server name.
std::string WmiNamespacePath(std::string_view resource) {
  std::string path(resource);
  std::replace(path.begin(), path.end(), '/', '\\');
  // Runs after the slashes are unified, so "//" and "\\" both introduce a server name. The search
  // from position 2 skips these two characters and finds the end of that name.
  if (path.rfind("\\\\", 0) == 0) {
    const auto slash = path.find('\\', 2);
    if (slash == std::string::npos) return {};
    const std::string server = path.substr(2, slash - 2);
    if (server != "." && !IEquals(server, "localhost") &&
        !IEquals(server, Machine::Current().os.computerName)) {
      return {};
    }
    path = path.substr(slash + 1);
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// ---- The area -----------------------------------------------------------------------------------

Wmi::Wmi(Machine& machine) : machine_(machine) {
  // Called without the lock, since no other thread can reach the object while it is being
  // constructed.
  ResetLocked();
}

// The caller holds `mu_`, as for the other functions with Locked in their name, except during
// construction. Registered providers and the recorded queries are left alone; pointers obtained
// from FindNsLocked or FindClass are invalid afterwards.
void Wmi::ResetLocked() {
  namespaces_.clear();
  Namespace cimv2{kCimV2, {}};
  for (auto& [name, declared] : CimV2Schema()) {
    cimv2.classes.push_back(ClassDef{name, declared, {}, CimV2Keys(name)});
  }
  namespaces_.push_back(std::move(cimv2));
  namespaces_.push_back(Namespace{"root\\wmi", {}});
  namespaces_.push_back(Namespace{"root\\SecurityCenter2", {}});
}

// The result points into `namespaces_`: use it only while `mu_` is held and before a namespace is
// added or removed.
Wmi::Namespace* Wmi::FindNsLocked(std::string_view path) {
  for (auto& ns : namespaces_) {
    if (IEquals(ns.path, path)) return &ns;
  }
  return nullptr;
}
const Wmi::Namespace* Wmi::FindNsLocked(std::string_view path) const {
  for (const auto& ns : namespaces_) {
    if (IEquals(ns.path, path)) return &ns;
  }
  return nullptr;
}
Wmi::ClassDef* Wmi::FindClass(Namespace& ns, std::string_view name) {
  for (auto& c : ns.classes) {
    if (IEquals(c.name, name)) return &c;
  }
  return nullptr;
}
const Wmi::ClassDef* Wmi::FindClass(const Namespace& ns, std::string_view name) {
  for (const auto& c : ns.classes) {
    if (IEquals(c.name, name)) return &c;
  }
  return nullptr;
}

// The first value given to a property fixes its type for the whole class. Once a property holds a
// uint32, a uint64 value under that name returns false. A new name is added to the class, so
// callers must run this only when they mean to go through with the change or are working on a
// copy.
bool Wmi::DeclareLocked(ClassDef& cls, const std::string& property, const WmiValue& value) {
  for (const auto& [name, type] : cls.declared) {
    if (IEquals(name, property)) return type == value.type;
  }
  cls.declared.emplace_back(property, value.type);
  return true;
}

void Wmi::AddNamespace(const std::string& path) {
  std::lock_guard lock(mu_);
  // An existing namespace keeps its classes and instances, so adding it twice does no harm.
  if (FindNsLocked(path) == nullptr) namespaces_.push_back(Namespace{path, {}});
}

bool Wmi::RemoveNamespace(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(namespaces_.begin(), namespaces_.end(),
                         [&](const Namespace& ns) { return IEquals(ns.path, path); });
  if (it == namespaces_.end()) return false;
  namespaces_.erase(it);
  return true;
}

bool Wmi::HasNamespace(const std::string& path) const {
  std::lock_guard lock(mu_);
  return FindNsLocked(path) != nullptr;
}

// Returns the number of the stored instance, or 0 if it was refused: bad class name, number out of
// range or taken, unknown namespace, class served by a provider, or a property type that
// contradicts the class.
int Wmi::AddInstance(const std::string& nsPath, const std::string& className,
                     WmiInstance instance) {
  if (!ValidClassName(className) || instance.id < 0 || instance.id > kInstanceIdMax) return 0;
  std::lock_guard lock(mu_);
  Namespace* ns = FindNsLocked(nsPath);
  // Describe and Enumerate ask providers first, so instances stored under a provider's class name
  // would not be seen. RegisterProvider makes the opposite check.
  if (ns == nullptr || FindProviderLocked(nsPath, className) != nullptr) return 0;
  ClassDef* cls = FindClass(*ns, className);
  // Stands in for a class that does not exist yet. It reaches the namespace only at the end, so a
  // refused first instance leaves no empty class behind.
  ClassDef fresh{className, {}, {}, {}};
  ClassDef& target = cls != nullptr ? *cls : fresh;
  // Check every value first so that a refused instance changes nothing.
  ClassDef trial = target;
  // Declarations build up in `trial`, so two values of the same name within this one instance must
  // also agree in type.
  for (const auto& [name, value] : instance.properties) {
    if (!DeclareLocked(trial, name, value)) return 0;
  }
  // A free number is one above the highest in use, and gaps are not filled: with 1, 2 and 7
  // stored, the next is 8. Once 9999 is taken, an instance without a number is refused even if
  // lower ones are free.
  int maxId = 0;
  for (const auto& i : target.instances) {
    if (i.id == instance.id) return 0;
    maxId = std::max(maxId, i.id);
  }
  if (instance.id == 0) {
    if (maxId >= kInstanceIdMax) return 0;
    instance.id = maxId + 1;
  }
  trial.instances.push_back(std::move(instance));
  // Read from the stored copy, because `instance` has just been moved from.
  const int id = trial.instances.back().id;
  // Instances of the machine's own data classes are named by their InstanceName.
  if (trial.keys.empty() && IEquals(ns->path, "root\\wmi")) trial.keys = {"InstanceName"};
  if (cls != nullptr) {
    *cls = std::move(trial);
  } else {
    ns->classes.push_back(std::move(trial));
  }
  return id;
}

const Wmi::Provider* Wmi::FindProviderLocked(std::string_view ns, std::string_view name) const {
  for (const Provider& p : providers_) {
    if (IEquals(p.ns, ns) && IEquals(p.cls.name, name)) return &p;
  }
  return nullptr;
}

bool Wmi::RegisterProvider(const std::string& nsPath, WmiProviderClass provider) {
  // The callback must be set, because Enumerate calls it without checking.
  if (!ValidClassName(provider.name) || !provider.instances) return false;
  std::lock_guard lock(mu_);
  Namespace* ns = FindNsLocked(nsPath);
  // A stored class of the same name blocks the provider, even when it has no instances left.
  if (ns == nullptr || FindClass(*ns, provider.name) != nullptr) return false;
  for (Provider& p : providers_) {
    if (IEquals(p.ns, nsPath) && IEquals(p.cls.name, provider.name)) {
      // Registering the same class again replaces the earlier provider, so a pair of namespace and
      // class has at most one.
      p.cls = std::move(provider);
      return true;
    }
  }
  providers_.push_back(Provider{ns->path, std::move(provider)});
  return true;
}

// An enumeration that is already running works on its own copy of the provider and still finishes
// with it.
bool Wmi::UnregisterProvider(const std::string& nsPath, const std::string& className) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const Provider& p) {
    return IEquals(p.ns, nsPath) && IEquals(p.cls.name, className);
  });
  if (it == providers_.end()) return false;
  providers_.erase(it);
  return true;
}

bool Wmi::RemoveInstance(const std::string& nsPath, const std::string& className, int id) {
  std::lock_guard lock(mu_);
  Namespace* ns = FindNsLocked(nsPath);
  ClassDef* cls = ns != nullptr ? FindClass(*ns, className) : nullptr;
  if (cls == nullptr) return false;
  auto it = std::find_if(cls->instances.begin(), cls->instances.end(),
                         [&](const WmiInstance& i) { return i.id == id; });
  if (it == cls->instances.end()) return false;
  // The class and its declared properties stay after the last instance is gone, so the types
  // remain fixed. A removed number can return: after 3 is removed from 1 to 3, the next automatic
  // number is 3 again.
  cls->instances.erase(it);
  return true;
}

bool Wmi::SetProperty(const std::string& nsPath, const std::string& className, int id,
                      const std::string& property, const WmiValue& value) {
  std::lock_guard lock(mu_);
  Namespace* ns = FindNsLocked(nsPath);
  ClassDef* cls = ns != nullptr ? FindClass(*ns, className) : nullptr;
  if (cls == nullptr) return false;
  auto it = std::find_if(cls->instances.begin(), cls->instances.end(),
                         [&](const WmiInstance& i) { return i.id == id; });
  // The order matters: the declaration is made only once the instance is found, so a call with an
  // unknown number adds no property to the class.
  if (it == cls->instances.end() || !DeclareLocked(*cls, property, value)) return false;
  for (auto& [name, v] : it->properties) {
    if (IEquals(name, property)) {
      v = value;
      return true;
    }
  }
  // A name new to the class is now declared for it, and Enumerate will show it as null on the
  // other instances.
  it->properties.emplace_back(property, value);
  return true;
}

// Returns copies of stored instances with only the properties set on them, whereas Enumerate fills
// in the rest. A class served by a provider gives an empty list, as does an unknown one.
std::vector<WmiInstance> Wmi::Instances(const std::string& nsPath,
                                        const std::string& className) const {
  std::lock_guard lock(mu_);
  const Namespace* ns = FindNsLocked(nsPath);
  const ClassDef* cls = ns != nullptr ? FindClass(*ns, className) : nullptr;
  return cls != nullptr ? cls->instances : std::vector<WmiInstance>{};
}

// Takes no lock itself, because Instances and SetProperty each lock `mu_`. If the drive is removed
// between the two calls, SetProperty returns false.
bool Wmi::SetMediaLoaded(const std::string& drive, bool loaded) {
  // 0 can mean "not found" because stored instances are numbered from 1.
  int id = 0;
  for (const auto& instance : Instances(kCimV2, "Win32_CDROMDrive")) {
    const WmiValue* d = instance.Find("Drive");
    // The null check comes first because a null value holds no drive text to compare.
    if (d != nullptr && !d->IsNull() && IEquals(d->value.bstrVal, drive)) {
      id = instance.id;
      break;
    }
  }
  return id != 0 &&
         SetProperty(kCimV2, "Win32_CDROMDrive", id, "MediaLoaded", WmiValue::Boolean(loaded));
}

std::vector<std::string> Wmi::Queries() const {
  std::lock_guard lock(mu_);
  return queries_.All();
}

void Wmi::ClearQueries() {
  std::lock_guard lock(mu_);
  queries_.Clear();
}

void Wmi::Record(const std::string& nsPath, const std::string& text) {
  std::lock_guard lock(mu_);
  // Same form as the entries written by Enumerate: the namespace, a space, then the text.
  queries_.Push(nsPath + " " + text);
}

std::optional<Wmi::ClassInfo> Wmi::Describe(const std::string& nsPath,
                                            const std::string& className) const {
  std::lock_guard lock(mu_);
  // Providers are asked before stored classes, in the same order as in Enumerate, so both describe
  // the same class. Stored classes report an empty method list.
  if (const Provider* p = FindProviderLocked(nsPath, className)) {
    return ClassInfo{p->cls.name, p->cls.declared, p->cls.keys, p->cls.methods};
  }
  const Namespace* ns = FindNsLocked(nsPath);
  const ClassDef* cls = ns != nullptr ? FindClass(*ns, className) : nullptr;
  if (cls == nullptr) return std::nullopt;
  return ClassInfo{cls->name, cls->declared, cls->keys, {}};
}

namespace {

// A class's instances as an enumeration hands them out: every declared property, null where an
// instance does not set it.
Wmi::Snapshot SnapshotOf(const std::string& className, const std::vector<std::string>& keys,
                         const std::vector<std::pair<std::string, win::CIMTYPE>>& declared,
                         const std::vector<WmiInstance>& instances) {
  Wmi::Snapshot snapshot;
  snapshot.className = className;
  snapshot.keys = keys;
  for (const WmiInstance& instance : instances) {
    WmiInstance full;
    full.id = instance.id;
    for (const auto& [name, type] : declared) {
      const WmiValue* v = instance.Find(name);
      full.properties.emplace_back(name, v != nullptr ? *v : WmiValue::Null(type));
    }
    snapshot.instances.push_back(std::move(full));
  }
  return snapshot;
}

}  // namespace

std::optional<Wmi::Snapshot> Wmi::Enumerate(const std::string& nsPath, const std::string& className,
                                            const std::string& record) {
  std::unique_lock lock(mu_);
  queries_.Push(nsPath + " " + record);
  if (const Provider* p = FindProviderLocked(nsPath, className)) {
    // The provider answers outside the lock: it reads other areas of the machine.
    WmiProviderClass provider = p->cls;
    lock.unlock();
    return SnapshotOf(provider.name, provider.keys, provider.declared, provider.instances());
  }
  const Namespace* ns = FindNsLocked(nsPath);
  const ClassDef* cls = ns != nullptr ? FindClass(*ns, className) : nullptr;
  if (cls == nullptr) return std::nullopt;
  return SnapshotOf(cls->name, cls->keys, cls->declared, cls->instances);
}

// Lists stored data only: a provider's class does not appear, and properties an instance has not
// set are left out instead of shown as null.
std::string Wmi::Dump() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  for (const Namespace& ns : namespaces_) {
    out << ns.path << "\n";
    for (const ClassDef& cls : ns.classes) {
      out << "  " << cls.name << " (" << cls.instances.size() << ")\n";
      for (const WmiInstance& instance : cls.instances) {
        out << "    " << instance.id << ":";
        for (const auto& [name, value] : instance.properties) {
          out << " " << name << "=" << value.Text();
        }
        out << "\n";
      }
    }
  }
  return out.str();
}

// ---- Profile ------------------------------------------------------------------------------------

bool Wmi::LoadIni(const Ini& ini, std::string& error) {
  // Parse every section into a fresh area first: a bad section leaves the machine as it was.
  struct Pending {
    std::string ns;
    std::string className;
    WmiInstance instance;
    // Kept for the second pass, where the section is no longer at hand but an error must still
    // name its line.
    int line = 0;
  };
  std::vector<Pending> pending;
  for (const IniSection* s : ini.FindAll(kSectionPrefix)) {
    const std::string rest = s->name.substr(kSectionPrefix.size());
    // The first and last dots split the name: "cimv2.Win32_CDROMDrive.1" gives namespace
    // root\cimv2, class Win32_CDROMDrive and number 1. With a single dot both positions are equal
    // and the section is refused. Extra dots end up in the class name, which ValidClassName then
    // rejects.
    const auto lastDot = rest.rfind('.');
    const auto firstDot = rest.find('.');
    if (firstDot == std::string::npos || lastDot == firstDot) {
      error =
          IniError(ini, s->line,
                   "a WMI section must look like [wmi.NAMESPACE.CLASS.N], got [" + s->name + "]");
      return false;
    }
    Pending p;
    p.line = s->line;
    p.ns = "root\\" + rest.substr(0, firstDot);
    p.className = rest.substr(firstDot + 1, lastDot - firstDot - 1);
    if (!ValidClassName(p.className)) {
      error = IniError(ini, s->line,
                       "bad WMI class name '" + p.className + "' in [" + s->name +
                           "] (expected letters, digits and _)");
      return false;
    }
    unsigned long long n = 0;
    // Wrapped as an entry so that IniUnsigned can check the number like any other value and report
    // it with the section's line.
    IniEntry number{"instance number", rest.substr(lastDot + 1), s->line};
    if (!IniUnsigned(ini, number, kInstanceIdMax, n, error)) return false;
    // Refused here because AddInstance would take 0 as a request to choose a number.
    if (n == 0) {
      error = IniError(ini, s->line,
                       "WMI instances are numbered from 1: [" +
                           s->name.substr(0, s->name.size() - number.value.size()) + "1]");
      return false;
    }
    p.instance.id = static_cast<int>(n);
    for (const IniEntry& e : s->entries) {
      if (!ValidClassName(e.key)) {
        error = IniError(ini, e.line, "bad property name '" + e.key + "'");
        return false;
      }
      // Collects the type already known for the property: first from the built-in schema, then
      // from earlier sections. It stays empty if neither has it.
      std::optional<win::CIMTYPE> declared;
      if (IEquals(p.ns, kCimV2)) {
        for (const auto& [className, properties] : CimV2Schema()) {
          if (!IEquals(className, p.className)) continue;
          for (const auto& [name, type] : properties) {
            if (IEquals(name, e.key)) declared = type;
          }
        }
      }
      // An earlier section of the same class may have declared it.
      for (const Pending& q : pending) {
        // `!declared` gives the schema precedence and makes the first section that uses the
        // property decide, just as DeclareLocked will when the instances are added.
        if (!declared && IEquals(q.ns, p.ns) && IEquals(q.className, p.className)) {
          if (const WmiValue* v = q.instance.Find(e.key)) declared = v->type;
        }
      }
      std::string text = e.value;
      std::optional<win::CIMTYPE> written;
      // Only the first colon counts, and only after a known type name: "uint32:5" is the number 5,
      // while "string:uint32:5" is the text "uint32:5".
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        if (auto t = TypeOfName(text.substr(0, colon))) {
          written = t;
          text = text.substr(colon + 1);
        }
      }
      // Caught here so the message can name both types and the exact line; AddInstance would only
      // return 0.
      if (written && declared && *written != *declared) {
        error = IniError(ini, e.line,
                         "property " + e.key + " of " + p.className + " is " +
                             NameOfType(*declared) + ", not " + NameOfType(*written));
        return false;
      }
      const win::CIMTYPE type = written ? *written : declared ? *declared : win::CIM_STRING;
      WmiValue value;
      const bool textual = type == win::CIM_STRING || type == win::CIM_REFERENCE;
      // A bare "null" or "uint32:null" is a null of that type, while "string:null" is the
      // four-letter text. This is the escape SaveIni uses for a text that happens to read "null".
      if (Lower(text) == "null" && (!written || !textual)) {
        value = WmiValue::Null(type);
      } else {
        std::string problem;
        if (!ParseValue(type, text, value, problem)) {
          error = IniError(ini, e.line,
                           "bad value '" + e.value + "' for " + e.key + " (" + problem + ")");
          return false;
        }
      }
      p.instance.properties.emplace_back(e.key, value);
    }
    for (const Pending& q : pending) {
      // Checked before anything is replaced. The same class and number in another namespace is
      // allowed.
      if (IEquals(q.ns, p.ns) && IEquals(q.className, p.className) &&
          q.instance.id == p.instance.id) {
        error = IniError(ini, s->line, "[" + s->name + "] repeats an instance number");
        return false;
      }
    }
    pending.push_back(std::move(p));
  }
  {
    // The lock covers only the reset and is released before the loop, because AddNamespace and
    // AddInstance take `mu_` themselves.
    std::lock_guard lock(mu_);
    ResetLocked();
  }
  for (Pending& p : pending) {
    // Must come first, since AddInstance refuses an unknown namespace and a profile may name one
    // that ResetLocked does not create.
    AddNamespace(p.ns);
    if (AddInstance(p.ns, p.className, p.instance) == 0) {
      error = IniError(ini, p.line, "the WMI instance cannot be added (its number is taken)");
      return false;
    }
  }
  return true;
}

// Writes one section per stored instance in the form LoadIni reads. Namespaces and classes without
// instances leave no trace, and provider classes are not saved.
void Wmi::SaveIni(Ini& ini) const {
  const auto schema = CimV2Schema();
  // Tells whether LoadIni will know the type from the built-in schema alone. Types learned later
  // from instances do not count, because they are not there when the file is read.
  auto inSchema = [&](const Namespace& ns, const ClassDef& cls, const std::string& property) {
    if (!IEquals(ns.path, kCimV2)) return false;
    for (const auto& [className, declared] : schema) {
      if (!IEquals(className, cls.name)) continue;
      for (const auto& [name, type] : declared) {
        if (IEquals(name, property)) return true;
      }
    }
    return false;
  };
  std::lock_guard lock(mu_);
  for (const Namespace& ns : namespaces_) {
    // Drops the five characters of "root\", which LoadIni adds again: root\cimv2 is written as
    // cimv2.
    const std::string shortName = ns.path.rfind("root\\", 0) == 0 ? ns.path.substr(5) : ns.path;
    for (const ClassDef& cls : ns.classes) {
      for (const WmiInstance& instance : cls.instances) {
        IniSection& section = ini.Add(std::string(kSectionPrefix) + shortName + "." + cls.name +
                                      "." + std::to_string(instance.id));
        for (const auto& [name, value] : instance.properties) {
          std::string text = value.Text();
          // Numbers and booleans cannot be mistaken this way, so only texts are tested for
          // ambiguity. The text "uint32:5" is saved as "string:uint32:5", while "D:\a" needs no
          // prefix because "D" is not a type name.
          const bool textual = value.type == win::CIM_STRING || value.type == win::CIM_REFERENCE;
          // A text that would read back as null or as a typed value keeps its type in front;
          // so does a property the class does not declare by itself.
          const bool ambiguous =
              textual && !value.IsNull() &&
              (IEquals(text, "null") ||
               (text.find(':') != std::string::npos && TypeOfName(text.substr(0, text.find(':')))));
          // Strings are exempt because LoadIni falls back to string. A uint32 of 5 under root\wmi
          // becomes "uint32:5", while MediaLoaded of a CD-ROM drive in root\cimv2 is written as
          // plain "true".
          const bool undeclared = !inSchema(ns, cls, name) && value.type != win::CIM_STRING;
          if (ambiguous || undeclared) text = std::string(NameOfType(value.type)) + ":" + text;
          section.Set(name, text);
        }
      }
    }
  }
}

}  // namespace sim
