// WMI of the machine (control side): namespaces holding classes, classes holding instances as
// property sets. The win/ layer's locator, services, enumerators and class objects read it;
// every enumeration takes a snapshot of the instances at the moment of the query.
//
// Namespaces root\cimv2, root\wmi and root\SecurityCenter2 exist (the last unless the Security
// Center area takes it away, sim/com/security_center.h). root\cimv2 declares
//   Win32_CDROMDrive            Caption, DeviceID, Drive, Name, PNPDeviceID (string),
//                               MediaLoaded (boolean)
//   Win32_IDEControllerDevice   Antecedent, Dependent (reference, held as text)
//   Win32_SCSIControllerDevice  Antecedent, Dependent
// A declared property that an instance does not set reads as null. Other classes and
// properties come into being when an instance carries them.
//
// machine.ini, one section per instance, numbered within its class (the enumeration order is
// the order of the sections):
//   [wmi.cimv2.Win32_CDROMDrive.1]          ; wmi.NAMESPACE.CLASS.N, NAMESPACE below root
//   DeviceID = SCSI\CDROM&VEN_HL-DT-ST\4&1F0E3FCD&0&010000
//   Drive = E:
//   MediaLoaded = true                      ; boolean: true/false (or 1/0, yes/no)
//   PNPDeviceID = SCSI\CDROM&VEN_HL-DT-ST\4&1F0E3FCD&0&010000
//   Status = null                           ; null: the property has no value
//   BytesPerSector = uint32:2048            ; TYPE:VALUE gives a property the class does not
//                                           ; declare its type: string, boolean, uint8, sint32,
//                                           ; uint32, sint64, uint64, reference
//   Level = uint8[]:0,50,100                ; an array of uint8 or uint32, comma-separated
// Values are taken as written (no quoting); "string:null" is the text "null".
//
// Provider classes: a class whose instances a part of the machine answers at each enumeration
// (as a driver's WMI provider does) and whose methods it runs. They are not kept in machine.ini;
// whatever registers them keeps its own settings there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/history.h"
#include "win/wmi.h"

namespace sim {

class Machine;
class Ini;

// One property value with its CIM type; a null value has vt == VT_NULL.
struct WmiValue {
  win::CIMTYPE type = win::CIM_STRING;
  win::VARIANT value;  // VT_NULL, VT_BSTR, VT_BOOL, VT_I4, VT_UI4, VT_I8, VT_UI8

  static WmiValue Null(win::CIMTYPE type);
  static WmiValue String(std::string text, win::CIMTYPE type = win::CIM_STRING);
  static WmiValue Boolean(bool on);
  static WmiValue Uint8(std::uint8_t n);
  static WmiValue Sint32(std::int32_t n);
  static WmiValue Uint32(std::uint32_t n);
  static WmiValue Sint64(std::int64_t n);
  static WmiValue Uint64(std::uint64_t n);
  // An array of uint8 or uint32 (elementType CIM_UINT8 or CIM_UINT32), indexed from 0.
  static WmiValue Array(win::CIMTYPE elementType, std::vector<std::uint32_t> elements);
  bool IsNull() const { return value.vt == win::VT_NULL; }
  // "E:", "true", "2048", "null", "0,50,100".
  std::string Text() const;
};

using WmiProperties = std::vector<std::pair<std::string, WmiValue>>;

struct WmiInstance {
  int id = 0;  // the N of its machine.ini section, unique within the class
  WmiProperties properties;
  const WmiValue* Find(std::string_view name) const;  // name compared without case
};

// A method of a provider class: its parameters (declared in order) and what runs it.
struct WmiMethod {
  std::string name;
  std::vector<std::pair<std::string, win::CIMTYPE>> in;
  std::vector<std::pair<std::string, win::CIMTYPE>> out;  // "ReturnValue" among them
  // Runs on an instance (null for a call on the class). `in` holds every input parameter (null
  // when the caller left it unset); the output parameters go into `out`. The HRESULT is the
  // call's: a failure reaches the caller as ExecMethod's result.
  std::function<win::HRESULT(const WmiInstance* instance, const WmiProperties& in,
                             WmiProperties& out)>
      run;
};

struct WmiProviderClass {
  std::string name;
  std::vector<std::pair<std::string, win::CIMTYPE>> declared;
  std::vector<std::string> keys;  // the key properties that make an instance's path
  // The instances at this moment, each with its declared properties.
  std::function<std::vector<WmiInstance>()> instances;
  std::vector<WmiMethod> methods;
};

class Wmi {
 public:
  explicit Wmi(Machine& machine);
  Wmi(const Wmi&) = delete;
  Wmi& operator=(const Wmi&) = delete;

