// Resources of a module: string tables, dialog templates, the version block and the manifest.
//
// A resource-only library is modelled as one immutable ResourceTable. The module loader points a
// loaded module at its table, and LoadString and friends answer from it. Look-ups match number
// and language exactly, like FindResourceEx: a resource present only in another language is
// absent. Texts are UTF-8; conversions to UTF-16 happen at the point where a caller needs them.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/types.h"

namespace win {

// Language numbers (primary and sub-language packed as Windows packs them).
inline constexpr WORD LANG_ID_NEUTRAL = 0x0000;
inline constexpr WORD LANG_ID_ENGLISH_US = 0x0409;              // 1033
inline constexpr WORD LANG_ID_CHINESE_SIMPLIFIED_PRC = 0x0804;  // 2052

// Resource type numbers.
inline constexpr WORD RT_STRING_TYPE = 6;
inline constexpr WORD RT_DIALOG_TYPE = 5;
inline constexpr WORD RT_VERSION_TYPE = 16;
inline constexpr WORD RT_MANIFEST_TYPE = 24;

// Manifest numbers: 1 for a program, 2 for a library loaded by other programs.
inline constexpr UINT MANIFEST_ID_PROCESS = 1;
inline constexpr UINT MANIFEST_ID_ISOLATION_AWARE = 2;

// Highest number a string resource can have (strings are stored in blocks of 16 under a 16-bit
// block number).
inline constexpr UINT STRING_ID_MAX = 0xFFFF;

// Window styles used by dialog templates.
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_CHILD = 0x40000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_DISABLED = 0x08000000u;
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD WS_GROUP = 0x00020000u;
inline constexpr DWORD WS_TABSTOP = 0x00010000u;

inline constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;

// Dialog styles. The shell font is "set font" plus "fixed system".
inline constexpr DWORD DS_SETFONT = 0x40u;
inline constexpr DWORD DS_MODALFRAME = 0x80u;
inline constexpr DWORD DS_FIXEDSYS = 0x08u;
inline constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

// Static control styles (the low five bits are the static's type).
inline constexpr DWORD SS_LEFT = 0x00u;
inline constexpr DWORD SS_CENTER = 0x01u;
inline constexpr DWORD SS_ICON = 0x03u;
inline constexpr DWORD SS_WHITERECT = 0x06u;
inline constexpr DWORD SS_BITMAP = 0x0Eu;
inline constexpr DWORD SS_TYPEMASK = 0x1Fu;
inline constexpr DWORD SS_NOTIFY = 0x100u;
inline constexpr DWORD SS_CENTERIMAGE = 0x200u;

// Button styles (the low four bits are the button's type).
inline constexpr DWORD BS_PUSHBUTTON = 0x0u;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1u;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x3u;
inline constexpr DWORD BS_TYPEMASK = 0xFu;

// Standard dialog results and button numbers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Number of a control the dialog's code never addresses (a label that is only shown).
inline constexpr DWORD IDC_STATIC = 0xFFFFFFFFu;

// Window classes of dialog controls.
inline constexpr std::string_view WC_BUTTON = "Button";
inline constexpr std::string_view WC_STATIC = "Static";
inline constexpr std::string_view WC_LINK = "SysLink";

// What a control is, derived from its class and style.
enum class ControlKind {
  Button,         // push button
  DefaultButton,  // default push button
  CheckBox,       // auto check box
  Text,           // text static (left-aligned or centred)
  Icon,           // icon static
  Picture,        // bitmap static
  Rectangle,      // filled rectangle static
  Link,           // link control
  Other,
};

struct DialogControl {
  DWORD id = IDC_STATIC;
  std::string className;  // WC_BUTTON, WC_STATIC, WC_LINK, ...
  std::string text;       // UTF-8; empty where the program fills the control at run time
  DWORD style = 0;        // includes WS_CHILD, WS_VISIBLE, ...
  DWORD exStyle = 0;
  int x = 0;  // rectangle in dialog units, relative to the dialog's client area
  int y = 0;
  int cx = 0;
  int cy = 0;
};

ControlKind KindOf(const DialogControl& control);
std::string_view ControlKindName(ControlKind kind);

// An extended dialog template.
struct DialogTemplate {
  UINT id = 0;
  WORD language = LANG_ID_NEUTRAL;
  std::string className;  // empty: the standard dialog class
  std::string title;      // empty for a captionless dialog
  int x = 0;              // position and size in dialog units
  int y = 0;
  int cx = 0;
  int cy = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string fontName;  // empty unless the style has DS_SETFONT
  WORD fontPointSize = 0;
  WORD fontWeight = 0;
  BYTE fontItalic = 0;
  BYTE fontCharset = 0;
  std::vector<DialogControl> controls;  // in tab order

