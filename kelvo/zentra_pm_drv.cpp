/*
 * Asks a driver one small question at a time and decides from the answers whether its thermal-mode
 * control is usable. Each query opens and closes the device itself, so no handle is shared between
 * calls. The constructor goes from the capability word to the mode counts, then to the real probes
 * of CountThermalModes, and reads the extended flag last; a failure before that last read leaves
 * the object's four values at 0.
 */
#include "kelvo/zentra_pm_drv.h"

#include "win/device_io.h"
#include "win/files.h"
#include "win/security.h"
#include "win/sync.h"

namespace {

constexpr const char* kZpmDevicePath = "\\\\.\\ZentraPmDrv";

// The device for one request; closed when the request is done.
win::HANDLE OpenDevice() {
  return win::CreateFile(kZpmDevicePath, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                         win::OPEN_EXISTING, 0, nullptr);
}

struct ModePair {
  win::DWORD first;
  win::DWORD second;
};
// Sent with first in the low four bits and second in the next four, so the pairs go out as 0x11,
// 0x00, 0x10 and 0x01.
constexpr ModePair kModePairs[] = {{1, 1}, {0, 0}, {0, 1}, {1, 0}};

win::DWORD Nibble(win::DWORD word, int shift) {
  return (word >> shift) & 0xF;
}

}  // namespace

win::BOOL DriverQuery(win::DWORD code, win::DWORD input, win::DWORD* output) {
  if (output == nullptr) return win::FALSE;
  win::HANDLE device = OpenDevice();
  if (device == win::INVALID_HANDLE_VALUE) return win::FALSE;
  win::DWORD answer = 0;
  win::DWORD returned = 0;
  const win::BOOL ok = win::DeviceIoControl(device, code, &input, sizeof input, &answer,
                                            sizeof answer, &returned, nullptr);
  if (ok && returned == sizeof answer) *output = answer;
  win::CloseHandle(device);
  return ok;
}

win::BOOL DriverQuery32(const void* input, void* output) {
  if (input == nullptr || output == nullptr) return win::FALSE;
  win::HANDLE device = OpenDevice();
  if (device == win::INVALID_HANDLE_VALUE) return win::FALSE;
  win::DWORD returned = 0;
  const win::BOOL ok = win::DeviceIoControl(device, kZpmQueryBayRecord, input, 4, output,
                                            kZpmBayRecordSize, &returned, nullptr);
  win::CloseHandle(device);
  return ok;
}

win::DWORD CountThermalModes() {
  // Kept across the pairs: a pair answered with fewer than 4 bytes is judged by the answer
  // before it; the first pair has none, which counts as missing.
  win::DWORD answer = 0xFFFFFFFFu;
  win::DWORD count = 0;
  for (const ModePair& pair : kModePairs) {
    if (!DriverQuery(kZpmQueryThermal, pair.first | pair.second << 4, &answer)) break;
    if ((answer & 0xFF) == 0xFF || ((answer >> 8) & 0xFF) == 0xFF) break;
    ++count;
  }
  return count;
}

CKelvoZentraPMDrv::CKelvoZentraPMDrv() {
  win::DWORD capability = 0;
  if (!DriverQuery(kZpmQueryCapability, kZpmCapabilityWord, &capability) ||
      (capability & 0x1) == 0) {
    return;
  }
  present_ = 1;
  bit1Flag_ = (capability & 0x2) != 0 ? 1 : 0;

  win::DWORD modeCount = 0;
  if (DriverQuery(kZpmQueryCapability, kZpmModeCountWord, &modeCount)) {
    win::DWORD first = Nibble(modeCount, 16);
    win::DWORD second = Nibble(modeCount, 20);
    // Zero is ruled out before the subtraction, which would otherwise wrap to a huge count and
    // pass the test for 2. With bit1Flag_ set, counts of 3 and 3 become 2 and 2 and pass, while 2
    // and 2 fail.
    if (first != 0 && second != 0) {
      if (bit1Flag_ == 1) {
        --first;
        --second;
      }
      if (first >= 2 && second >= 2) {
        thermalModeCount_ = CountThermalModes();
        if (thermalModeCount_ >= 2) {
          win::DWORD extended = 0;
          if (DriverQuery(kZpmQueryCapability, kZpmExtendedCapabilityWord, &extended) &&
              (extended & 0x1) != 0) {
            extendedFlag_ = 1;
          }
          return;
        }
        thermalModeCount_ = 0;
      }
    }
  }
  // Reached when a check after the capability word failed; present_ was set early and is taken
  // back.
  present_ = 0;
  bit1Flag_ = 0;
}

CKelvoZentraPMDrv::~CKelvoZentraPMDrv() = default;
