// The machine's registry (control side). Paths are physical and absolute, with the root spelled
// out or abbreviated: "HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Varnel" or "HKLM\...".
// No view redirection happens here; win/registry.h applies the views.
//
// Roots: HKEY_LOCAL_MACHINE (HKLM) and HKEY_USERS (HKU). HKEY_CURRENT_USER (HKCU) in a control
// path or in registry.reg means the interactive user's hive, HKEY_USERS\<kInteractiveUserSid>;
// a process's HKCU in win/ is HKEY_USERS\<SID of the process's user>. Names are compared
// without case (ASCII letters) and keep the case they were created with.
//
// Fault injection: every win/ registry call asks sim::Fault(function, target) first, with the
// win/ function name and the physical path of the key it acts on
// ("HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Varnel"); calls on a value add "\" and the value
// name ("...\Varnel\Level"; the default value gives a trailing "\"). RegOpenKeyEx,
// RegCreateKeyEx, RegDeleteKey(Ex) and RegDeleteTree name the key opened, created or deleted.
// An injected fault makes the call fail with that error and change nothing.
//
// Control-side changes (SetValue, DeleteKeyTree, LoadRegFile, ...) raise change notifications
// exactly as the win/ calls do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/security.h"
#include "win/types.h"

namespace sim {

class Machine;
class Ini;

namespace regfile {
struct Encoding;
}

struct RegValue {
  win::DWORD type = 0;
  std::vector<win::BYTE> data;

  // Builders for the usual types (strings as UTF-16LE with their terminators).
  static RegValue Sz(std::string_view text, win::DWORD type = 1);
  static RegValue Dword(win::DWORD value);
  static RegValue Qword(win::ULONGLONG value);
  static RegValue MultiSz(const std::vector<std::string>& items);
  static RegValue Binary(std::vector<win::BYTE> bytes, win::DWORD type = 3);
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

class Registry {
 public:
  explicit Registry(Machine& machine);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool CreateKey(const std::string& path);
  bool KeyExists(const std::string& path) const;
  // A number that grows with every change inside a key's subtree (keys created or deleted,
  // values set or deleted, security changed); 0 for a missing key. Lets a watcher skip
  // re-reading a subtree that has not changed.
  std::uint64_t Version(const std::string& path) const;
  bool DeleteKeyTree(const std::string& path);
  // What a restart leaves of the registry: every volatile key goes (with what lies below it).
  void DropVolatileKeys();
  std::vector<std::string> SubKeys(const std::string& path) const;
  std::vector<std::string> ValueNames(const std::string& path) const;

  // Setting a value creates the key when missing.
  bool SetValue(const std::string& path, const std::string& name, const RegValue& value);
  bool SetDword(const std::string& path, const std::string& name, win::DWORD value);
  // REG_SZ (or REG_EXPAND_SZ) stored as UTF-16LE with its terminator.
  bool SetString(const std::string& path, const std::string& name, const std::string& value,
                 win::DWORD type = 1);
  bool DeleteValue(const std::string& path, const std::string& name);
  std::optional<RegValue> GetValue(const std::string& path, const std::string& name) const;
  std::optional<win::DWORD> GetDword(const std::string& path, const std::string& name) const;
  // REG_SZ or REG_EXPAND_SZ, up to the first terminator.
  std::optional<std::string> GetString(const std::string& path, const std::string& name) const;

  // Key security, as RegGetKeySecurity/RegSetKeySecurity see it.
  bool SetKeySecurity(const std::string& path, const win::SecurityDescriptor& sd);
  std::optional<win::SecurityDescriptor> GetKeySecurity(const std::string& path) const;

  // A readable listing of a key and its subtree, for transcripts: each key's full path on a
  // line, then its values indented, one `"name"=type:value` line each (`@` for the default
  // value), e.g. `  "Level"=dword:10 (0x0000000a)` or `  @=sz:"text"`. Subkeys in name order.
  std::string Dump(const std::string& path) const;

  // Profile: registry.reg in the "reg export" format. LoadRegFile merges the file into the
  // registry: UTF-16LE with a byte-order mark, or UTF-8 with or without one. A malformed file
  // changes nothing and gives "registry.reg:12: problem" in `error`. ExportRegFile writes every
  // non-volatile key: UTF-16LE with BOM and CRLF line ends as Windows writes it, or UTF-8
  // without BOM and with LF line ends.
  bool LoadRegFile(const std::string& bytes, std::string& error,
                   const std::string& fileName = "registry.reg");
  std::string ExportRegFile(bool utf16 = true) const;
  std::string ExportRegFile(const regfile::Encoding& encoding) const;
  // A key a new machine's registry has before any profile is loaded (HKLM\SYSTEM), or one
  // above such a key.
  static bool IsBuiltInKey(const std::string& path);

  // Profile: registry-security.ini, the security a key has beyond what it inherits, one
  // section per key with its owner and its own entries as SDDL:
  //   [HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\Quivel]
  //   sddl = D:(A;OICI;KW;;;LS)
  // The keys must exist. A malformed file changes nothing and gives "FILE:LINE: problem".
  // ExportSecurityFile lists every non-volatile key whose own security differs from what it
  // inherits (empty text when there is none).
  bool LoadSecurityFile(const std::string& text, std::string& error,
                        const std::string& fileName = "registry-security.ini");
  std::string ExportSecurityFile() const;

  bool LoadIni(const Ini&, std::string&) { return true; }
  void SaveIni(Ini&) const {}

