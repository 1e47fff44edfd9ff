// The substitutes a new machine knows. Each outside library adds its registration here.
#include "sim/modules/modules.h"
#include "sim/substitutes/event_logger.h"
#include "sim/substitutes/firmware.h"
#include "sim/substitutes/sensor.h"
#include "sim/substitutes/vendor_libraries.h"

namespace sim {

void RegisterStandardSubstitutes(Modules& modules) {
  RegisterProductLibrarySubstitutes(modules);
  RegisterSensorSubstitutes(modules);
  RegisterPowrProfSubstitute(modules);
  RegisterEventLoggerSubstitute(modules);
  RegisterFirmwareSubstitutes(modules);
  RegisterVendorLibrarySubstitutes(modules);
}

}  // namespace sim