  // Null when the dialog has no control with that number. IDC_STATIC is never found.
  const DialogControl* FindControl(DWORD controlId) const;
};

// Version block: the fixed part and one block of string fields for one translation.
struct VersionInfo {
  WORD language = LANG_ID_NEUTRAL;  // language the resource itself is filed under
  std::array<WORD, 4> fileVersion{};
  std::array<WORD, 4> productVersion{};
  DWORD fileFlagsMask = 0;
  DWORD fileFlags = 0;
  DWORD fileOs = 0;
  DWORD fileType = 0;
  DWORD fileSubtype = 0;
  WORD translationLanguage = LANG_ID_NEUTRAL;  // the string block's language and code page
  WORD translationCodePage = 0;
  std::vector<std::pair<std::string, std::string>> strings;  // name, value (UTF-8)

  // Null when the block has no field of that name (names compare exactly).
  const std::string* FindField(std::string_view name) const;
  // "0804" + "04b0" style key of the string block.
  std::string StringBlockKey() const;
};

inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x3Fu;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;
inline constexpr WORD CODE_PAGE_UNICODE = 1200;

struct ManifestResource {
  UINT id = MANIFEST_ID_PROCESS;
  WORD language = LANG_ID_NEUTRAL;
  std::string text;  // the XML, UTF-8
};

// The resources of one module. Filled once by its builder, then read only; a loaded module
// refers to its table by pointer, so one table can back any number of loads.
class ResourceTable {
 public:
  using StringKey = std::pair<UINT, WORD>;  // number, language
  using DialogKey = std::pair<UINT, WORD>;

  // Each returns false and changes nothing when the resource is malformed (string number above
  // STRING_ID_MAX or empty text, dialog number 0, two controls of a dialog sharing a number) or
  // when a resource with the same number and language is already present.
  bool AddString(UINT id, WORD language, std::string text);
  bool AddDialog(DialogTemplate dialog);
  bool SetVersion(VersionInfo version);
  bool SetManifest(ManifestResource manifest);

  // Sorted by number, then language.
  const std::map<StringKey, std::string>& Strings() const { return strings_; }
  const std::map<DialogKey, DialogTemplate>& Dialogs() const { return dialogs_; }
  const std::optional<VersionInfo>& Version() const { return version_; }
  const std::optional<ManifestResource>& Manifest() const { return manifest_; }

 private:
  std::map<StringKey, std::string> strings_;
  std::map<DialogKey, DialogTemplate> dialogs_;
  std::optional<VersionInfo> version_;
  std::optional<ManifestResource> manifest_;
};

// Copies the string into out and returns true when the table holds it in exactly that language;
// otherwise returns false and leaves out untouched.
bool FindString(const ResourceTable& table, UINT id, WORD language, std::string& out);
// Null when the table holds no such dialog in exactly that language.
const DialogTemplate* FindDialog(const ResourceTable& table, UINT id, WORD language);
// Null when the table has no version block in that language.
const VersionInfo* FindVersion(const ResourceTable& table, WORD language);
// Null when the table has no manifest with that number.
const ManifestResource* FindManifest(const ResourceTable& table, UINT id);
// Number of strings held in that language.
std::size_t CountStrings(const ResourceTable& table, WORD language);

// The same look-ups on a loaded module (a library loaded normally or as a data file). A module
// without resources, or a resource that is absent, is reported absent:
// ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_RESOURCE_LANG_NOT_FOUND.
bool LoadModuleString(HMODULE module, UINT id, WORD language, std::string& out);
const DialogTemplate* FindModuleDialog(HMODULE module, UINT id, WORD language);

}  // namespace win
