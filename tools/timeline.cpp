/*
 * Records how named states change over virtual time and draws them as an SVG chart with one row
 * per entry in `lanes_`. Set and Mark append to one list of changes shared by all lanes, and
 * `current_` remembers the latest value of a lane so that Set can drop repeats. ValueAt and Svg
 * only read that list and take its order as the order of time, so the changes of a lane have to be
 * recorded from earlier to later.
 */
#include "tools/timeline.h"

#include <algorithm>
#include <cstdio>

namespace tools {

namespace {

constexpr int kLabelWidth = 300;
constexpr int kPlotWidth = 1000;
constexpr int kLaneHeight = 26;
constexpr int kTop = 40;

// Works byte by byte. The unsigned comparison lets the bytes of UTF-8 characters through, which as
// signed values would fall below 0x20. A line feed is dropped, so text of several lines runs
// together.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters have no place in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string Seconds(sim::Ticks t) {
  char buf[32];
  // The integer division cuts to whole milliseconds before the conversion, so 1500 ms and a
  // fraction give "1.500".
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t / sim::kTicksPerMs) / 1000.0);
  return buf;
}

// A tick's label: seconds without needless decimals.
std::string Tick(sim::Ticks t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(t / sim::kTicksPerMs) / 1000.0);
  return buf;
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A steady colour per value, so that the same state looks the same on every lane.
std::string ColourOf(const std::string& value) {
  static const std::map<std::string, std::string> fixed = {
      {"open", "#cfe8cf"},        {"closed", "#f2c9a0"},  {"mains", "#cfe8cf"},
      {"battery", "#f2e3a0"},     {"running", "#cfe8cf"}, {"stopped", "#dddddd"},
      {"paused", "#f2e3a0"},      {"active", "#f2a0a0"},  {"inactive", "#dddddd"},
      {"muted", "#f2a0a0"},       {"unmuted", "#cfe8cf"}, {"held", "#f2a0a0"},
      {"none", "#dddddd"},        {"set", "#f2a0a0"},     {"reset", "#dddddd"},
      {"suspended", "#a0b8f2"},   {"awake", "#cfe8cf"},   {"start-pending", "#f2e3a0"},
      {"stop-pending", "#f2e3a0"}};
  auto it = fixed.find(value);
  if (it != fixed.end()) return it->second;
  // An FNV-1a hash, which depends on the bytes alone and so gives the same colour in every run.
  // Each channel takes six bits on top of 0xb0, from 176 to 239, pale enough for black text.
  unsigned hash = 2166136261u;
  for (char c : value) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", 0xb0 + (hash & 0x3f), 0xb0 + ((hash >> 8) & 0x3f),
                0xb0 + ((hash >> 16) & 0x3f));
  return buf;
}

}  // namespace

void Timeline::Set(const std::string& lane, sim::Ticks time, const std::string& value) {
  auto it = current_.find(lane);
  // A repeated value adds nothing: open at 0 s, open at 5 s and closed at 9 s leave two changes,
  // and the first span runs from 0 to 9 s.
  if (it != current_.end() && it->second == value) return;
  if (it == current_.end()) lanes_.push_back(lane);
  current_[lane] = value;
  changes_.push_back(Change{lane, time, value, false});
}

// Marks are moments, not states: they leave `current_` alone, and two with the same text are both
// kept.
void Timeline::Mark(const std::string& lane, sim::Ticks time, const std::string& text) {
  if (std::find(lanes_.begin(), lanes_.end(), lane) == lanes_.end()) lanes_.push_back(lane);
  changes_.push_back(Change{lane, time, text, true});
}

std::string Timeline::ValueAt(const std::string& lane, sim::Ticks time) const {
  std::string value;
  for (const auto& c : changes_) {
    // The last match wins, and a change counts from its own moment on. With open at 0 s and closed
    // at 9 s, 8 s gives open and 9 s gives closed; a time before the first change gives an empty
    // string.
    if (!c.mark && c.lane == lane && c.time <= time) value = c.value;
  }
  return value;
}

