// Applying a scheme's airplane mode: the firmware switches, the product's background window
// hears of the change and the product library refreshes its jump list in a process of its own.
#include "kelvo/install_folder_file.h"
#include "kelvo/kelvo_ctrl.h"
#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "kelvo/kelvo_ps_ext_items.h"
#include "win/process.h"
#include "win/process_create.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

// The product library of the machine's own bitness.
const char* ProductLibraryFile() {
  win::SYSTEM_INFO info{};
  win::GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == win::PROCESSOR_ARCHITECTURE_AMD64 ? "KLVTR64V.DLL"
                                                                          : "KLVTR32V.DLL";
}

// rundll32 from the system folder of the machine's bitness (the 64-bit one loads the 64-bit
// library), never from a folder searched first.
std::string Rundll32Path() {
  char root[win::MAX_PATH] = {};
  const win::DWORD length = win::ExpandEnvironmentStrings("%SystemRoot%", root, win::MAX_PATH);
  std::string path =
      length > 1 && length <= win::MAX_PATH && root[0] != '%' ? std::string(root) : "C:\\Windows";
  win::BOOL wow64 = win::FALSE;
  win::IsWow64Process(win::GetCurrentProcess(), &wow64);
  return path.append(wow64 != win::FALSE ? "\\Sysnative\\rundll32.exe"
                                         : "\\System32\\rundll32.exe");
}

}  // namespace

std::string RefreshJumpListCommandLine(const std::string& installFolder) {
  // The library's path is quoted: the install folder normally has blanks in it.
  return std::string("rundll32.exe \"")
      .append(installFolder)
      .append("\\")
      .append(ProductLibraryFile())
      .append("\",RefreshJumpList");
}

win::LONG CKelvoPseAirplaneMode::ApplySchemeValue(win::LONG schemeId) {
  if (GetCapability() == 0 || firmware_ == nullptr) return 0;
  win::LONG value = 0;
  if (!ReadCurrentSchemeValue(schemeId, value)) return 0;
  const win::DWORD before = firmware_->GetAirplaneMode();
  const win::DWORD on = value != 0 ? 1 : 0;
  if (firmware_->SetAirplaneMode(on) != 0 || on == (before != 0 ? 1u : 0u)) return 1;

  if (const win::HWND window = win::FindWindow(kKelvoBkGndWindow, kKelvoBkGndWindow)) {
    win::PostMessage(window, kAirplaneModeChangedMessage, 0, 0);
  }
  std::string installFolder;
  {
    const CKelvoCtrl product;
    installFolder = product.installFolder();
  }
  // Without the install folder rundll32 would load the product library from the drive's root.
  if (InstallFolderFile(installFolder, ProductLibraryFile()).empty()) return 1;
  const std::string commandLine = RefreshJumpListCommandLine(installFolder);
  const std::string image = Rundll32Path();
  win::STARTUPINFO startup;
  win::PROCESS_INFORMATION started;
  if (win::CreateProcess(image.c_str(), commandLine.c_str(), nullptr, nullptr, win::FALSE, 0,
                         nullptr, nullptr, &startup, &started) != win::FALSE) {
    win::CloseHandle(started.hThread);
    win::CloseHandle(started.hProcess);
  }
  return 1;
}
