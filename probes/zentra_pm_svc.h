// The capability and notification records of the maker's power-management service
// "ZENTRAPMSVC", read from its registry parameters, and the process-wide watch on its
// notification key.
#pragma once

#include "win/registry.h"
#include "win/sync.h"
#include "win/types.h"

inline constexpr const char* kZentraPMCapabilityKey =
    "SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Capability";
inline constexpr const char* kZentraPMNotificationKey =
    "SYSTEM\\CurrentControlSet\\Services\\ZENTRAPMSVC\\Parameters\\Notification";

// Eleven flags (each 0 or 1) decoded from a "Type2" word, or from the changed bits of two.
struct ZentraPMFlags {
  win::DWORD bit4 = 0;
  win::DWORD bit5 = 0;
  win::DWORD bit6 = 0;
  win::DWORD bit7 = 0;
  win::DWORD bit10 = 0;
  win::DWORD bit11 = 0;
  win::DWORD bit10or11 = 0;
  win::DWORD bit15 = 0;
  win::DWORD bit18 = 0;
  win::DWORD bit19 = 0;
  win::DWORD bit23 = 0;

  static ZentraPMFlags FromType2(win::DWORD type2);
  friend bool operator==(const ZentraPMFlags&, const ZentraPMFlags&) = default;
};

// The reader: a small value object made on the stack when a record is needed.
class CKelvoZentraPMSvc {
 public:
  CKelvoZentraPMSvc() = default;
  virtual ~CKelvoZentraPMSvc() = default;

  ZentraPMFlags ReadCapability() { return Read(kZentraPMCapabilityKey); }
  ZentraPMFlags ReadNotification() { return Read(kZentraPMNotificationKey); }
  // "Type2" of the last successful read.
  win::DWORD rawType2() const { return type2_; }

 private:
  ZentraPMFlags Read(const char* keyPath);
  win::DWORD type2_ = 0;
};

// The watch on the notification key: one per process, armed when it is created.
class CKelvoZentraPMSvcEvent {
 public:
  CKelvoZentraPMSvcEvent();
  virtual ~CKelvoZentraPMSvcEvent() = default;
  CKelvoZentraPMSvcEvent(const CKelvoZentraPMSvcEvent&) = delete;
  CKelvoZentraPMSvcEvent& operator=(const CKelvoZentraPMSvcEvent&) = delete;

  static CKelvoZentraPMSvcEvent& Instance();

  // Signalled (auto reset) when a value of the notification key changed.
  win::HANDLE changeEvent() const { return changeEvent_.Get(); }
  // The bits of "Type2" that changed since the watch was last armed; re-arms the watch with the
  // current values as the new baseline.
  ZentraPMFlags ReadChanges();

 private:
  void Arm();

  win::ScopedKey key_;
  win::ScopedHandle changeEvent_;
  win::DWORD notification_ = 0;
  win::DWORD type2_ = 0;
  win::DWORD baseNotification_ = 0;
  win::DWORD baseType2_ = 0;
};