  static constexpr const char* kCimV2 = "root\\cimv2";

  // ---- Control side ---------------------------------------------------------------------------
  // Namespace paths as "root\cimv2" (any letter case). Adding an existing one is no change.
  void AddNamespace(const std::string& path);
  bool RemoveNamespace(const std::string& path);
  bool HasNamespace(const std::string& path) const;
  // Adds an instance at the end of its class (creating the class when the namespace has none of
  // that name); an id of 0 takes the next free number. Returns the id, or 0 when the namespace
  // does not exist, the id is taken, or a value's type contradicts the class's declaration.
  int AddInstance(const std::string& ns, const std::string& className, WmiInstance instance);
  bool RemoveInstance(const std::string& ns, const std::string& className, int id);
  // Sets (or adds) one property of an instance; false for an unknown instance or a type that
  // contradicts the class's declaration.
  bool SetProperty(const std::string& ns, const std::string& className, int id,
                   const std::string& property, const WmiValue& value);
  std::vector<WmiInstance> Instances(const std::string& ns, const std::string& className) const;

  // Provider classes (a class name any static class of the namespace has is refused); a second
  // registration of a name replaces the first. Static instances cannot be added to them.
  bool RegisterProvider(const std::string& ns, WmiProviderClass provider);
  bool UnregisterProvider(const std::string& ns, const std::string& className);

  // Optical drives: sets MediaLoaded of the Win32_CDROMDrive whose Drive is `drive` ("E:", any
  // case); false when no such drive. A disc inserted or ejected.
  bool SetMediaLoaded(const std::string& drive, bool loaded);

  // Observation: every enumeration, query, object fetch and method call asked of the machine,
  // in order, as "root\cimv2 Win32_CDROMDrive", "root\cimv2 SELECT ... " (the query text),
  // "root\wmi GetObject PATH" or "root\wmi ExecMethod PATH METHOD"; the most recent ones only
  // in a long run.
  std::vector<std::string> Queries() const;
  void ClearQueries();
  // WMI objects (locators, services, enumerators, class objects) not yet released.
  int LiveObjects() const { return live_->load(); }

  std::string Dump() const;

  // Profile: the [wmi.NAMESPACE.CLASS.N] sections of machine.ini. Loading replaces every
  // instance; a bad section changes nothing.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  // ---- Used by the win/ implementation --------------------------------------------------------
  struct Snapshot {
    std::string className;
    std::vector<WmiInstance> instances;  // with every declared property
    std::vector<std::string> keys;       // the class's key properties
  };
  // The instances of a class with undeclared properties filled in as null; nullopt when the
  // namespace has no such class. Records the query.
  std::optional<Snapshot> Enumerate(const std::string& ns, const std::string& className,
                                    const std::string& record);
  // A class's definition: its name as declared, its properties, keys and methods; nullopt when
  // the namespace has no such class.
  struct ClassInfo {
    std::string name;
    std::vector<std::pair<std::string, win::CIMTYPE>> declared;
    std::vector<std::string> keys;
    std::vector<WmiMethod> methods;
  };
  std::optional<ClassInfo> Describe(const std::string& ns, const std::string& className) const;
  void Record(const std::string& ns, const std::string& text);
  std::shared_ptr<std::atomic<int>> LiveCounter() const { return live_; }

 private:
  struct ClassDef {
    std::string name;
    std::vector<std::pair<std::string, win::CIMTYPE>> declared;
    std::vector<WmiInstance> instances;
    std::vector<std::string> keys;
  };
  struct Namespace {
    std::string path;
    std::vector<ClassDef> classes;
  };
  struct Provider {
    std::string ns;
    WmiProviderClass cls;
  };
  const Provider* FindProviderLocked(std::string_view ns, std::string_view name) const;
  void ResetLocked();
  Namespace* FindNsLocked(std::string_view path);
  const Namespace* FindNsLocked(std::string_view path) const;
  static ClassDef* FindClass(Namespace& ns, std::string_view name);
  static const ClassDef* FindClass(const Namespace& ns, std::string_view name);
  // Declares the value's property on the class, or checks it against the declaration.
  static bool DeclareLocked(ClassDef& cls, const std::string& property, const WmiValue& value);

  [[maybe_unused]] Machine& machine_;
  mutable std::mutex mu_;
  std::vector<Namespace> namespaces_;
  std::vector<Provider> providers_;  // kept when a profile is loaded
  History<std::string> queries_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// "root\cimv2" from "\\.\root\cimv2", "//./root/cimv2", "ROOT\CIMV2"; empty for another machine.
std::string WmiNamespacePath(std::string_view resource);

}  // namespace sim
