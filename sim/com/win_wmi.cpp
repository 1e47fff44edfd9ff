// WMI of the win/ layer: the locator, services, enumerators and class objects over the
// machine's WMI area, and the COM creation and proxy functions they need.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>

#include "sim/com/com.h"
#include "sim/com/wmi.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/wmi.h"

namespace {

using sim::Machine;
using sim::WmiInstance;
using sim::WmiValue;
using win::HRESULT;
using win::LONG;
using win::ULONG;

// Lets a fault be given either as a WMI or COM result, which has the top bit set and stays as it
// is, or as a plain Win32 error, which is converted.
HRESULT FaultResult(win::DWORD error) {
  return (error & 0x80000000u) != 0 ? static_cast<HRESULT>(error) : win::HRESULT_FROM_WIN32(error);
}

// The target narrows a fault to one class, property, path or query. An empty result means that no
// fault applies and the caller carries on.
std::optional<HRESULT> CallFault(std::string_view function, std::string_view target) {
  if (auto e = sim::Fault(function, target)) return FaultResult(*e);
  return std::nullopt;
}

// Without a machine the answer is simply "not initialised"; with one, a missing initialisation is
// also recorded there as a violation under the given name.
HRESULT RequireCom(std::string_view what) {
  Machine* m = Machine::CurrentOrNull();
  return m == nullptr ? win::CO_E_NOTINITIALIZED : m->com().RequireInitialized(what);
}

// Reference counting shared by every WMI object; counts the machine's live objects.
template <class Interface>
class RefCounted : public Interface {
 public:
  // The object shares ownership of the counter, so its destructor can still count down without
  // asking for the machine again.
  RefCounted() : live_(Machine::Current().Area<sim::Wmi>().LiveCounter()) { ++*live_; }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  ULONG AddRef() override { return ++refs_; }
  // The new count is kept in a local because the member is gone after the delete. The decrement is
  // atomic, so exactly one caller sees 0 and destroys the object.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Not public, so outside code can neither delete an object directly nor place one on the stack;
  // lifetime ends through Release.
  ~RefCounted() override { --*live_; }

