// Inside of the simulated machine's kernel, shared by the rooms that make up Machine:
//   machine.cpp            construction and the current machine, kernel objects' access
//                          mappings, tokens, a process's output, handles and object names, and
//                          the record of named events
//   machine_clock.cpp      the clock and the calendar, settling, advancing time and the real-time
//                          clock thread
//   machine_waits.cpp      waits: satisfying, completing and blocking, signalling, timers
//   machine_threads.cpp    threads: binding a host thread, starting, ending and reaping them
//   machine_processes.cpp  programs and processes: making, starting, running and ending them,
//                          the process list and launches, and ProcessScope
//   power_cut.cpp          power loss, shutdown and boot
//
// Locking: every piece of kernel state is guarded by Machine::mu_; a function whose name ends in
// "Locked" runs with it held.
#pragma once

namespace sim {

struct SimThread;

namespace kernel_internal {

// The simulated thread this host thread runs as; none outside a simulated process.
extern constinit thread_local SimThread* tlsThread;

// Ends the run with a message: the machine was used in a way it cannot go on from.
[[noreturn]] void Fatal(const char* what);

}  // namespace kernel_internal

}  // namespace sim
