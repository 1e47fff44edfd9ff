// The optical drive in the notebook's swappable bay: whether one is there and whether a disc is
// in its tray. The two answers live in a small named shared block guarded by a named mutex, so
// every object in one logon namespace reads the same words; the object that creates the block
// detects the drive and fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"
#include "win/wmi.h"

inline constexpr const char* kSwapnookMutexName =
    "Kelvo_SyncMutex{5B9F1B13-73E3-41cd-92D2-56636F631D06}";
inline constexpr const char* kSwapnookMappingName =
    "Kelvo_FileMapping{A73743D6-25A2-43e8-B98C-3E7406E4C51E}";
// Word 0: a drive sits in the bay; word 1: a disc is loaded in a bay drive.
inline constexpr win::DWORD kSwapnookBlockSize = 8;

// One optical drive as WMI's Win32_CDROMDrive describes it.
class COpticalDrive {
 public:
  virtual ~COpticalDrive() = default;
  // Fills the drive from one Win32_CDROMDrive object; valid only when all three properties
  // were read. The calling thread has initialised COM.
  void ReadFromWmi(win::IWbemClassObject* object);

  win::BOOL valid = win::FALSE;
  std::string drive;     // "E:"
  std::string deviceId;  // PNPDeviceID, backslashes removed
  win::BOOL mediaLoaded = win::FALSE;
  win::BOOL onStorageController = win::FALSE;  // a dependent of an IDE or SCSI controller
};

// The shared block and its lock.
class CSwapnookDriveSharedInfo {
 public:
  CSwapnookDriveSharedInfo() = default;
  virtual ~CSwapnookDriveSharedInfo();
  CSwapnookDriveSharedInfo(const CSwapnookDriveSharedInfo&) = delete;
  CSwapnookDriveSharedInfo& operator=(const CSwapnookDriveSharedInfo&) = delete;

  // Word `index` under the lock; 0 without a view.
  win::DWORD Read(int index) const;
  // Sets word `index` under the lock; nothing without a view.
  void Write(int index, win::DWORD value) const;

  win::HANDLE lock = nullptr;
  win::HANDLE mapping = nullptr;
  void* view = nullptr;
};

class CSwapnookDrive {
 public:
  // Creates or opens the lock and the block; detects the drive when this object created the
  // block. When the lock cannot be created the object is not built: it holds no block and both
  // answers are 0 (no bay drive, no disc).
  CSwapnookDrive();
  virtual ~CSwapnookDrive() = default;
  CSwapnookDrive(const CSwapnookDrive&) = delete;
  CSwapnookDrive& operator=(const CSwapnookDrive&) = delete;

  bool IsBuilt() const { return shared.lock != nullptr; }
  // 1 when an optical drive was found in the bay.
  win::DWORD IsDrivePresent() const;
  // 1 when a disc is loaded in a bay optical drive.
  win::DWORD IsMediaLoaded() const;
  // Detects the bay drive again and rewrites both words.
  void Refresh();
  // Replaces `drives` with the optical drives WMI reports, in its order.
  void EnumerateOpticalDrives();
  // True when `deviceId` (backslashes removed) belongs to a CD-ROM device whose driver stack
  // holds neither the ACPI nor the USB mass-storage driver.
  static bool HasPlainDriverStack(std::string_view deviceId);

  std::vector<COpticalDrive> drives;
  CSwapnookDriveSharedInfo shared;
};
