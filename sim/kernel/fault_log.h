// Which win/ functions a run asks about faults: the list of layer functions a fault sweep can
// make fail. Recording is process-wide and off until started.
#pragma once

#include <string>
#include <vector>

namespace sim {

void StartFaultLog();
void StopFaultLog();
// Every function asked about since the log started, once each, in the order first asked.
std::vector<std::string> FaultLogFunctions();
// The targets `function` was asked about with (not empty), once each, in the order first asked.
std::vector<std::string> FaultLogTargets(const std::string& function);

}  // namespace sim
