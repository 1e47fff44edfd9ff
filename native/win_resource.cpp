// Resources of a loaded module over the Windows API: string blocks and extended dialog
// templates read from the module's resource section, matched by number and exact language.
#include "win/resource.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "win/error.h"

#include "native/boundary.h"

namespace win {

namespace {

// The raw bytes of one resource in exactly that language; empty with the error set when absent.
// Absence is reported as win/ promises: no resources at all, no such number, or not in that
// language.
bool RawResource(HMODULE module, WORD type, WORD name, WORD language, const BYTE*& data,
                 DWORD& size) {
  const auto real = reinterpret_cast<::HMODULE>(module);
  ::HRSRC found = ::FindResourceExW(real, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(name), language);
  if (found == nullptr) {
    const ::DWORD error = ::GetLastError();
    if (error == ERROR_RESOURCE_TYPE_NOT_FOUND || error == ERROR_SUCCESS) {
      ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    } else if (error != ERROR_RESOURCE_DATA_NOT_FOUND && error != ERROR_RESOURCE_NAME_NOT_FOUND &&
               error != ERROR_RESOURCE_LANG_NOT_FOUND) {
      ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    return false;
  }
  ::HGLOBAL loaded = ::LoadResource(real, found);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (bytes == nullptr) {
    ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  data = static_cast<const BYTE*>(bytes);
  size = ::SizeofResource(real, found);
  return true;
}

// Reads little-endian fields of a resource, refusing to step past its end.
class Reader {
 public:
  Reader(const BYTE* data, DWORD size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  WORD Word() {
    WORD value = 0;
    Read(&value, 2);
    return value;
  }
  DWORD Dword() {
    DWORD value = 0;
    Read(&value, 4);
    return value;
  }
  BYTE Byte() {
    BYTE value = 0;
    Read(&value, 1);
    return value;
  }
  std::int16_t Short() { return static_cast<std::int16_t>(Word()); }
  // A zero-terminated UTF-16 string.
  std::string Text() {
    std::u16string text;
    for (;;) {
      const WORD unit = Word();
      if (!ok_ || unit == 0) break;
      text.push_back(static_cast<char16_t>(unit));
    }
    return Utf16ToUtf8(text);
  }
  // A name or an ordinal (0xFFFF then the number); the ordinal, when it is one, in `ordinal`.
  std::string NameOrOrdinal(WORD& ordinal) {
    ordinal = 0;
    const WORD first = Peek();
    if (first == 0xFFFF) {
      Word();
      ordinal = Word();
      return {};
    }
    return Text();
  }
  void Skip(DWORD bytes) {
    if (bytes > size_ - offset_) {
      ok_ = false;
      offset_ = size_;
      return;
    }
    offset_ += bytes;
  }
  void AlignDword() { Skip((4 - offset_ % 4) % 4); }

 private:
  WORD Peek() {
    if (size_ - offset_ < 2) return 0;
    WORD value = 0;
    std::memcpy(&value, data_ + offset_, 2);
    return value;
  }
  void Read(void* out, DWORD bytes) {
    if (!ok_ || bytes > size_ - offset_) {
      ok_ = false;
      return;
    }
    std::memcpy(out, data_ + offset_, bytes);
    offset_ += bytes;
  }

  const BYTE* data_;
  DWORD size_;
  DWORD offset_ = 0;
  bool ok_ = true;
};

// A resource ordinal as its "#N" text (built by appending: GCC 12 at -O3 warns falsely about
// overlapping copies in a concatenation with a temporary string).
std::string OrdinalText(WORD ordinal) {
  std::string text("#");
  text.append(std::to_string(ordinal));
  return text;
}

// Window class names compare without case; resource compilers differ in the case they store
// (or turn the system's classes into numbers), so the system's classes get their usual spelling.
std::string ControlClass(WORD ordinal, const std::string& name) {
  switch (ordinal) {
    case 0: {
      for (const char* known :
           {"Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox", "SysLink"}) {
        if (::CompareStringOrdinal(native::ToWide(name).value_or(L"").c_str(), -1,
                                   native::ToWide(known).value_or(L"").c_str(), -1,
                                   TRUE) == CSTR_EQUAL) {
          return known;
        }
      }
      return name;
    }
    case 0x80:
      return "Button";
    case 0x81:
      return "Edit";
    case 0x82:
      return "Static";
    case 0x83:
      return "ListBox";
    case 0x84:
      return "ScrollBar";
    case 0x85:
      return "ComboBox";
    default:
      return OrdinalText(ordinal);
  }
}

// An extended dialog template; false for anything else or a template cut short.
bool ParseDialog(const BYTE* data, DWORD size, DialogTemplate& out) {
  Reader in(data, size);
  const WORD version = in.Word();
  const WORD signature = in.Word();
  if (!in.ok() || version != 1 || signature != 0xFFFF) return false;
  in.Dword();  // help id
  out.exStyle = in.Dword();
  out.style = in.Dword();
  const WORD count = in.Word();
  out.x = in.Short();
  out.y = in.Short();
  out.cx = in.Short();
  out.cy = in.Short();
  WORD ordinal = 0;
  in.NameOrOrdinal(ordinal);  // menu
  out.className = in.NameOrOrdinal(ordinal);
  if (ordinal != 0) out.className = OrdinalText(ordinal);
  out.title = in.Text();
  if ((out.style & DS_SETFONT) != 0) {
    out.fontPointSize = in.Word();
    out.fontWeight = in.Word();
    out.fontItalic = in.Byte();
    out.fontCharset = in.Byte();
    out.fontName = in.Text();
  }
  for (WORD i = 0; i < count && in.ok(); ++i) {
    in.AlignDword();
    DialogControl control;
    in.Dword();  // help id
    control.exStyle = in.Dword();
    control.style = in.Dword();
    control.x = in.Short();
    control.y = in.Short();
    control.cx = in.Short();
    control.cy = in.Short();
    control.id = in.Dword();
    const std::string className = in.NameOrOrdinal(ordinal);
    control.className = ControlClass(ordinal, className);
    control.text = in.NameOrOrdinal(ordinal);
    if (ordinal != 0) control.text = OrdinalText(ordinal);
    in.Skip(in.Word());  // creation data
    out.controls.push_back(std::move(control));
  }
  return in.ok();
}

// Parsed dialogs, kept for the life of the process: callers hold the pointers we hand out.
struct DialogCache {
  std::mutex mu;
  std::map<std::tuple<HMODULE, UINT, WORD>,
           std::vector<std::pair<std::vector<BYTE>, std::unique_ptr<DialogTemplate>>>>
      entries;
};

DialogCache& Cache() {
  static DialogCache cache;
  return cache;
}

}  // namespace

bool LoadModuleString(HMODULE module, UINT id, WORD language, std::string& out) {
  if (id > STRING_ID_MAX) {
    ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!RawResource(module, RT_STRING_TYPE, static_cast<WORD>(id / 16 + 1), language, data, size)) {
    return false;
  }
  // A block holds sixteen counted UTF-16 strings; an empty one is no string.
  Reader in(data, size);
  for (UINT index = 0; index < 16; ++index) {
    const WORD length = in.Word();
    if (!in.ok()) break;
    if (index == id % 16) {
      std::u16string text(length, u'\0');
      for (WORD k = 0; k < length; ++k) text[k] = static_cast<char16_t>(in.Word());
      if (!in.ok() || length == 0) break;
      out = Utf16ToUtf8(text);
      return true;
    }
    in.Skip(static_cast<DWORD>(length) * 2);
  }
  ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

const DialogTemplate* FindModuleDialog(HMODULE module, UINT id, WORD language) {
  if (id == 0 || id > 0xFFFF) {
    ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!RawResource(module, RT_DIALOG_TYPE, static_cast<WORD>(id), language, data, size)) {
    return nullptr;
  }
  std::vector<BYTE> bytes(data, data + size);
  DialogCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  auto& versions = cache.entries[{module, id, language}];
  for (const auto& [raw, dialog] : versions) {
    if (raw == bytes) return dialog.get();
  }
  auto dialog = std::make_unique<DialogTemplate>();
  dialog->id = id;
  dialog->language = language;
  if (!ParseDialog(data, size, *dialog)) {
    ::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  versions.emplace_back(std::move(bytes), std::move(dialog));
  return versions.back().second.get();
}

}  // namespace win
