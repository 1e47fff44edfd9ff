// quivel-bench: measures the simulated laptop at scale, one measurement per run so that the
// peak resident size belongs to it alone. scripts/bench runs it and prints the table.
//   quivel-bench lid-cycles N [--sleep]   N lid cycles after "QuivelSrv /inst"; with --sleep
//                                         each cycle lasts until the machine sleeps
//   quivel-bench idle-day                 24 virtual hours with the lid open
//   quivel-bench closed-day               24 virtual hours with the lid closed, kept awake
//   quivel-bench registry-load            registry.reg with 40,000 values in one key, and with
//                                         512 nested keys
// Each prints one line of "key=value" figures.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include "sim/power/power.h"
#include "sim/registry/registry.h"
#include "tools/simulator.h"

namespace {

// Discards the transcript (counting its lines, so that it is still produced in full).
class CountingBuf : public std::streambuf {
 public:
  long long lines = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n') ++lines;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    lines += std::count(s, s + n, '\n');
    return n;
  }
};

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Run(tools::Simulator& sim, const std::string& line) {
  if (sim.RunLine(line)) return true;
  std::fprintf(stderr, "quivel-bench: '%s' failed\n", line.c_str());
  return false;
}

// The service's own process: the one the service manager started.
std::uint64_t ServiceWakeUps(sim::Machine& machine) {
  std::uint64_t total = 0;
  const auto processes = machine.Processes();
  auto lock = machine.Lock();
  for (const auto& p : processes) {
    if (p->startInfo.startedByServiceManager) total += p->wakeUps;
  }
  return total;
}

bool Install(tools::Simulator& sim) {
  return Run(sim, "profile default") && Run(sim, "run QuivelSrv /inst");
}

int LidCycles(long cycles, bool untilSleep) {
  CountingBuf buf;
  std::ostream out(&buf);
  tools::Simulator sim(out);
  if (!Install(sim)) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cycles; ++i) {
    bool ok = Run(sim, "lid close") && Run(sim, untilSleep ? "advance 61m" : "advance 5m") &&
              Run(sim, "lid open") && Run(sim, "advance 1m");
    if (!ok) return 1;
  }
  const double seconds = Seconds(start);
  std::printf(
      "cycles=%ld seconds=%.3f us_per_cycle=%.1f peak_rss_kb=%ld launches=%llu lines=%lld\n",
      cycles, seconds, seconds * 1e6 / static_cast<double>(cycles), PeakRssKb(),
      static_cast<unsigned long long>(sim.machine().LaunchCount()), buf.lines);
  return 0;
}

int Day(bool lidClosed) {
  CountingBuf buf;
  std::ostream out(&buf);
  tools::Simulator sim(out);
  if (!Install(sim)) return 1;
  // Kept awake: the low-power timer lies beyond the day.
  if (lidClosed &&
      !(Run(sim, "reg set HKLM\\SOFTWARE\\Varnel\\Quivel\\Settings LowPowerTimer dword 1500") &&
        Run(sim, "lid close"))) {
    return 1;
  }
  sim.machine().Settle();
  const std::uint64_t before = ServiceWakeUps(sim.machine());
  const auto start = std::chrono::steady_clock::now();
  if (!Run(sim, "advance 24h")) return 1;
  const double seconds = Seconds(start);
  const std::uint64_t wakeUps = ServiceWakeUps(sim.machine()) - before;
  std::printf("wake_ups=%llu seconds=%.6f us_per_wake_up=%.1f suspended=%d\n",
              static_cast<unsigned long long>(wakeUps), seconds,
              wakeUps == 0 ? 0.0 : seconds * 1e6 / static_cast<double>(wakeUps),
              sim.machine().power().Suspended() ? 1 : 0);
  return 0;
}

// Loads one registry.reg into a fresh machine; seconds, or a negative number on a refusal.
double LoadSeconds(const std::string& file) {
  sim::Machine machine;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  if (!machine.registry().LoadRegFile(file, error)) {
    std::fprintf(stderr, "quivel-bench: %s\n", error.c_str());
    return -1;
  }
  return Seconds(start);
}

int RegistryLoad() {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::string values = header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\r\n";
  for (int i = 0; i < 40000; ++i) {
    values += "\"Value" + std::to_string(i) + "\"=dword:0000000" + std::to_string(i % 10) + "\r\n";
  }
  std::string nested = header;
  std::string path = "HKEY_LOCAL_MACHINE\\SOFTWARE";
  for (int level = 2; level <= static_cast<int>(sim::kMaxKeyDepth); ++level) {
    path += "\\Level" + std::to_string(level);
    nested += "[" + path + "]\r\n\"Depth\"=dword:00000001\r\n\r\n";
  }
  const double valuesSeconds = LoadSeconds(values);
  const double nestedSeconds = LoadSeconds(nested);
  std::printf("values_40000_seconds=%.3f nested_512_seconds=%.3f peak_rss_kb=%ld\n", valuesSeconds,
              nestedSeconds, PeakRssKb());
  return valuesSeconds < 0 || nestedSeconds < 0 ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quivel-bench lid-cycles N [--sleep] | idle-day | closed-day | "
               "registry-load\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  if (what == "lid-cycles" && (argc == 3 || argc == 4)) {
    char* end = nullptr;
    const long cycles = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || cycles <= 0) return Usage();
    const bool untilSleep = argc == 4 && std::string(argv[3]) == "--sleep";
    if (argc == 4 && !untilSleep) return Usage();
    return LidCycles(cycles, untilSleep);
  }
  if (what == "idle-day" && argc == 2) return Day(false);
  if (what == "closed-day" && argc == 2) return Day(true);
  if (what == "registry-load" && argc == 2) return RegistryLoad();
  return Usage();
}
