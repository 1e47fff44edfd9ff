// The raw SMBIOS walk of SetupAide: any bytes, in a buffer exactly as long as the input (so that
// a read past the end is caught), give a brand number of 0 to 2047 and nothing else happens.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "setupaide/smbios.h"

using quivel_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<win::BYTE[]>(size == 0 ? 1 : size);
  for (std::size_t i = 0; i < size; ++i) copy[i] = data[i];
  const win::DWORD brand = setupaide::BrandFromRawSmbios(size == 0 ? nullptr : copy.get(), size);
  Check(brand <= 2047, "a brand number above 2047");
  return 0;
}
