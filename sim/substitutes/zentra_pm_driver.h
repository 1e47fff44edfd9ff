// The maker's power-management driver, device "\\.\ZentraPmDrv": a substitute that answers each
// of its control codes with a word of the machine profile and keeps the words that requests
// change (the configured thermal modes, the C4 state, the Quivel switches).
//
// Control codes (buffered, any access; 4-byte input and 4-byte answer unless said otherwise):
//   0x2224A8  input 0 capability, 1 modeCount, 2 configuredModes, 4 extendedCapability
//   0x2224AC  input 0 thermalState; input 0x00..0xFF (a mode pair) the pair's probe answer
//   0x2224B0  input: new configuredModes, whose bit 16 becomes thermalState bit 25 (turbo
//             off) and bit 18 its bit 28; answer 0
//   0x222540  input 0: information
//   0x222544  input 8: the 32-byte bay record
//   0x222554  input 0: c4Capability        0x222558  input 0: c4State
//   0x22255C  input 4 or 3: sets c4State; answer 0
//   0x22259C  input 0: option              0x2225B4  input 0x10000: feature
//   0x222670  input 0: isct                0x222678  input 0: iffs
//   0x22269C  input 0: the Quivel word
//   0x22281C  input 0: smartCharge            0x222528  input 0: wakeOnGrab
//   0x2226A0  input 0x10000000 + bit 0 (enabled) + bit 7 (active): sets those two bits of the
//             Quivel word and answers the new word; answers bit 31 (with the word unchanged)
//             when the input has other bits or the word does not offer the control (bit 8 and
//             1 in bits 28-30).
// An unknown code fails with ERROR_INVALID_FUNCTION, an input the code does not take with
// ERROR_INVALID_PARAMETER, an answer that does not fit with ERROR_INSUFFICIENT_BUFFER.
// A request can be made to fail with the fault "DeviceIoControl", target "ZentraPmDrv",
// "ZentraPmDrv 0x2224AC" (one code) or "ZentraPmDrv 0x2224AC 0x00000011" (one code and input).
//
// machine.ini (no section: no driver; values decimal or 0x hexadecimal):
//   [zentrapm]
//   present = 1                  ; 0: the device does not exist (opening it fails)
//   capability = 0x00000003
//   modeCount = 0x00330000
//   configuredModes = 0x00001111
//   extendedCapability = 0x1
//   thermalState = 0x01000000
//   modeProbe.11 = 0x00000101    ; answer to the pair (first 1, second 1), input 0x11; a pair
//   modeProbe.01 = 0x00000100    ; without a line answers 0x0000FFFF (no such pair)
//   information = 0x00000100
//   bayRecord = 00 05            ; up to 32 bytes in hexadecimal, the rest 0
//   c4Capability = 0x1
//   c4State = 4
//   option = 0x1
//   feature = 0x0003001F
//   isct = 0x1
//   iffs = 0x00000010
//   quivel = 0x10000100
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

class Machine;
class Ini;

inline constexpr const char* kZentraPmDeviceName = "ZentraPmDrv";

namespace zentrapm {
inline constexpr win::DWORD kCapability = 0x2224A8;
inline constexpr win::DWORD kThermalState = 0x2224AC;
inline constexpr win::DWORD kSetConfiguredModes = 0x2224B0;
inline constexpr win::DWORD kInformation = 0x222540;
inline constexpr win::DWORD kBayRecord = 0x222544;
inline constexpr win::DWORD kC4Capability = 0x222554;
inline constexpr win::DWORD kC4State = 0x222558;
inline constexpr win::DWORD kSetC4State = 0x22255C;
inline constexpr win::DWORD kOption = 0x22259C;
inline constexpr win::DWORD kFeature = 0x2225B4;
inline constexpr win::DWORD kIsct = 0x222670;
inline constexpr win::DWORD kIffs = 0x222678;
inline constexpr win::DWORD kQuivelWord = 0x22269C;
inline constexpr win::DWORD kSetQuivelWord = 0x2226A0;
inline constexpr win::DWORD kSmartCharge = 0x22281C;
inline constexpr win::DWORD kWakeOnGrab = 0x222528;

inline constexpr win::DWORD kQuivelEnabled = 0x00000001;
inline constexpr win::DWORD kQuivelActive = 0x00000080;
inline constexpr win::DWORD kQuivelAvailable = 0x00000100;
inline constexpr win::DWORD kQuivelVersionMask = 0x70000000;
inline constexpr win::DWORD kQuivelVersion1 = 0x10000000;
inline constexpr win::DWORD kQuivelError = 0x80000000;
// Bits of the thermal state word: turbo available, turbo switched off, the mode bit that set
// requests carry.
inline constexpr win::DWORD kTurboAvailable = 0x01000000;
inline constexpr win::DWORD kTurboOff = 0x02000000;
inline constexpr win::DWORD kModeBit = 0x10000000;
// The answer to a mode pair that the driver does not have.
inline constexpr win::DWORD kNoModePair = 0x0000FFFF;
}  // namespace zentrapm

