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

HRESULT FaultResult(win::DWORD error) {
  return (error & 0x80000000u) != 0 ? static_cast<HRESULT>(error) : win::HRESULT_FROM_WIN32(error);
}

std::optional<HRESULT> CallFault(std::string_view function, std::string_view target) {
  if (auto e = sim::Fault(function, target)) return FaultResult(*e);
  return std::nullopt;
}

HRESULT RequireCom(std::string_view what) {
  Machine* m = Machine::CurrentOrNull();
  return m == nullptr ? win::CO_E_NOTINITIALIZED : m->com().RequireInitialized(what);
}

// Reference counting shared by every WMI object; counts the machine's live objects.
template <class Interface>
class RefCounted : public Interface {
 public:
  RefCounted() : live_(Machine::Current().Area<sim::Wmi>().LiveCounter()) { ++*live_; }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~RefCounted() override { --*live_; }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<std::atomic<int>> live_;
};

class ClassObject final : public RefCounted<win::IWbemClassObject> {
 public:
  ClassObject(std::string className, WmiInstance instance)
      : className_(std::move(className)), instance_(std::move(instance)) {}

  HRESULT Get(const char* name, LONG, win::VARIANT* value, win::CIMTYPE* type,
              LONG* flavor) override {
    if (name == nullptr || *name == '\0') return win::WBEM_E_INVALID_PARAMETER;
    const std::string target = className_ + "." + name + "[" + std::to_string(instance_.id) + "]";
    if (auto fault = CallFault("IWbemClassObject::Get", target)) return *fault;
    const WmiValue* found = instance_.Find(name);
    if (found == nullptr) return win::WBEM_E_NOT_FOUND;
    if (value != nullptr) *value = found->value;
    if (type != nullptr) *type = found->type;
    if (flavor != nullptr) *flavor = 0;
    return win::WBEM_S_NO_ERROR;
  }

 private:
  ~ClassObject() override = default;
  std::string className_;
  WmiInstance instance_;
};

class Enumerator final : public RefCounted<win::IEnumWbemClassObject> {
 public:
  explicit Enumerator(sim::Wmi::Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  HRESULT Next(LONG timeoutMs, ULONG count, win::IWbemClassObject** objects,
               ULONG* returned) override {
    if (objects == nullptr || returned == nullptr || (timeoutMs < 0 && timeoutMs != -1)) {
      return win::WBEM_E_INVALID_PARAMETER;
    }
    *returned = 0;
    if (HRESULT hr = RequireCom("IEnumWbemClassObject::Next"); win::FAILED(hr)) return hr;
    if (auto fault = CallFault("IEnumWbemClassObject::Next", snapshot_.className)) {
      // The object that failed to arrive is lost to this enumeration.
      if (next_ < snapshot_.instances.size()) ++next_;
      return *fault;
    }
    // Every instance is at hand: nothing to wait for, whatever the time-out.
    while (*returned < count && next_ < snapshot_.instances.size()) {
      objects[*returned] = new ClassObject(snapshot_.className, snapshot_.instances[next_++]);
      ++*returned;
    }
    return *returned == count ? win::WBEM_S_NO_ERROR : win::WBEM_S_FALSE;
  }

 private:
  ~Enumerator() override = default;
  sim::Wmi::Snapshot snapshot_;
  std::size_t next_ = 0;
};

// ---- WQL ----------------------------------------------------------------------------------------

struct Query {
  std::vector<std::string> properties;  // empty: *
  std::string className;
  std::string whereProperty;  // empty: no condition
  WmiValue whereValue;
};

class QueryParser {
 public:
  explicit QueryParser(std::string_view text) : text_(text) {}

  bool Parse(Query& out) {
    if (!Keyword("SELECT")) return false;
    if (Symbol('*')) {
      // every property
    } else {
      do {
        std::string name = Identifier();
        if (name.empty()) return false;
        out.properties.push_back(std::move(name));
      } while (Symbol(','));
    }
    if (!Keyword("FROM")) return false;
    out.className = Identifier();
    if (out.className.empty()) return false;
    if (Keyword("WHERE")) {
      out.whereProperty = Identifier();
      if (out.whereProperty.empty() || !Symbol('=') || !Literal(out.whereValue)) return false;
    }
    Skip();
    return pos_ == text_.size();
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  static bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }
  std::string Identifier() {
    Skip();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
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
  bool Literal(WmiValue& out) {
    Skip();
    if (pos_ >= text_.size()) return false;
    const char quote = text_[pos_];
    if (quote == '\'' || quote == '"') {
      std::string value;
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
      return false;
    }
    const std::string word = Identifier();
    if (sim::IEquals(word, "TRUE") || sim::IEquals(word, "FALSE")) {
      out = WmiValue::Boolean(sim::IEquals(word, "TRUE"));
      return true;
    }
    std::size_t start = pos_ - word.size();
    if (word.empty() && pos_ < text_.size() && text_[pos_] == '-') {
      start = pos_++;
      if (Identifier().empty()) return false;
    }
    const std::string number(text_.substr(start, pos_ - start));
    if (number.empty() || number.size() > 20) return false;
    for (std::size_t i = number[0] == '-' ? 1 : 0; i < number.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(number[i]))) return false;
    }
    out = WmiValue::Sint64(std::stoll(number));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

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
      return l.vt == win::VT_I8 && l.llVal >= 0 && p.ullVal == static_cast<win::ULONGLONG>(l.llVal);
    default:
      return false;  // null equals nothing
  }
}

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
    if (!snapshot) return win::WBEM_E_INVALID_CLASS;
    *out = new Enumerator(std::move(*snapshot));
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
      return snapshot->instances.empty() || snapshot->instances.front().Find(name) != nullptr;
    };
    if (!parsed.whereProperty.empty() && !known(parsed.whereProperty)) {
      return win::WBEM_E_INVALID_QUERY;
    }
    for (const auto& name : parsed.properties) {
      if (!known(name)) return win::WBEM_E_INVALID_QUERY;
    }
    sim::Wmi::Snapshot result{snapshot->className, {}};
    for (auto& instance : snapshot->instances) {
      if (!parsed.whereProperty.empty() &&
          !Matches(*instance.Find(parsed.whereProperty), parsed.whereValue)) {
        continue;
      }
      if (!parsed.properties.empty()) {
        WmiInstance selected;
        selected.id = instance.id;
        for (const auto& name : parsed.properties) {
          selected.properties.emplace_back(name, *instance.Find(name));
        }
        instance = std::move(selected);
      }
      result.instances.push_back(std::move(instance));
    }
    *out = new Enumerator(std::move(result));
    return win::WBEM_S_NO_ERROR;
  }

  const std::string& Namespace() const { return ns_; }

 private:
  ~Services() override = default;
  std::string ns_;
};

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

void VariantInit(VARIANT* value) {
  if (value != nullptr) *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = VARIANT{};
  return S_OK;
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD clsContext, const GUID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (auto fault = CallFault("CoCreateInstance", GuidToString(clsid))) return *fault;
  if (HRESULT hr = RequireCom("CoCreateInstance"); FAILED(hr)) return hr;
  if (outer != nullptr || (clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0) {
    return E_INVALIDARG;
  }
  if (clsid != CLSID_WbemLocator) return REGDB_E_CLASSNOTREG;
  if (iid != IID_IWbemLocator) return E_NOINTERFACE;
  *out = static_cast<IWbemLocator*>(new Locator());
  return S_OK;
}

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