 private:
  // Starts at 1 for the creator. That first reference is the one handed to the caller, which is
  // why objects are returned without an AddRef.
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<std::atomic<int>> live_;
};

// Path text of a key value: strings quoted with \ and " escaped, numbers and booleans bare.
std::string PathValue(const WmiValue& value) {
  // ParsePath undoes this escaping: the text IDE\CDROM is written as "IDE\\CDROM" and read back as
  // IDE\CDROM.
  if (value.value.vt != win::VT_BSTR) return value.Text();
  std::string out = "\"";
  for (const char c : value.value.bstrVal) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// What a class object is: an instance of a class, a class definition (GetObject of a class
// name), a method's parameter definition, or an instance of one (a method's parameters).
enum class ObjectKind { Instance, Class, Parameters, ParameterInstance };

// One class plays four roles, and kind_ decides which operations make sense: definitions can be
// spawned from, instances have paths, and parameter instances are what ExecMethod accepts. Each
// object owns its property list, so Put changes this object and not the provider's data.
class ClassObject final : public RefCounted<win::IWbemClassObject> {
 public:
  ClassObject(ObjectKind kind, std::string ns, std::string className, WmiInstance instance,
              std::vector<std::string> keys = {}, std::vector<sim::WmiMethod> methods = {})
      : kind_(kind),
        ns_(std::move(ns)),
        className_(std::move(className)),
        instance_(std::move(instance)),
        keys_(std::move(keys)),
        methods_(std::move(methods)) {}

  HRESULT Get(const char* name, LONG, win::VARIANT* value, win::CIMTYPE* type,
              LONG* flavor) override {
    if (name == nullptr || *name == '\0') return win::WBEM_E_INVALID_PARAMETER;
    // The target includes the instance's id, so a fault can strike a single object, for example
    // "AntiVirusProduct.displayName[2]".
    const std::string target = className_ + "." + name + "[" + std::to_string(instance_.id) + "]";
    if (auto fault = CallFault("IWbemClassObject::Get", target)) return *fault;
    // Declared out here because found may point to it until the outputs are written.
    WmiValue system;
    const WmiValue* found = instance_.Find(name);
    if (found == nullptr && SystemProperty(name, system)) found = &system;
    if (found == nullptr) return win::WBEM_E_NOT_FOUND;
    // Each output is optional; a caller may ask for the type alone.
    if (value != nullptr) *value = found->value;
    if (type != nullptr) *type = found->type;
    if (flavor != nullptr) *flavor = 0;
    return win::WBEM_S_NO_ERROR;
  }

  // Sets only properties the object already has and never changes their type. A type of 0 means
  // the property's own.
  HRESULT Put(const char* name, LONG, const win::VARIANT* value, win::CIMTYPE type) override {
    if (name == nullptr || *name == '\0') return win::WBEM_E_INVALID_PARAMETER;
    if (auto fault = CallFault("IWbemClassObject::Put", className_ + "." + name)) return *fault;
    for (auto& [property, held] : instance_.properties) {
      if (!sim::IEquals(property, name)) continue;
      if (type != 0 && type != held.type) return win::WBEM_E_TYPE_MISMATCH;
      // Converted into a temporary first, so a value that does not fit leaves the old one in
      // place.
      WmiValue converted;
      if (!Convert(value, held.type, converted)) return win::WBEM_E_TYPE_MISMATCH;
      held = std::move(converted);
      return win::WBEM_S_NO_ERROR;
    }
    return win::WBEM_E_NOT_FOUND;
  }

  // Defined below, after NullProperties, which it uses.
  HRESULT GetMethod(const char* name, LONG, win::IWbemClassObject** in,
                    win::IWbemClassObject** out) override;

  // Turns a class definition into an instance and a parameter definition into a set of parameters;
  // the other two kinds are refused.
  HRESULT SpawnInstance(LONG, win::IWbemClassObject** instance) override {
    if (instance == nullptr) return win::WBEM_E_INVALID_PARAMETER;
    *instance = nullptr;
    if (kind_ != ObjectKind::Class && kind_ != ObjectKind::Parameters) {
      return win::WBEM_E_INVALID_OPERATION;
    }
    // The copy keeps every name and type but starts with null values, so Put can later check types
    // against it. The keys go along so that the new instance gains a path once they are filled;
    // the methods do not, so GetMethod finds none on it.
    WmiInstance fresh;
    for (const auto& [property, held] : instance_.properties) {
      fresh.properties.emplace_back(property, WmiValue::Null(held.type));
    }
    *instance = new ClassObject(
        kind_ == ObjectKind::Class ? ObjectKind::Instance : ObjectKind::ParameterInstance, ns_,
        className_, std::move(fresh), keys_);
    return win::WBEM_S_NO_ERROR;
  }

  // The instance's path within its namespace; empty for anything else, or without keys.
  std::string RelPath() const {
    // Joins the keys in the order the class lists them, as in AntiVirusProduct.instanceGuid="{A}".
    // One null or missing key empties the whole path, since a partial one would not name a single
    // instance.
    if (kind_ != ObjectKind::Instance || keys_.empty()) return {};
    std::string path = className_ + ".";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const WmiValue* key = instance_.Find(keys_[i]);
      if (key == nullptr || key->IsNull()) return {};
      if (i != 0) path += ",";
      path += keys_[i] + "=" + PathValue(*key);
    }
    return path;
  }
  bool IsParameters() const { return kind_ == ObjectKind::ParameterInstance; }
  const WmiInstance& Values() const { return instance_; }

 private:
  ~ClassObject() override = default;

  // Answers the names that are computed rather than stored. An object without a path still has the
  // path properties, with a null value, so Get succeeds there instead of reporting them as not
  // found.
  bool SystemProperty(std::string_view name, WmiValue& out) const {
    if (sim::IEquals(name, "__CLASS")) {
      out = WmiValue::String(className_);
      return true;
    }
    const bool rel = sim::IEquals(name, "__RELPATH");
    if (!rel && !sim::IEquals(name, "__PATH")) return false;
    const std::string path = RelPath();
    if (path.empty()) {
      out = WmiValue::Null(win::CIM_STRING);
    } else if (rel) {
      out = WmiValue::String(path);
    } else {
      // The full path puts machine and namespace in front of the relative one:
      // \\PC\root\SecurityCenter2:AntiVirusProduct.instanceGuid="{A}".
      out = WmiValue::String(std::string("\\\\")
                                 .append(Machine::Current().os.computerName)
                                 .append("\\")
                                 .append(ns_)
                                 .append(":")
                                 .append(path));
    }
    return true;
  }

  // A variant as a value of the property's type; false when it cannot be held there.
  static bool Convert(const win::VARIANT* in, win::CIMTYPE type, WmiValue& out) {
    if (in == nullptr || in->vt == win::VT_NULL || in->vt == win::VT_EMPTY) {
      out = WmiValue::Null(type);
      return true;
    }
    // Integers as their value; a VT_I4 for an unsigned 32-bit property is its bit pattern, as
    // Windows takes it (uint32 travels as VT_I4).
    std::optional<long long> signedValue;
    std::optional<unsigned long long> unsignedValue;
    // The integer is held in up to two views, signed and unsigned, and each target type below
    // checks the view it needs. A view stays empty when the number does not exist in it.
    switch (in->vt) {
      case win::VT_I4:
        signedValue = in->llVal;
        // With -1 in a VT_I4 a uint32 property receives 0xFFFFFFFF, while a uint8 or uint64
        // property finds no unsigned view and refuses it.
        if (type == win::CIM_UINT32) unsignedValue = static_cast<std::uint32_t>(in->llVal);
        break;
      case win::VT_I8:
        signedValue = in->llVal;
        break;
      case win::VT_UI1:
      case win::VT_UI4:
      case win::VT_UI8:
        unsignedValue = in->ullVal;
        break;
      default:
        break;
    }
    // Fills in only a missing view, so the bit pattern chosen above is not overwritten.
    if (!unsignedValue && signedValue && *signedValue >= 0) unsignedValue = *signedValue;
    // A number above the signed 64-bit maximum gets no signed view, and so cannot enter a signed
    // property.
    if (!signedValue && unsignedValue && *unsignedValue <= 0x7FFFFFFFFFFFFFFFull) {
      signedValue = static_cast<long long>(*unsignedValue);
    }
    switch (type) {
      case win::CIM_STRING:
      case win::CIM_REFERENCE:
        // Texts are not parsed into numbers, nor numbers formatted as text: string properties take
        // strings only.
        if (in->vt != win::VT_BSTR) return false;
        out = WmiValue::String(in->bstrVal, type);
        return true;
      case win::CIM_BOOLEAN:
        if (in->vt != win::VT_BOOL) return false;
        out = WmiValue::Boolean(in->boolVal != 0);
        return true;
      case win::CIM_UINT8:
        // Checked before the cast, which would otherwise turn 300 into 44 without a sign of it.
        if (!unsignedValue || *unsignedValue > 0xFF) return false;
        out = WmiValue::Uint8(static_cast<std::uint8_t>(*unsignedValue));
        return true;
      case win::CIM_UINT32:
        if (!unsignedValue || *unsignedValue > 0xFFFFFFFFull) return false;
        out = WmiValue::Uint32(static_cast<std::uint32_t>(*unsignedValue));
        return true;
      case win::CIM_SINT32:
        if (!signedValue || *signedValue < INT32_MIN || *signedValue > INT32_MAX) return false;
        out = WmiValue::Sint32(static_cast<std::int32_t>(*signedValue));
        return true;
      case win::CIM_SINT64:
        if (!signedValue) return false;
        out = WmiValue::Sint64(*signedValue);
        return true;
      case win::CIM_UINT64:
        if (!unsignedValue) return false;
        out = WmiValue::Uint64(*unsignedValue);
        return true;
      default:
        return false;
    }
  }

  ObjectKind kind_;
  std::string ns_;
  std::string className_;
  WmiInstance instance_;
  std::vector<std::string> keys_;
  std::vector<sim::WmiMethod> methods_;  // a class definition's
};

// Gives every declared name, in order, a null of its type. This is the starting form of class
// definitions, parameter definitions and method results.
WmiInstance NullProperties(const std::vector<std::pair<std::string, win::CIMTYPE>>& declared) {
  WmiInstance instance;
  for (const auto& [name, type] : declared)
    instance.properties.emplace_back(name, WmiValue::Null(type));
  return instance;
}

HRESULT ClassObject::GetMethod(const char* name, LONG, win::IWbemClassObject** in,
                               win::IWbemClassObject** out) {
  if (name == nullptr || *name == '\0') return win::WBEM_E_INVALID_PARAMETER;
  // Both outputs are cleared before the search. A method that declares no inputs or no outputs
  // succeeds with that pointer left null, so callers have to test it.
  if (in != nullptr) *in = nullptr;
  if (out != nullptr) *out = nullptr;
  for (const sim::WmiMethod& method : methods_) {
    if (!sim::IEquals(method.name, name)) continue;
    if (in != nullptr && !method.in.empty()) {
      *in = new ClassObject(ObjectKind::Parameters, ns_, "__PARAMETERS", NullProperties(method.in));
    }
    if (out != nullptr && !method.out.empty()) {
      *out =
          new ClassObject(ObjectKind::Parameters, ns_, "__PARAMETERS", NullProperties(method.out));
    }
    return win::WBEM_S_NO_ERROR;
  }
  return win::WBEM_E_NOT_FOUND;
}

// Walks forward through a snapshot it owns, so products added or removed after the query do not
// disturb an enumeration under way.
class Enumerator final : public RefCounted<win::IEnumWbemClassObject> {
 public:
  Enumerator(std::string ns, sim::Wmi::Snapshot snapshot)
      : ns_(std::move(ns)), snapshot_(std::move(snapshot)) {}