  // ---- Handle layer of the win/ functions (sim/win_registry.cpp) ----------------------------
  // Each acts for the calling simulated process and its handle table, checks the faults of the
  // win/ function named `api`, and returns a Windows error code.
  struct OpenRequest {
    win::HKEY parent = nullptr;
    std::string_view subKey;
    win::DWORD access = 0;  // samDesired, view flags included
    bool create = false;
    win::DWORD options = 0;                             // REG_OPTION_*
    const win::SecurityDescriptor* security = nullptr;  // for a created key
  };
  win::DWORD OpenKey(const char* api, const OpenRequest& request, win::HKEY& result,
                     win::DWORD* disposition);
  win::DWORD CloseKey(win::HKEY key);
  win::DWORD QueryValue(win::HKEY key, std::string_view name, RegValue& out);
  win::DWORD SetKeyValue(win::HKEY key, std::string_view name, RegValue value);
  win::DWORD DeleteKeyValue(win::HKEY key, std::string_view name);
  win::DWORD EnumKey(win::HKEY key, win::DWORD index, std::string& name, win::ULONGLONG& lastWrite);
  win::DWORD EnumValue(win::HKEY key, win::DWORD index, std::string& name, RegValue& value);
  // `tree`: delete subkeys too; with an empty subKey the key itself is emptied, not deleted.
  win::DWORD DeleteKey(const char* api, win::HKEY key, std::string_view subKey,
                       win::DWORD viewFlags, bool tree);
  // `event` is a handle in the calling process's table.
  win::DWORD NotifyChange(win::HKEY key, bool subtree, win::DWORD filter, win::HANDLE event);
  win::DWORD GetSecurity(win::HKEY key, win::SecurityDescriptor& out);
  win::DWORD SetSecurity(win::HKEY key, win::DWORD info, const win::SecurityDescriptor& sd);
  struct KeyInfo {
    win::DWORD subKeys = 0;
    win::DWORD maxSubKeyLen = 0;
    win::DWORD values = 0;
    win::DWORD maxValueNameLen = 0;
    win::DWORD maxValueLen = 0;
    win::ULONGLONG lastWrite = 0;
  };
  win::DWORD QueryInfo(win::HKEY key, KeyInfo& out);

  struct Impl;

 private:
  Machine& machine_;
  std::unique_ptr<Impl> impl_;
};

// Windows refuses keys nested deeper than this many levels below a root: creating one fails
// with ERROR_INVALID_PARAMETER, and registry.reg refuses such a key line.
inline constexpr std::size_t kMaxKeyDepth = 512;

// Splits an absolute path into its canonical root ("HKEY_LOCAL_MACHINE", "HKEY_USERS"; HKCU
// gives "HKEY_USERS" and the interactive user's SID) and its key names. False when the root is
// unknown or a name is empty or longer than 255 chars.
bool SplitRegistryPath(std::string_view path, std::vector<std::string>& parts);

// The registry.reg format on its own (sim/reg_file.cpp), without a registry behind it.
namespace regfile {

// One step of a file, in file order. Paths are absolute as SplitRegistryPath reads them.
struct Op {
  enum class Kind { Key, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::Key;
  std::string path;
  std::string name;  // value name; empty for the default value
  RegValue value;
  int line = 0;
};
// How a file is written: UTF-16LE with its byte-order mark and CR LF line ends as Windows writes
// it, or UTF-8 (with or without a mark, LF or CR LF line ends) as people edit it.
struct Encoding {
  bool utf16 = true;
  bool bom = true;
  bool crlf = true;
  friend bool operator==(const Encoding&, const Encoding&) = default;
};
inline constexpr Encoding kUtf8{false, false, false};

// The text of a file as UTF-8 (line ends as they are) and the encoding it was in; false with
// "FILE: problem" or "FILE:LINE: problem" in `error`.
bool Decode(std::string_view bytes, const std::string& fileName, std::string& text,
            Encoding& encoding, std::string& error);
// The bytes of UTF-8 `text` in `encoding` (its line ends are written as they are).
std::string Encode(std::string_view text, const Encoding& encoding);

// Decodes (UTF-16LE with BOM, UTF-8 with or without BOM) and parses a whole file; false with
// "FILE:LINE: problem" in `error` on the first malformed line.
bool Parse(std::string_view bytes, const std::string& fileName, std::vector<Op>& ops,
           std::string& error);

// `text` (a decoded file; empty for a file not there yet) edited so that what loading it gives
// goes from what the export `before` shows to what the export `after` shows: changed values are
// rewritten where they stand, new keys go beside their siblings, removed keys' lines go, and
// every other line (comments, order, spelling) stays as written. An edit that cannot be made in
// place is added at the end as the format allows ("[-KEY]", "\"name\"=-"). `builtIn` tells a key
// that a new machine has without any file (removing it needs a "[-KEY]" line). The line ends
// are those of `text` (LF for an empty one).
std::string Patch(std::string_view text, std::string_view before, std::string_view after,
                  const std::function<bool(const std::string& path)>& builtIn);

struct Key {
  std::string path;
  std::vector<std::pair<std::string, RegValue>> values;
};
// The file for these keys, in the order given, after a "[-PATH]" line for each deleted key.
std::string Write(const std::vector<Key>& keys, const Encoding& encoding,
                  const std::vector<std::string>& deletedKeys = {});

}  // namespace regfile

}  // namespace sim
