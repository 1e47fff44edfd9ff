// Brisken, the product's older fast-resume feature: the machine facts it depends on, the rule
// that switches it off on an unprotected spinning disk, the lid-close actions it carries in its
// own values, its debug console, and its action object with the dummy desktop.
#pragma once

#include <string>
#include <vector>

#include "win/powrprof.h"
#include "win/sync.h"
#include "win/types.h"
#include "win/ui_extra.h"

inline constexpr const char* kBriskenKey = "SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken";
inline constexpr const char* kBriskenDebugKey = "SOFTWARE\\Varnel\\KELVOV\\Data\\Brisken\\Debug";
inline constexpr const char* kLinkhavenInstallKey = "Software\\Varnel\\Linkhaven\\Install";
inline constexpr const char* kZentraPmDevice = "\\\\.\\ZentraPmDrv";
inline constexpr const char* kDummyDesktopName = "DummyDesktopForInstantResume";
// The lid-close action value that stands for Intel Fast Flash Standby.
inline constexpr win::DWORD kLidActionIffs = 0x10000000;

// Network profile names Brisken would act on; this system keeps the list empty.
class CBriskenNetProfileManager {
 public:
  CBriskenNetProfileManager() = default;
  virtual ~CBriskenNetProfileManager() = default;
  std::vector<std::string> profiles;
};

class CBriskenConfig {
 public:
  CBriskenConfig() = default;
  virtual ~CBriskenConfig() = default;

  // Fills the five flags below.
  void Collect();
  // The effective "EnableBrisken"; writes it 0 when Brisken must be off (a spinning first drive
  // without enabled shock protection, unless "DisabledShocksafe" allows it).
  win::DWORD IsBriskenEnabled();
  // Carries the lid-close actions of the global power policy (AC and battery) into Brisken's
  // values when Brisken is on: a "do nothing" action, and with Intel Fast Flash Standby
  // enabled the iFFS action, which the Brisken scheme gets as "do nothing" while Brisken
  // carries its entry.
  void ApplyGlobalPolicy(const win::GLOBAL_POWER_POLICY& policy);

  win::DWORD connectionManagerInstalled = 0;
  win::DWORD shockProtectionInstalled = 0;
  win::DWORD driverPresent = 0;
  win::DWORD zentraPmBriskenCapable = 0;
  win::DWORD firstDriveIsSsd = 0;
  CBriskenNetProfileManager netProfiles;

 private:
  void ReadSsd();
};

// "ChangedPowerScheme": the GUID text of the scheme Brisken works on; empty when unset.
std::string ReadChangedPowerScheme();
// Write the carried lid-close action ("PostCarryactionAC" / "PostCarryActionDC") and
// "IsOrigLidCloseDoNothing" (1 when both carried actions are 0).
void WritePostCarryActionAC(win::DWORD index);
void WritePostCarryActionDC(win::DWORD index);

// The debug console: lines go to a console of the process when "Debug" is 1.
class CBriskenLogger {
 public:
  CBriskenLogger();
  virtual ~CBriskenLogger() = default;
  CBriskenLogger(const CBriskenLogger&) = delete;
  CBriskenLogger& operator=(const CBriskenLogger&) = delete;

  static CBriskenLogger& Instance();

  void Write(const char* message, win::DWORD value, bool toConsole);

 private:
  win::DWORD debug_ = 0;
  bool consoleOpened_ = false;
  win::HANDLE output_ = nullptr;
};

// A desktop of the service's window station that instant resume switches to.
class CDummyDesktop {
 public:
  CDummyDesktop();
  virtual ~CDummyDesktop();
  CDummyDesktop(const CDummyDesktop&) = delete;
  CDummyDesktop& operator=(const CDummyDesktop&) = delete;

  win::HDESK desktop() const { return desktop_; }
  // The desktop of the creating thread when this one was made.
  const std::string& previousDesktopName() const { return previousName_; }

 private:
  win::HDESK desktop_ = nullptr;
  std::string previousName_;
};

class CBriskenAction {
 public:
  CBriskenAction();
  virtual ~CBriskenAction();
  CBriskenAction(const CBriskenAction&) = delete;
  CBriskenAction& operator=(const CBriskenAction&) = delete;

  CBriskenConfig& config() { return config_; }
  CDummyDesktop& dummyDesktop() { return desktop_; }
  win::HANDLE stopEvent() const { return stopEvent_.Get(); }
  // Set when the lid-close action of the Brisken scheme was written.
  win::DWORD lidActionChanged = 0;

 private:
  CBriskenConfig config_;
  win::ScopedHandle stopEvent_;
  win::ScopedHandle wakeEvent_;
  win::ScopedHandle terminateEvent_;
  win::ScopedHandle configChangeEvent_;
  win::ScopedHandle disabledEvent_;
  win::ScopedHandle acProfileChangeEvent_;
  CDummyDesktop desktop_;
  win::ScopedHandle timer_;
};

// The process's Brisken action, made at first use.
CBriskenAction& GetBriskenAction();
