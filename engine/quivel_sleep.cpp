#include "engine/quivel_sleep.h"

#include <string>

#include "devices/swapnook_drive.h"
#include "engine/quivel_logger.h"
#include "kelvo/config_keys.h"
#include "kelvo/install_folder_file.h"
#include "powerscheme/environments_of_file_path.h"
#include "probes/brisken_config.h"
#include "probes/issc_config.h"
#include "probes/sensor_dll.h"
#include "win/power.h"
#include "win/process_create.h"
#include "win/sync.h"

bool MayEnterQuivel() {
  // 1. What the Brisken side knows of the machine: a solid-state first drive, shock protection.
  CBriskenConfig brisken;
  brisken.Collect();

  // 2. A spinning disk needs its shock protection installed and enabled.
  if (brisken.firstDriveIsSsd == 0) {
    if (brisken.shockProtectionInstalled == 0) {
      QUIVEL_LOG(0, "Enter S3 because Shocksafe is not installed");
      return false;
    }
    GetSensorDll();  // bound at its first use
    if (!IsShocksafeEnabled()) {
      QUIVEL_LOG(0, "Enter S3 because Shocksafe is not enabled");
      return false;
    }
  }

  // 3. Intel Smart Connect would wake the machine from time to time.
  CISSCConfig issc;
  if (issc.IsPeriodicWakeEnabled()) {
    QUIVEL_LOG(0, "Enter S3 because iSCT is enabled");
    return false;
  }

  // 4. A disc in the bay tray.
  CSwapnookDrive bay;
  if (bay.IsDrivePresent() != 0 && bay.IsMediaLoaded() != 0) {
    QUIVEL_LOG(0, "Enter S3 because Optical Disk is in the tray");
    return false;
  }

  // 5. On mains power the battery does not matter.
  win::SYSTEM_POWER_STATUS status;
  const bool statusRead = win::GetSystemPowerStatus(&status) != win::FALSE;
  if (statusRead && status.ACLineStatus == win::AC_LINE_ONLINE) return true;

  // 6. On battery, at least "LowBattery" percent (255 when the system reports no level, -1 when
  // the status cannot be read).
  const win::DWORD lowBattery = ReadConfigDword(kQuivelSettingsKey, "LowBattery", 11);
  const int percent = statusRead ? static_cast<int>(status.BatteryLifePercent) : -1;
  if (percent >= 0 && static_cast<win::DWORD>(percent) >= lowBattery) return true;
  QUIVEL_LOG(0, "Enter S3 because the battery is low");
  return false;
}

void LaunchSleep() {
  const std::string toolPath =
      InstallFolderFile(CEnvironmentsOfFilePath::Instance().installFolder(), kSleepToolFileName);
  const std::string commandLine = "\"" + toolPath + "\" /Sleep";
  QUIVEL_LOG(1, "Going to S3.");
  if (toolPath.empty()) return;
  win::STARTUPINFO startup;
  win::PROCESS_INFORMATION process;
  if (win::CreateProcess(toolPath.c_str(), commandLine.c_str(), nullptr, nullptr, win::FALSE, 0,
                         nullptr, nullptr, &startup, &process) == win::FALSE) {
    return;
  }
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
}
