// The panel's brightness levels as the machine reports them: the firmware's level count and the
// display's WMI levels, and the process's table of both that the brightness changers and the
// Kelvo brightness back ends share. Also the two pieces both readers and the back ends go
// through: the firmware's brightness record and root\wmi's brightness class.
#pragma once

#include <vector>

#include "kelvo/kelvo_ext_dll_olpwr.h"
#include "win/types.h"
#include "win/wmi.h"

// What the brightness factory knows of the machine, read once per process: the firmware's
// level count (asked of the firmware library until it answers) and the display's WMI levels;
// with them it reads the power-management driver's information word that the Kelvo control
// gathered (CIPMInfo). Without firmware levels or WMI levels the 8-step changer is chosen.
struct BrightnessLevels {
  win::DWORD firmwareLevelCount = 0;
  std::vector<win::DWORD> wmiLevels;
  // The firmware back end's own cache of the level count (0 until its first good read).
  win::DWORD firmwareBackEndCount = 0;
};
BrightnessLevels& ProcessBrightnessLevels();

// The firmware's brightness level count, as every reader of the firmware's brightness record
// takes it (control available in the 32-bit word at byte 8, the count in the 16 bits at byte
// 12): 0 when the record cannot be read or brightness control is not available, else at most
// 100.
win::DWORD FirmwareBrightnessLevelCount(const CKelvoExtDllOlpwr& firmware);
// The same through the library in the install folder, as the brightness changers see it.
win::DWORD ReadFirmwareBrightnessLevelCount();

// Fills the process's WMI level table (ProcessBrightnessLevels().wmiLevels) with the display's
// "Level" percentages, emptied first; 1 on success, 0 when there is no instance or a COM call
// fails.
win::DWORD FillWmiLevelTable();

// A zero-filled firmware brightness record read with the library's retries; false on failure.
bool ReadLcdBrightnessRecord(const CKelvoExtDllOlpwr& firmware,
                             win::BYTE (&record)[win::kLcdBrightnessRecordBytes]);

// WMI's monitor brightness class in root\wmi.
inline constexpr const char* kWmiBrightnessClass = "WmiMonitorBrightness";

// A connection to root\wmi; null on any COM failure.
win::ComPtr<win::IWbemServices> ConnectRootWmi();

// The first instance of a class, enumerated forward only; null when there is none or a call
// fails.
win::ComPtr<win::IWbemClassObject> FirstWmiInstance(win::IWbemServices* services,
                                                    const char* className);