  HRESULT Next(LONG timeoutMs, ULONG count, win::IWbemClassObject** objects,
               ULONG* returned) override {
    // A time-out of -1 means wait without limit; other negative values are refused.
    if (objects == nullptr || returned == nullptr || (timeoutMs < 0 && timeoutMs != -1)) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    *returned = 0;
    if (HRESULT hr = RequireCom("IEnumWbemClassObject::Next"); win::FAILED(hr)) return hr;
    // Three instances fetched one at a time with a fault on the second call arrive as the first,
    // the error, then the third.
    if (auto fault = CallFault("IEnumWbemClassObject::Next", snapshot_.className)) {
      // The object that failed to arrive is lost to this enumeration.
      if (next_ < snapshot_.instances.size()) ++next_;
      return *fault;
    }
    // Every instance is at hand: nothing to wait for, whatever the time-out.
    while (*returned < count && next_ < snapshot_.instances.size()) {
      // The count returned so far doubles as the index of the next free slot, so the caller's
      // array needs room for count pointers. Each object carries one reference that the caller
      // must release.
      objects[*returned] = new ClassObject(ObjectKind::Instance, ns_, snapshot_.className,
                                           snapshot_.instances[next_++], snapshot_.keys);
      ++*returned;
    }
    // Fewer objects than asked for gives WBEM_S_FALSE, a success code: with three left and five
    // requested, the caller gets three objects together with it and must use them before stopping.
    return *returned == count ? win::WBEM_S_NO_ERROR : win::WBEM_S_FALSE;
  }

