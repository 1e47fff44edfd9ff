// A picture of a run: one lane per thing over virtual time (lid, power, monitors, services, the
// Quivel state, audio endpoints, the power request, named events, suspension, launches), with
// point marks for pulses, launches and log lines. Drawn as SVG.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"

namespace tools {

class Timeline {
 public:
  // One change of a lane (a value from `time` on) or one mark (a point event).
  struct Change {
    std::string lane;
    sim::Ticks time = 0;
    std::string value;
    bool mark = false;
  };

  // The lane holds `value` from `time` on; nothing happens when it holds it already.
  void Set(const std::string& lane, sim::Ticks time, const std::string& value);
  // A point event on a lane.
  void Mark(const std::string& lane, sim::Ticks time, const std::string& text);

  // Every change and mark in the order they were recorded.
  const std::vector<Change>& Changes() const { return changes_; }
  // The lane's value at `time` (empty before its first change).
  std::string ValueAt(const std::string& lane, sim::Ticks time) const;

  // The picture up to `end` (at least a second wide). Each span and mark carries its lane, value
  // and time in data- attributes and a title, so that a reader (or a test) can check it.
  std::string Svg(sim::Ticks end) const;

 private:
  std::vector<std::string> lanes_;  // in order of first appearance
  std::map<std::string, std::string> current_;
  std::vector<Change> changes_;
};

}  // namespace tools
