// Case mapping of win/text.h over the simulator's case table.
#include <string>

#include "sim/kernel/case_fold.h"
#include "sim/kernel/faults.h"
#include "win/common/text_map.h"
#include "win/text.h"

namespace win {

namespace {

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

int LCMapStringEx(const char* localeName, DWORD mapFlags, const char* source, int sourceLength,
                  char* destination, int destinationSize, void* versionInformation, void* reserved,
                  std::intptr_t sortHandle) {
  if (auto fault = sim::Fault("LCMapStringEx")) return Fail(*fault);
  std::string_view text;
  if (const DWORD error = text_map::CheckArguments(localeName, mapFlags, source, sourceLength,
                                                   destination, destinationSize, versionInformation,
                                                   reserved, sortHandle, text)) {
    return Fail(error);
  }
  if (!sim::IsUtf8(text)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return text_map::CopyOut(mapFlags == LCMAP_LOWERCASE ? sim::LowerText(text) : sim::FoldName(text),
                           destination, destinationSize);
}

}  // namespace win