 private:
  ~Enumerator() override = default;
  std::string ns_;
  sim::Wmi::Snapshot snapshot_;
  std::size_t next_ = 0;
};

// ---- WQL ----------------------------------------------------------------------------------------

struct Query {
  std::vector<std::string> properties;  // empty: *
  std::string className;
  std::string whereProperty;  // empty: no condition
  // Meaningful only when whereProperty is not empty.
  WmiValue whereValue;
};

// Reads one query from left to right: SELECT, then * or a list of names, FROM, a class, and
// optionally WHERE with a single equality. The position only moves on, so a parser serves one
// Parse call; after a failure the output may be partly filled and must be dropped.
class QueryParser {
 public:
  explicit QueryParser(std::string_view text) : text_(text) {}

  bool Parse(Query& out) {
    if (!Keyword("SELECT")) return false;
    // The test itself consumes the star. The list of names then stays empty, which ExecQuery reads
    // as every property.
    if (Symbol('*')) {
      // every property
    } else {
      do {
        std::string name = Identifier();
        if (name.empty()) return false;
        out.properties.push_back(std::move(name));
      } while (Symbol(','));
    }
    // Keywords are not reserved: in "SELECT Name, FROM X" the word FROM is taken as a property
    // name, and the query then fails here on X.
    if (!Keyword("FROM")) return false;
    out.className = Identifier();
    if (out.className.empty()) return false;
    if (Keyword("WHERE")) {
      out.whereProperty = Identifier();
      if (out.whereProperty.empty() || !Symbol('=') || !Literal(out.whereValue)) return false;
    }
    Skip();
    // Anything left over, such as an AND or a semicolon, makes the whole query invalid instead of
    // being ignored.
    return pos_ == text_.size();
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  static bool IsNameChar(char c) {
    // The cast is needed because isalnum is undefined for negative character values.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }
  // Returns an empty string when no name character follows. Digits may come first, which lets
  // Literal read numbers with it too.
  std::string Identifier() {
    Skip();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  // Compares a whole word, so "FROMX" is not FROM, and puts the position back when it differs so
  // that the word can be read as something else.
  bool Keyword(std::string_view word) {
    const std::size_t saved = pos_;
    if (sim::IEquals(Identifier(), word)) return true;
    pos_ = saved;
    return false;
  }
  bool Symbol(char c) {
    Skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Accepts a quoted text, TRUE or FALSE, or a whole decimal number with an optional minus sign.
  bool Literal(WmiValue& out) {
    Skip();
    if (pos_ >= text_.size()) return false;
    const char quote = text_[pos_];
    if (quote == '\'' || quote == '"') {
      std::string value;
      // Either quote may open the text and the same one must close it, so the other kind can
      // appear inside unescaped.
      for (++pos_; pos_ < text_.size(); ++pos_) {
        char c = text_[pos_];
        if (c == quote) {
          ++pos_;
          out = WmiValue::String(std::move(value));
          return true;
        }
        // A backslash escapes the next character: 'IDE\\CDROM' is IDE\CDROM.
        if (c == '\\' && pos_ + 1 < text_.size()) c = text_[++pos_];
        value.push_back(c);
      }
      // The text ended before the closing quote.
      return false;
    }
    const std::string word = Identifier();
    if (sim::IEquals(word, "TRUE") || sim::IEquals(word, "FALSE")) {
      out = WmiValue::Boolean(sim::IEquals(word, "TRUE"));
      return true;
    }
    // The word has already been consumed, so its start is found by stepping back over its length:
    // for 42 that is two characters.
    std::size_t start = pos_ - word.size();
    if (word.empty() && pos_ < text_.size() && text_[pos_] == '-') {
      // Identifier stops at the minus sign, so the sign is taken by hand and start is left on it.
      // For "-5" the number text runs from the sign to behind the 5.
      start = pos_++;
      if (Identifier().empty()) return false;
    }
    const std::string number(text_.substr(start, pos_ - start));
    if (number.empty() || number.size() > 20) return false;
    // Identifier also accepts letters and underscores, so "12ab" gets this far and is refused
    // here, as is "- 5" for its space.
    for (std::size_t i = number[0] == '-' ? 1 : 0; i < number.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(number[i]))) return false;
    }
    // Integer literals become signed 64-bit values whatever the property's type; Matches relies on
    // that.
    out = WmiValue::Sint64(std::stoll(number));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The property's type decides what the literal must be, with no conversion between texts, booleans
// and numbers: a numeric property never equals '5' in quotes.
bool Matches(const WmiValue& property, const WmiValue& literal) {
  const win::VARIANT& p = property.value;
  const win::VARIANT& l = literal.value;
  switch (p.vt) {
    case win::VT_BSTR:
      return l.vt == win::VT_BSTR && sim::IEquals(p.bstrVal, l.bstrVal);
    case win::VT_BOOL:
      return l.vt == win::VT_BOOL && (p.boolVal != 0) == (l.boolVal != 0);
    case win::VT_I4:
    case win::VT_I8:
      return l.vt == win::VT_I8 && p.llVal == l.llVal;
    case win::VT_UI4:
    case win::VT_UI8:
      // The sign is tested before the cast, because -1 would turn into the largest unsigned value
      // and match a property that holds it.
      return l.vt == win::VT_I8 && l.llVal >= 0 && p.ullVal == static_cast<win::ULONGLONG>(l.llVal);
    default:
      return false;  // null equals nothing
  }
}

// ---- Object paths ------------------------------------------------------------------------------

// "Class", "Class.Key=\"text\",Other=5" or "Class=\"text\"" (the single key), optionally after
// "\\SERVER\NAMESPACE:".
struct ObjectPath {
  std::string ns;  // empty: the connection's
  std::string className;
  std::vector<std::pair<std::string, std::string>> keys;  // name (empty: the only key), text
};

// Splits a path in one pass, with pos shared by the two helpers below, and gives nothing for a
// malformed one. Disk.Id="a",N=5 yields the class Disk and the pairs Id, a and N, 5.
std::optional<ObjectPath> ParsePath(std::string_view text) {
  ObjectPath path;
  if (text.rfind("\\\\", 0) == 0 || text.rfind("//", 0) == 0) {
    // A full path needs the colon that ends its namespace; parsing goes on behind it as if the
    // path were relative.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path.ns = sim::WmiNamespacePath(text.substr(0, colon));
    if (path.ns.empty()) return std::nullopt;
    text.remove_prefix(colon + 1);
  }
  std::size_t pos = 0;
  auto name = [&] {
    const std::size_t start = pos;
    while (pos < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[pos])) != 0 || text[pos] == '_')) {
      ++pos;
    }
    return std::string(text.substr(start, pos - start));
  };
  // A quoted value has its escapes removed and may be empty; a bare one runs to the next comma and
  // may not.
  auto value = [&](std::string& out) {
    if (pos < text.size() && text[pos] == '"') {
      for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
          ++pos;
          return true;
        }
        if (c == '\\' && pos + 1 < text.size()) c = text[++pos];
        out.push_back(c);
      }
      return false;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ',') ++pos;
    out = std::string(text.substr(start, pos - start));
    return !out.empty();
  };
  path.className = name();
  if (path.className.empty()) return std::nullopt;
  // A class name alone leaves the keys empty, which the callers take to mean the class itself.
  if (pos == text.size()) return path;
  if (text[pos] == '=') {
    ++pos;
    std::string v;
    if (!value(v) || pos != text.size()) return std::nullopt;
    // The form without a key name stores an empty one, and FindByKeys puts the class's key in its
    // place.
    path.keys.emplace_back("", std::move(v));
    return path;
  }
  if (text[pos] != '.') return std::nullopt;
  do {
    // Steps over the dot on the first pass and over a comma on later ones.
    ++pos;
    std::string key = name();
    std::string v;
    if (key.empty() || pos >= text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    if (!value(v)) return std::nullopt;
    path.keys.emplace_back(std::move(key), std::move(v));
  } while (pos < text.size() && text[pos] == ',');
  if (pos != text.size()) return std::nullopt;
  return path;
}

// The instance of a snapshot that a path's keys name; null when none is.
const WmiInstance* FindByKeys(const sim::Wmi::Snapshot& snapshot, const ObjectPath& path) {
  // The number of keys must agree, so an unnamed key can only match a class with exactly one. A
  // class without keys has no instance that a path could name.
  if (snapshot.keys.empty() || path.keys.size() != snapshot.keys.size()) return nullptr;
  for (const WmiInstance& instance : snapshot.instances) {
    bool all = true;
    for (const auto& [name, text] : path.keys) {
      const std::string& keyName = name.empty() ? snapshot.keys.front() : name;
      // The name must be one of the class's keys; an ordinary property with a matching value does
      // not identify an instance.
      const bool isKey =
          std::any_of(snapshot.keys.begin(), snapshot.keys.end(),
                      [&](const std::string& k) { return sim::IEquals(k, keyName); });
      const WmiValue* v = instance.Find(keyName);
      if (!isKey || v == nullptr || v->IsNull() || !sim::IEquals(v->Text(), text)) {
        all = false;
        break;
      }
    }
    // The result points into the snapshot, so it is usable only as long as the caller keeps the
    // snapshot alive.
    if (all) return &instance;
  }
  return nullptr;
}

// A connection to one namespace. Its operations share an order: check the arguments, clear the
// output, require COM, apply a fault, then do the work, so after most errors the caller finds a
// null output.
class Services final : public RefCounted<win::IWbemServices> {
 public:
  explicit Services(std::string ns) : ns_(std::move(ns)) {}

