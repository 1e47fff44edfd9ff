// KELVORT: the Simplified-Chinese language resources of the Kelvo user interface.
#pragma once

#include "win/resource.h"

namespace kelvort {

// Language of every string, dialog and the version block.
inline constexpr win::WORD kLanguage = win::LANG_ID_CHINESE_SIMPLIFIED_PRC;
// Language of the manifest, the one language-neutral English resource.
inline constexpr win::WORD kManifestLanguage = win::LANG_ID_ENGLISH_US;

// Ends a dialog with the user's choice to shut the machine down.
inline constexpr int IDSHUTDOWN = 192;

// Entry point of the library. It holds data only, so every load, unload and thread notice
// succeeds.
win::BOOL DllEntry(win::HINSTANCE instance, win::DWORD reason, void* reserved);

}  // namespace kelvort

// The library's resources, built on first use and never changed afterwards.
const win::ResourceTable& KelvortResources();
