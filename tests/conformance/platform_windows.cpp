// The Windows side of the conformance suite: nothing to set up. The test program is also the
// service program of the service cases (started by the service manager with "--service").
#include <gtest/gtest.h>

#include <cstring>

#include "tests/conformance/platform.h"
#include "win/modules.h"
#include "win/process.h"

namespace conformance {

struct Platform::State {};

Platform::Platform() = default;
Platform::~Platform() = default;

std::string Platform::ServiceBinaryPath() const {
  char image[1024] = {};
  const win::DWORD length = win::GetModuleFileName(nullptr, image, sizeof image);
  std::string path("\"");
  path.append(image, length).append("\" --service");
  return path;
}

bool UnderWine() {
  const win::HMODULE ntdll = win::GetModuleHandle("ntdll.dll");
  return ntdll != nullptr && win::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool UnderWineWow64() {
  // tests/wine/run-wine names the way it runs a 32-bit program; Wine passes its environment on.
  char mode[16] = {};
  const win::DWORD length = win::GetEnvironmentVariable("QUIVEL_WINE32_MODE", mode, sizeof mode);
  return UnderWine() && length > 0 && length < sizeof mode && std::strcmp(mode, "wow64") == 0;
}

}  // namespace conformance

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--service") == 0) {
    return static_cast<int>(conformance::ServiceProgramMain());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