  HRESULT CreateInstanceEnum(const char* className, LONG, void*,
                             win::IEnumWbemClassObject** out) override {
    if (out == nullptr || className == nullptr || *className == '\0') {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (HRESULT hr = RequireCom("IWbemServices::CreateInstanceEnum"); win::FAILED(hr)) return hr;
    if (auto fault = CallFault("IWbemServices::CreateInstanceEnum", className)) return *fault;
    auto snapshot = Machine::Current().Area<sim::Wmi>().Enumerate(ns_, className, className);
    // A class that does not exist is an error here, while an existing class without products gives
    // an enumerator that is empty.
    if (!snapshot) return win::WBEM_E_INVALID_CLASS;
    *out = new Enumerator(ns_, std::move(*snapshot));
    return win::WBEM_S_NO_ERROR;
  }

  HRESULT ExecQuery(const char* language, const char* query, LONG, void*,
                    win::IEnumWbemClassObject** out) override {
    if (out == nullptr || language == nullptr || query == nullptr) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (HRESULT hr = RequireCom("IWbemServices::ExecQuery"); win::FAILED(hr)) return hr;
    if (auto fault = CallFault("IWbemServices::ExecQuery", query)) return *fault;
    if (!sim::IEquals(language, "WQL")) return win::WBEM_E_INVALID_QUERY_TYPE;
    Query parsed;
    if (!QueryParser(query).Parse(parsed)) return win::WBEM_E_INVALID_QUERY;
    auto snapshot = Machine::Current().Area<sim::Wmi>().Enumerate(ns_, parsed.className, query);
    if (!snapshot) return win::WBEM_E_INVALID_CLASS;
    // Properties named in the query must belong to the class.
    auto known = [&](const std::string& name) {
      // Only the first instance is asked, so the instances of a class must all carry the same
      // properties. With no instances a name cannot be checked and is accepted; the result is
      // empty in that case.
      return snapshot->instances.empty() || snapshot->instances.front().Find(name) != nullptr;
    };
    if (!parsed.whereProperty.empty() && !known(parsed.whereProperty)) {
      return win::WBEM_E_INVALID_QUERY;
    }
    for (const auto& name : parsed.properties) {
      if (!known(name)) return win::WBEM_E_INVALID_QUERY;
    }
    // The keys stay with the result even when the query leaves them out. An object selected
    // without its key property then simply has no path.
    sim::Wmi::Snapshot result{snapshot->className, {}, snapshot->keys};
    for (auto& instance : snapshot->instances) {
      // Find is dereferenced here and in the selection below on the strength of the check above,
      // which must therefore stay ahead of this loop.
      if (!parsed.whereProperty.empty() &&
          !Matches(*instance.Find(parsed.whereProperty), parsed.whereValue)) {
        continue;
      }
      if (!parsed.properties.empty()) {
        WmiInstance selected;
        // The id is carried over so that faults aimed at one object also reach it through a query
        // with selected properties.
        selected.id = instance.id;
        for (const auto& name : parsed.properties) {
          // The property takes the query's spelling and order, not those of the class.
          selected.properties.emplace_back(name, *instance.Find(name));
        }
        instance = std::move(selected);
      }
      result.instances.push_back(std::move(instance));
    }
    *out = new Enumerator(ns_, std::move(result));
    return win::WBEM_S_NO_ERROR;
  }

  HRESULT GetObject(const char* pathText, LONG, void*, win::IWbemClassObject** object,
                    void* callResult) override {
    if (object == nullptr || pathText == nullptr || callResult != nullptr) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (HRESULT hr = RequireCom("IWbemServices::GetObject"); win::FAILED(hr)) return hr;
    if (auto fault = CallFault("IWbemServices::GetObject", pathText)) return *fault;
    auto path = ParsePath(pathText);
    if (!path) return win::WBEM_E_INVALID_OBJECT_PATH;
    // A path may repeat the connection's own namespace but cannot reach into another.
    if (!path->ns.empty() && !sim::IEquals(path->ns, ns_)) return win::WBEM_E_NOT_FOUND;
    auto& wmi = Machine::Current().Area<sim::Wmi>();
    // Without keys the path names the class, and the result is its definition: declared properties
    // with null values, plus the keys and methods that SpawnInstance and GetMethod need.
    if (path->keys.empty()) {
      wmi.Record(ns_, std::string("GetObject ").append(pathText));
      auto info = wmi.Describe(ns_, path->className);
      if (!info) return win::WBEM_E_NOT_FOUND;
      *object = new ClassObject(ObjectKind::Class, ns_, info->name, NullProperties(info->declared),
                                info->keys, info->methods);
      return win::WBEM_S_NO_ERROR;
    }
    auto snapshot = wmi.Enumerate(ns_, path->className, std::string("GetObject ").append(pathText));
    if (!snapshot) return win::WBEM_E_NOT_FOUND;
    // Points into the snapshot; the object made below takes its own copy.
    const WmiInstance* found = FindByKeys(*snapshot, *path);
    if (found == nullptr) return win::WBEM_E_NOT_FOUND;
    *object =
        new ClassObject(ObjectKind::Instance, ns_, snapshot->className, *found, snapshot->keys);
    return win::WBEM_S_NO_ERROR;
  }

  // Resolves the class and method, builds the full input list, finds the target instance if the
  // path has keys, runs the method and wraps its outputs. The output pointer is optional.
  HRESULT ExecMethod(const char* pathText, const char* methodName, LONG, void*,
                     win::IWbemClassObject* inParams, win::IWbemClassObject** outParams,
                     void* callResult) override {
    if (pathText == nullptr || methodName == nullptr || callResult != nullptr) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    if (outParams != nullptr) *outParams = nullptr;
    if (HRESULT hr = RequireCom("IWbemServices::ExecMethod"); win::FAILED(hr)) return hr;
    if (auto fault =
            CallFault("IWbemServices::ExecMethod", std::string(pathText) + "." + methodName)) {
      return *fault;
    }
    auto path = ParsePath(pathText);
    if (!path) return win::WBEM_E_INVALID_OBJECT_PATH;
    if (!path->ns.empty() && !sim::IEquals(path->ns, ns_)) return win::WBEM_E_INVALID_CLASS;
    auto& wmi = Machine::Current().Area<sim::Wmi>();
    const std::string record =
        std::string("ExecMethod ").append(pathText).append(" ").append(methodName);
    auto info = wmi.Describe(ns_, path->className);
    if (!info) {
      wmi.Record(ns_, record);
      return win::WBEM_E_INVALID_CLASS;
    }
    // Will point into info, which therefore has to live until the method has run.
    const sim::WmiMethod* method = nullptr;
    for (const auto& m : info->methods) {
      if (sim::IEquals(m.name, methodName)) method = &m;
    }
    if (method == nullptr) {
      wmi.Record(ns_, record);
      return win::WBEM_E_INVALID_METHOD;
    }
    // The parameters: every declared input, null unless the caller's object sets it.
    sim::WmiProperties in;
    for (const auto& [name, type] : method->in) in.emplace_back(name, WmiValue::Null(type));
    if (inParams != nullptr) {
      // Accepts only this layer's own objects, and of those only ones spawned from a parameter
      // definition; the definition itself is refused.
      auto* given = dynamic_cast<ClassObject*>(inParams);
      if (given == nullptr || !given->IsParameters()) return win::WBEM_E_INVALID_PARAMETER;
      for (const auto& property : given->Values().properties) {
        const std::string& name = property.first;
        auto slot = std::find_if(in.begin(), in.end(),
                                 [&](const auto& p) { return sim::IEquals(p.first, name); });
        // Put keeps the declared types, so an object spawned from this method's own definition
        // passes. The test catches parameters made for a different method.
        if (slot == in.end() || slot->second.type != property.second.type) {
          return win::WBEM_E_INVALID_METHOD_PARAMETERS;
        }
        slot->second = property.second;
      }
    }
    std::optional<WmiInstance> target;
    // Keys select the instance to act on. Without them the method runs on the class, and its
    // target pointer is null.
    if (!path->keys.empty()) {
      auto snapshot = wmi.Enumerate(ns_, path->className, record);
      const WmiInstance* found = snapshot ? FindByKeys(*snapshot, *path) : nullptr;
      if (found == nullptr) return win::WBEM_E_NOT_FOUND;
      // Copied because the snapshot ends with this block, while the method runs after it.
      target = *found;
    } else {
      wmi.Record(ns_, record);
    }
    sim::WmiProperties out;
    const HRESULT hr = method->run(target ? &*target : nullptr, in, out);
    // On failure the outputs are dropped and the caller's pointer remains null.
    if (win::FAILED(hr)) return hr;
    if (outParams != nullptr && !method->out.empty()) {
      // Starting from the declaration makes an output the method did not set appear as null, and
      // leaves out values under undeclared names.
      WmiInstance results = NullProperties(method->out);
      for (auto& [name, value] : results.properties) {
        for (const auto& [given, v] : out) {
          if (sim::IEquals(given, name)) value = v;
        }
      }
      *outParams =
          new ClassObject(ObjectKind::ParameterInstance, ns_, "__PARAMETERS", std::move(results));
    }
    // Passes on the method's own success code, which need not be 0.
    return hr;
  }

  const std::string& Namespace() const { return ns_; }

 private:
  ~Services() override = default;
  std::string ns_;
};

// The way into WMI: CoCreateInstance makes a locator, ConnectServer gives the services of a
// namespace, and those give enumerators and class objects. Each is counted separately, and a later
// one does not need the earlier ones kept alive.
class Locator final : public RefCounted<win::IWbemLocator> {
 public:
  HRESULT ConnectServer(const char* resource, const char* user, const char* password, const char*,
                        LONG, const char* authority, void*, win::IWbemServices** out) override {
    if (out == nullptr || resource == nullptr) return win::WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (HRESULT hr = RequireCom("IWbemLocator::ConnectServer"); win::FAILED(hr)) return hr;
    if (auto fault = CallFault("IWbemLocator::ConnectServer", resource)) return *fault;
    // Credentials are for remote machines; a local connection with them is refused.
    if ((user != nullptr && *user != '\0') || (password != nullptr && *password != '\0') ||
        (authority != nullptr && *authority != '\0')) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    // The connection stores the name as WmiNamespacePath returns it; namespaces in object paths go
    // through the same function, so the two can be compared.
    const std::string ns = sim::WmiNamespacePath(resource);
    if (ns.empty() || !Machine::Current().Area<sim::Wmi>().HasNamespace(ns)) {
      return win::WBEM_E_INVALID_NAMESPACE;
    }
    *out = new Services(ns);
    return win::WBEM_S_NO_ERROR;
  }

