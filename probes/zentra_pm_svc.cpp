/*
 * Decodes the service's "Type2" registry word into flags, either as it stands for a single read or
 * as the difference from a stored baseline for the change watch. Arm opens the notification key,
 * records the baseline and requests one notification; ReadChanges compares fresh values with that
 * baseline and arms again. The re-arming matters because a registry notification fires once per
 * request.
 */
#include "probes/zentra_pm_svc.h"

#include "win/process.h"

namespace {

constexpr win::LSTATUS kOk = static_cast<win::LSTATUS>(win::ERROR_SUCCESS);

// A REG_DWORD value; `out` is changed only when the read succeeds with that type.
bool ReadDwordValue(win::HKEY key, const char* valueName, win::DWORD& out) {
  win::DWORD value = 0;
  win::DWORD type = 0;
  win::DWORD size = sizeof(value);
  if (win::RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<win::BYTE*>(&value),
                           &size) != kOk ||
      type != win::REG_DWORD) {
    return false;
  }
  out = value;
  return true;
}

constexpr win::DWORD Bit(win::DWORD word, int bit) {
  return (word >> bit) & 1u;
}

}  // namespace

ZentraPMFlags ZentraPMFlags::FromType2(win::DWORD type2) {
  ZentraPMFlags flags;
  flags.bit4 = Bit(type2, 4);
  flags.bit5 = Bit(type2, 5);
  flags.bit6 = Bit(type2, 6);
  flags.bit7 = Bit(type2, 7);
  flags.bit10 = Bit(type2, 10);
  flags.bit11 = Bit(type2, 11);
  flags.bit10or11 = flags.bit10 | flags.bit11;
  flags.bit15 = Bit(type2, 15);
  flags.bit18 = Bit(type2, 18);
  flags.bit19 = Bit(type2, 19);
  flags.bit23 = Bit(type2, 23);
  return flags;
}

ZentraPMFlags CKelvoZentraPMSvc::Read(const char* keyPath) {
  win::ScopedKey key;
  if (key.Open(win::HKEY_LOCAL_MACHINE, keyPath, win::KEY_READ) != kOk) return {};
  // `type2_` keeps the last good word when this fails, while the all-zero flags returned look the
  // same as a "Type2" of 0.
  if (!ReadDwordValue(key.Get(), "Type2", type2_)) return {};
  return ZentraPMFlags::FromType2(type2_);
}

CKelvoZentraPMSvcEvent::CKelvoZentraPMSvcEvent()
    : changeEvent_(win::CreateEvent(nullptr, win::FALSE, win::FALSE, nullptr)) {
  Arm();
}

CKelvoZentraPMSvcEvent& CKelvoZentraPMSvcEvent::Instance() {
  return win::ProcessSingleton<CKelvoZentraPMSvcEvent>();
}

void CKelvoZentraPMSvcEvent::Arm() {
  key_.Reset();
  if (key_.Open(win::HKEY_LOCAL_MACHINE, kZentraPMNotificationKey, win::KEY_READ) != kOk) return;
  // A null name reads the key's default value.
  if (!ReadDwordValue(key_.Get(), nullptr, baseNotification_)) return;
  if (!ReadDwordValue(key_.Get(), "Type2", baseType2_)) return;
  // Asynchronous, so the call returns at once and the event reports the change; subkeys are not
  // watched.
  win::RegNotifyChangeKeyValue(key_.Get(), win::FALSE, win::REG_NOTIFY_CHANGE_LAST_SET,
                               changeEvent_.Get(), win::TRUE);
}

ZentraPMFlags CKelvoZentraPMSvcEvent::ReadChanges() {
  ZentraPMFlags changes;
  if (key_.IsValid() && ReadDwordValue(key_.Get(), nullptr, notification_) &&
      ReadDwordValue(key_.Get(), "Type2", type2_)) {
    // XOR marks flipped bits, not their new state: 0x30 against 0x50 gives 0x60, so bit5 and bit6
    // are set.
    changes = ZentraPMFlags::FromType2(type2_ ^ baseType2_);
  }
  Arm();
  return changes;
}
