#include "engine/quivel_sleep.h"

#include <string>

#include "service/config_keys.h"
#include "service/environments_of_file_path.h"
#include "service/quivel_logger.h"
#include "win/power.h"
#include "win/process_create.h"
#include "win/sync.h"

bool MayEnterQuivel() {
  win::SYSTEM_POWER_STATUS status;
  const bool statusRead = win::GetSystemPowerStatus(&status) != win::FALSE;
  if (statusRead && status.ACLineStatus == win::AC_LINE_ONLINE) return true;

  const win::DWORD lowBattery = ReadConfigDword(kQuivelSettingsKey, "LowBattery", 11);
  // 255 when the system reports no level, -1 when the status cannot be read.
  const int percent = statusRead ? static_cast<int>(status.BatteryLifePercent) : -1;
  if (percent >= 0 && static_cast<win::DWORD>(percent) >= lowBattery) return true;
  QUIVEL_LOG(0, "Enter S3 because the battery is low");
  return false;
}

void LaunchSleep() {
  const std::string toolPath =
      CEnvironmentsOfFilePath::Instance().installFolder() + "\\" + kSleepToolFileName;
  const std::string commandLine = "\"" + toolPath + "\" /Sleep";
  QUIVEL_LOG(1, "Going to S3.");
  win::STARTUPINFO startup;
  win::PROCESS_INFORMATION process;
  if (win::CreateProcess(toolPath.c_str(), commandLine.c_str(), nullptr, nullptr, win::FALSE, 0,
                         nullptr, nullptr, &startup, &process) == win::FALSE) {
    return;
  }
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
}
