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
// How long one read or write of the block waits for its lock. The product's programs hold the
// lock for the copy of one word; one that keeps it longer is not waited for (the lock only orders
// the accesses), and the word is read or written without it. The sleep decision makes about six
// accesses on the service's control-handler thread, which must answer the service manager well
// within its 30 seconds.
inline constexpr win::DWORD kSwapnookLockWaitMs = 1000;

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

// The shared block and its lock. The lock and the block are made with descriptors for the
// service side only; a name someone else holds is not used (engine/service_objects.h).
class CSwapnookDriveSharedInfo {
 public:
  CSwapnookDriveSharedInfo() = default;
  virtual ~CSwapnookDriveSharedInfo();
  CSwapnookDriveSharedInfo(const CSwapnookDriveSharedInfo&) = delete;
  CSwapnookDriveSharedInfo& operator=(const CSwapnookDriveSharedInfo&) = delete;

  // Word `index` under the lock (without it when there is none or it cannot be had in
  // kSwapnookLockWaitMs); the object's own word when it detects for itself; else 0.
  win::DWORD Read(int index) const;
  // Sets word `index` the same way; nothing without a view unless the object detects for itself.
  void Write(int index, win::DWORD value);

  win::HANDLE lock = nullptr;
  win::HANDLE mapping = nullptr;
  void* view = nullptr;
  // Set when the block's name belongs to someone else: the object keeps its two words itself.
  bool ownWords = false;
  win::DWORD words[2] = {0, 0};
};

class CSwapnookDrive {
 public:
  // Creates or opens the lock and the block; detects the drive when this object created the
  // block. Without the lock (it cannot be created, or its name is someone else's) the block is
  // used without it. When the block's name is someone else's, the object detects the drive for
  // itself, so that another account's words never hide a disc; when the block cannot be created
  // for another reason both answers are 0 (no bay drive, no disc).
  CSwapnookDrive();
  virtual ~CSwapnookDrive() = default;
  CSwapnookDrive(const CSwapnookDrive&) = delete;
  CSwapnookDrive& operator=(const CSwapnookDrive&) = delete;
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
