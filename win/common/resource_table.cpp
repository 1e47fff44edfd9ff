// Resource tables of modules: building them and looking resources up by number and language.
// Plain data: both implementations of win/ share it, and so does the host tool that turns a
// table into a resource script.
#include <cstdio>
#include <set>

#include "win/resource.h"

namespace win {

ControlKind KindOf(const DialogControl& control) {
  if (control.className == WC_LINK) {
    return ControlKind::Link;
  }
  if (control.className == WC_BUTTON) {
    switch (control.style & BS_TYPEMASK) {
      case BS_PUSHBUTTON:
        return ControlKind::Button;
      case BS_DEFPUSHBUTTON:
        return ControlKind::DefaultButton;
      case BS_AUTOCHECKBOX:
        return ControlKind::CheckBox;
      default:
        return ControlKind::Other;
    }
  }
  if (control.className == WC_STATIC) {
    switch (control.style & SS_TYPEMASK) {
      case SS_LEFT:
      case SS_CENTER:
        return ControlKind::Text;
      case SS_ICON:
        return ControlKind::Icon;
      case SS_BITMAP:
        return ControlKind::Picture;
      case SS_WHITERECT:
        return ControlKind::Rectangle;
      default:
        return ControlKind::Other;
    }
  }
  return ControlKind::Other;
}

std::string_view ControlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::Button:
      return "button";
    case ControlKind::DefaultButton:
      return "default button";
    case ControlKind::CheckBox:
      return "check box";
    case ControlKind::Text:
      return "text";
    case ControlKind::Icon:
      return "icon";
    case ControlKind::Picture:
      return "picture";
    case ControlKind::Rectangle:
      return "rectangle";
    case ControlKind::Link:
      return "link";
    case ControlKind::Other:
      break;
  }
  return "other";
}

const DialogControl* DialogTemplate::FindControl(DWORD controlId) const {
  if (controlId == IDC_STATIC) {
    return nullptr;
  }
  for (const DialogControl& control : controls) {
    if (control.id == controlId) {
      return &control;
    }
  }
  return nullptr;
}

const std::string* VersionInfo::FindField(std::string_view name) const {
  for (const auto& [fieldName, value] : strings) {
    if (fieldName == name) {
      return &value;
    }
  }
  return nullptr;
}

std::string VersionInfo::StringBlockKey() const {
  char key[9];
  std::snprintf(key, sizeof key, "%04x%04x", static_cast<unsigned>(translationLanguage),
                static_cast<unsigned>(translationCodePage));
  return key;
}

bool ResourceTable::AddString(UINT id, WORD language, std::string text) {
  // An empty entry of a string block is how a block marks an absent number, so an empty text
  // cannot be stored.
  if (id > STRING_ID_MAX || text.empty()) {
    return false;
  }
  return strings_.emplace(StringKey{id, language}, std::move(text)).second;
}

bool ResourceTable::AddDialog(DialogTemplate dialog) {
  if (dialog.id == 0) {
    return false;
  }
  std::set<DWORD> controlIds;
  for (const DialogControl& control : dialog.controls) {
    if (control.id != IDC_STATIC && !controlIds.insert(control.id).second) {
      return false;
    }
  }
  const DialogKey key{dialog.id, dialog.language};
  if (dialogs_.count(key) != 0) {
    return false;
  }
  dialogs_.emplace(key, std::move(dialog));
  return true;
}

bool ResourceTable::SetVersion(VersionInfo version) {
  if (version_) {
    return false;
  }
  version_ = std::move(version);
  return true;
}

bool ResourceTable::SetManifest(ManifestResource manifest) {
  if (manifest_) {
    return false;
  }
  manifest_ = std::move(manifest);
  return true;
}

bool FindString(const ResourceTable& table, UINT id, WORD language, std::string& out) {
  const auto found = table.Strings().find(ResourceTable::StringKey{id, language});
  if (found == table.Strings().end()) {
    return false;
  }
  out = found->second;
  return true;
}

const DialogTemplate* FindDialog(const ResourceTable& table, UINT id, WORD language) {
  const auto found = table.Dialogs().find(ResourceTable::DialogKey{id, language});
  return found == table.Dialogs().end() ? nullptr : &found->second;
}

const VersionInfo* FindVersion(const ResourceTable& table, WORD language) {
  const auto& version = table.Version();
  return version && version->language == language ? &*version : nullptr;
}

const ManifestResource* FindManifest(const ResourceTable& table, UINT id) {
  const auto& manifest = table.Manifest();
  return manifest && manifest->id == id ? &*manifest : nullptr;
}

std::size_t CountStrings(const ResourceTable& table, WORD language) {
  std::size_t count = 0;
  for (const auto& [key, text] : table.Strings()) {
    if (key.second == language) {
      ++count;
    }
  }
  return count;
}

}  // namespace win
