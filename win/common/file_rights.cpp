// What the generic rights mean for a file (win/files.h), on both implementations.
#include "win/files.h"

namespace win {

GenericMapping FileGenericMapping() {
  return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}

}  // namespace win