std::string Timeline::Svg(sim::Ticks end) const {
  sim::Ticks last = end;
  for (const auto& c : changes_) last = std::max(last, c.time);
  // A margin after the last change, so that the states the run ends in can be seen.
  last = std::max<sim::Ticks>(last + last / 20, sim::kTicksPerSecond);
  const double span = static_cast<double>(last);
  // Round ticks: 1, 2 or 5 times a power of ten seconds, at most ten of them.
  double step = 0.001;
  // The factors 2, 2.5 and 2 repeat, giving 0.001, 0.002, 0.005, 0.01 and so on. For 105 s the
  // step 10 is still too small, as 100 < 105, so it becomes 20 and the ticks stand at 0, 20, 40,
  // 60, 80 and 100 s.
  for (int k = 0; step * 10 < span / static_cast<double>(sim::kTicksPerSecond); ++k)
    step *= k % 3 == 1 ? 2.5 : 2.0;
  // Maps time 0 to x = 300 and the end of the span to x = 1300, leaving the left part for lane
  // names.
  auto x = [&](sim::Ticks t) { return kLabelWidth + static_cast<double>(t) / span * kPlotWidth; };
  const int height = kTop + static_cast<int>(lanes_.size()) * kLaneHeight + 30;
  const int width = kLabelWidth + kPlotWidth + 20;
  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Time axis.
  for (int i = 0; step * i * static_cast<double>(sim::kTicksPerSecond) <= span; ++i) {
    // Computed from the index rather than by adding up steps, so rounding errors do not build up
    // along the axis.
    const sim::Ticks t =
        static_cast<sim::Ticks>(step * i * static_cast<double>(sim::kTicksPerSecond));
    const std::string px = Number(x(t));
    svg += "<line x1=\"" + px + "\" y1=\"" + std::to_string(kTop - 8) + "\" x2=\"" + px +
           "\" y2=\"" + std::to_string(height - 30) + "\" stroke=\"#eeeeee\"/>\n";
    svg += "<text x=\"" + px + "\" y=\"" + std::to_string(kTop - 12) +
           "\" text-anchor=\"middle\" fill=\"#555555\">" + Tick(t) + "</text>\n";
  }
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const std::string& lane = lanes_[i];
    const int y = kTop + static_cast<int>(i) * kLaneHeight;
    svg += "<g data-lane=\"" + Escape(lane) + "\">\n";
    svg += "<text x=\"8\" y=\"" + std::to_string(y + 16) + "\">" + Escape(lane) + "</text>\n";
    // Spans: each value from its change to the next one (or the end).
    std::vector<const Change*> spans;
    for (const auto& c : changes_) {
      if (c.lane == lane && !c.mark) spans.push_back(&c);
    }
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const sim::Ticks from = spans[k]->time;
      const sim::Ticks to = k + 1 < spans.size() ? spans[k + 1]->time : last;
      // A state that lasts no time still gets one pixel, so it remains visible.
      const double x0 = x(from), w = std::max(1.0, x(to) - x0);
      const std::string& value = spans[k]->value;
      svg += "<rect class=\"span\" data-value=\"" + Escape(value) + "\" data-from=\"" +
             Seconds(from) + "\" x=\"" + Number(x0) + "\" y=\"" + std::to_string(y + 3) +
             "\" width=\"" + Number(w) + "\" height=\"" + std::to_string(kLaneHeight - 6) +
             "\" fill=\"" + ColourOf(value) + "\" stroke=\"#888888\" stroke-width=\"0.5\"><title>" +
             Escape(lane + ": " + value + " from " + Seconds(from) + " s") + "</title></rect>\n";
      // Allows about six pixels per byte: "open" needs a span wider than 30 pixels. A narrower one
      // shows its value only in the title.
      if (w > 6.0 * static_cast<double>(value.size()) + 6) {
        svg += "<text x=\"" + Number(x0 + 3) + "\" y=\"" + std::to_string(y + 17) + "\">" +
               Escape(value) + "</text>\n";
      }
    }
    // Marks: a tick with its text as a title.
    for (const auto& c : changes_) {
      if (c.lane != lane || !c.mark) continue;
      const std::string px = Number(x(c.time));
      svg += "<line class=\"mark\" data-value=\"" + Escape(c.value) + "\" data-from=\"" +
             Seconds(c.time) + "\" x1=\"" + px + "\" y1=\"" + std::to_string(y + 3) + "\" x2=\"" +
             px + "\" y2=\"" + std::to_string(y + kLaneHeight - 3) +
             "\" stroke=\"#c03030\" stroke-width=\"2\"><title>" +
             Escape(Seconds(c.time) + " s: " + c.value) + "</title></line>\n";
    }
    svg += "</g>\n";
  }
  svg += "<text x=\"8\" y=\"" + std::to_string(height - 10) +
         "\" fill=\"#555555\">virtual time in seconds; marks: pulses, launches, log lines (their "
         "text is the mark's title)</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace tools
