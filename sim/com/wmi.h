// WMI of the machine (control side): namespaces holding classes, classes holding instances as
// property sets. The win/ layer's locator, services, enumerators and class objects read it;
// every enumeration takes a snapshot of the instances at the moment of the query.
//
// Namespaces root\cimv2, root\wmi and root\SecurityCenter2 always exist. root\cimv2 declares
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
//                                           ; declare its type: string, boolean, sint32,
//                                           ; uint32, sint64, uint64, reference
// Values are taken as written (no quoting); "string:null" is the text "null".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  static WmiValue Sint32(std::int32_t n);
  static WmiValue Uint32(std::uint32_t n);
  static WmiValue Sint64(std::int64_t n);
  static WmiValue Uint64(std::uint64_t n);
  bool IsNull() const { return value.vt == win::VT_NULL; }
  // "E:", "true", "2048", "null".
  std::string Text() const;
};

struct WmiInstance {
  int id = 0;  // the N of its machine.ini section, unique within the class
  std::vector<std::pair<std::string, WmiValue>> properties;
  const WmiValue* Find(std::string_view name) const;  // name compared without case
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

  // Optical drives: sets MediaLoaded of the Win32_CDROMDrive whose Drive is `drive` ("E:", any
  // case); false when no such drive. A disc inserted or ejected.
  bool SetMediaLoaded(const std::string& drive, bool loaded);

  // Observation: every enumeration and query asked of the machine, in order, as
  // "root\cimv2 Win32_CDROMDrive" or "root\cimv2 SELECT ... " (the query text).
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
  };
  // The instances of a class with undeclared properties filled in as null; nullopt when the
  // namespace has no such class. Records the query.
  std::optional<Snapshot> Enumerate(const std::string& ns, const std::string& className,
                                    const std::string& record);
  std::shared_ptr<std::atomic<int>> LiveCounter() const { return live_; }

 private:
  struct ClassDef {
    std::string name;
    std::vector<std::pair<std::string, win::CIMTYPE>> declared;
    std::vector<WmiInstance> instances;
  };
  struct Namespace {
    std::string path;
    std::vector<ClassDef> classes;
  };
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
  std::vector<std::string> queries_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// "root\cimv2" from "\\.\root\cimv2", "//./root/cimv2", "ROOT\CIMV2"; empty for another machine.
std::string WmiNamespacePath(std::string_view resource);

}  // namespace sim
