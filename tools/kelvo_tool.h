// KelvoTool: the simulator's caller of the product's power-policy interface and brightness
// back ends (kelvo_tool.cpp).
#pragma once

#include "win/types.h"

namespace tools {

win::DWORD KelvoToolMain();

}  // namespace tools
