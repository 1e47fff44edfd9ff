// win/device_io.h on the simulated machine, and the chain of device openers.
#include <cstring>
#include <vector>

#include "base/format.h"
#include "sim/devices/device_io.h"
#include "sim/files/filesystem.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/machine.h"
#include "win/device_io.h"

namespace sim {

void AddDevice(FileSystem& files, const std::string& deviceName, DeviceOpen open) {
  FileSystem::DeviceOpener previous = files.deviceOpener();
  files.SetDeviceOpener([deviceName, open = std::move(open), previous = std::move(previous)](
                            const std::string& name, win::DWORD desiredAccess,
                            win::DWORD& error) -> std::shared_ptr<KObject> {
    if (IEquals(name, deviceName)) return open(desiredAccess, error);
    if (previous) return previous(name, desiredAccess, error);
    error = win::ERROR_FILE_NOT_FOUND;
    return nullptr;
  });
}

}  // namespace sim

namespace win {

namespace {

BOOL Fail(DWORD* bytesReturned, DWORD error) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  SetLastError(error);
  return FALSE;
}

// "ZentraPmDrv 0x2224AC 0x00000011": the device, the code and the first input word, so that a
// fault can name a device, one of its codes, or one code with one input.
std::string FaultTarget(const std::string& device, DWORD code, const void* in, DWORD inSize) {
  std::string target = device;
  target.append(" ").append(base::Hex(code));
  if (in != nullptr && inSize >= 4) {
    DWORD first = 0;
    std::memcpy(&first, in, 4);
    target.append(" ").append(base::Hex(first, 8));
  }
  return target;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  std::shared_ptr<sim::KObject> object;
  DWORD granted = 0;
  {
    auto lock = machine.Lock();
    object = machine.LookupLocked(process, device, granted);
  }
  if (!object) return Fail(bytesReturned, ERROR_INVALID_HANDLE);
  auto dev = std::dynamic_pointer_cast<sim::DeviceObject>(object);
  if (!dev) return Fail(bytesReturned, ERROR_INVALID_FUNCTION);
  if (bytesReturned == nullptr && overlapped == nullptr) {
    return Fail(bytesReturned, ERROR_INVALID_PARAMETER);
  }
  if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
    return Fail(bytesReturned, ERROR_NOACCESS);
  }
  const DWORD access = ACCESS_FROM_CTL_CODE(ioControlCode);
  if (((access & FILE_READ_ACCESS) != 0 && (granted & 0x0001) == 0) ||
      ((access & FILE_WRITE_ACCESS) != 0 && (granted & 0x0002) == 0)) {
    return Fail(bytesReturned, ERROR_ACCESS_DENIED);
  }
  if (auto fault = sim::Fault("DeviceIoControl", [&] {
        return FaultTarget(dev->deviceName, ioControlCode, inBuffer, inBufferSize);
      })) {
    return Fail(bytesReturned, *fault);
  }
  // Buffered transfer: the device works on a system copy of the input and fills a system
  // buffer; only the bytes it reports are copied back to the caller.
  std::vector<BYTE> in(static_cast<const BYTE*>(inBuffer),
                       static_cast<const BYTE*>(inBuffer) + (inBuffer ? inBufferSize : 0));
  std::vector<BYTE> out(outBufferSize);
  DWORD returned = 0;
  const DWORD error = dev->Control(ioControlCode, in.empty() ? nullptr : in.data(), inBufferSize,
                                   out.empty() ? nullptr : out.data(), outBufferSize, returned);
  if (returned > outBufferSize) returned = outBufferSize;
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return Fail(bytesReturned, error);
  if (returned > 0) std::memcpy(outBuffer, out.data(), returned);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  if (error == ERROR_MORE_DATA) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return TRUE;  // the last error is left as it was, as on Windows
}

}  // namespace win
