// A resource table written as a resource script (.rc) for the Windows resource compiler, so
// that the Windows build of a resource library is made from the same catalogue.
#pragma once

#include <string>
#include <string_view>

#include "win/resource.h"

namespace kelvort {

// The script of every string, dialog, the version block and the manifest; the manifest's XML
// is not part of the script: it is read from `manifestFile` (write the table's manifest text
// there). Texts are written as UTF-16 escapes, so the script is plain ASCII.
std::string ResourceScript(const win::ResourceTable& table, std::string_view manifestFile);

}  // namespace kelvort