 private:
  ~Locator() override = default;
};

}  // namespace

namespace win {

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD clsContext, const GUID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The fault's target is the class id as text, so creation can be made to fail for one class
  // only.
  if (auto fault = CallFault("CoCreateInstance", GuidToString(clsid))) return *fault;
  if (HRESULT hr = RequireCom("CoCreateInstance"); FAILED(hr)) return hr;
  // Aggregation is not offered, and the context must include an in-process or a local server.
  if (outer != nullptr || (clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0) {
    return E_INVALIDARG;
  }
  if (clsid != CLSID_WbemLocator) {
    // An outside server's class, when the machine has its server: its factory makes the object.
    const auto factory = sim::Machine::Current().com().FindClass(clsid);
    if (!factory) return REGDB_E_CLASSNOTREG;
    return factory(iid, out);
  }
  // Checked before the locator is created, so a refusal leaves no object behind.
  if (iid != IID_IWbemLocator) return E_NOINTERFACE;
  *out = static_cast<IWbemLocator*>(new Locator());
  return S_OK;
}

// Only checks its arguments; the accepted settings are not stored and do not affect later calls on
// the proxy.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD, const char*, DWORD authnLevel,
                          DWORD impLevel, void*, DWORD) {
  if (proxy == nullptr) return E_INVALIDARG;
  if (auto fault = CallFault("CoSetProxyBlanket", "")) return *fault;
  if (HRESULT hr = RequireCom("CoSetProxyBlanket"); FAILED(hr)) return hr;
  if (authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || impLevel > RPC_C_IMP_LEVEL_DELEGATE ||
      (authnService != RPC_C_AUTHN_NONE && authnService != RPC_C_AUTHN_WINNT &&
       authnService != RPC_C_AUTHN_DEFAULT)) {
    return E_INVALIDARG;
  }
  // Only a WMI services proxy crosses to another process here.
  if (dynamic_cast<IWbemServices*>(proxy) == nullptr) return E_NOINTERFACE;
  return S_OK;
}

}  // namespace win