// The words the driver answers with.
struct ZentraPmWords {
  win::DWORD capability = 0;
  win::DWORD modeCount = 0;
  win::DWORD configuredModes = 0;
  win::DWORD extendedCapability = 0;
  win::DWORD thermalState = 0;
  std::map<win::BYTE, win::DWORD> modeProbes;  // by input byte (first | second << 4)
  win::DWORD information = 0;
  std::array<win::BYTE, 32> bayRecord{};
  win::DWORD c4Capability = 0;
  win::DWORD c4State = 0;
  win::DWORD option = 0;
  win::DWORD feature = 0;
  win::DWORD isct = 0;
  win::DWORD iffs = 0;
  win::DWORD quivel = 0;
  win::DWORD smartCharge = 0;  // negative (bit 31) when the machine cannot charge smartly
  win::DWORD wakeOnGrab = 0;   // bit 7: the machine wakes when it is picked up
  friend bool operator==(const ZentraPmWords&, const ZentraPmWords&) = default;
};

// One request that reached the driver.
struct ZentraPmRequest {
  win::DWORD code = 0;
  win::DWORD input = 0;     // the first input word (0 when shorter)
  win::DWORD answer = 0;    // the first answer word (0 when none)
  win::DWORD returned = 0;  // bytes answered
  win::DWORD error = 0;     // Win32 error, 0 on success
};

class ZentraPmDriver {
 public:
  // Installs the driver as the opener of "\\.\ZentraPmDrv" (absent until a profile or the
  // control side makes it present).
  explicit ZentraPmDriver(Machine& machine);
  ~ZentraPmDriver();
  ZentraPmDriver(const ZentraPmDriver&) = delete;
  ZentraPmDriver& operator=(const ZentraPmDriver&) = delete;

  // ---- Control side -------------------------------------------------------------------------
  // An absent driver cannot be opened (ERROR_FILE_NOT_FOUND); requests on a handle opened
  // before it went away fail with ERROR_DEVICE_NOT_CONNECTED.
  void SetPresent(bool present);
  bool Present() const;
  ZentraPmWords Words() const;
  void SetWords(const ZentraPmWords& words);
  win::DWORD QuivelWord() const;
  void SetQuivelWord(win::DWORD word);
  // Answers `code` with only `bytes` (less than the full answer) and success, as a faulty
  // driver might; nullopt restores the full answer.
  void SetReplyBytes(win::DWORD code, std::optional<win::DWORD> bytes);
  // Called after every change of the Quivel word by a request: the word before and after.
  void OnQuivelWordChanged(std::function<void(win::DWORD before, win::DWORD after)> listener);

  // Observation: opens of the device and the requests that reached it, in order (the most
  // recent ones: a long run keeps a bounded number). RequestsSince reads from sequence number
  // `cursor` on and moves it past what it read; RequestsEnd is the number the next one gets.
  int Opens() const;
  std::vector<ZentraPmRequest> Requests() const;
  std::vector<ZentraPmRequest> RequestsSince(std::uint64_t& cursor) const;
  std::uint64_t RequestsEnd() const;
  void ClearRequests();
  // "ZentraPmDrv present quivel=0x10000181 ..." for transcripts and the shell.
  std::string Dump() const;

  // Profile: the [zentrapm] section of machine.ini.
  bool LoadIni(const Ini& ini, std::string& error);
  void SaveIni(Ini& ini) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
