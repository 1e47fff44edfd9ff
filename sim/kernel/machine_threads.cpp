// Threads of the simulated machine: binding a host thread to a process, starting a thread of its
// own, ending and reaping threads, resuming a suspended one.
#include "sim/kernel/machine.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "sim/kernel/machine_impl.h"

namespace sim {

using kernel_internal::tlsThread;

// ---- Threads ----------------------------------------------------------------------------------

SimThread* Machine::BindHostThread(const std::shared_ptr<Process>& process, bool foreground) {
  auto t = std::make_unique<SimThread>();
  SimThread* raw = t.get();
  auto lock = Lock();
  raw->id = nextId_ += 4;
  raw->process = process;
  raw->foreground = foreground;
  raw->object = std::make_shared<ThreadObject>();
  raw->object->id = raw->id;
  raw->object->thread = raw;
  raw->saved = tlsThread;
  process->threads.push_back(raw);
  ++runnable_;
  threads_.emplace(raw, std::move(t));
  tlsThread = raw;
  return raw;
}

void Machine::UnbindHostThread(SimThread* thread) {
  std::unique_ptr<SimThread> gone;
  auto lock = Lock();
  ThreadEndedLocked(thread, 0);
  tlsThread = thread->saved;
  if (auto it = threads_.find(thread); it != threads_.end()) {
    gone = std::move(it->second);
    threads_.erase(it);
  }
}

void Machine::ThreadEndedLocked(SimThread* thread, DWORD exitCode) {
  if (thread->object->ended) return;
  auto hooks = std::move(thread->exitHooks);
  thread->exitHooks.clear();
  for (auto& hook : thread->blockHooks) hooks.push_back(std::move(hook));
  thread->blockHooks.clear();
  for (auto& hook : hooks) hook();
  for (auto& weak : thread->owned) {
    if (auto m = weak.lock(); m && m->owner == thread) {
      m->owner = nullptr;
      m->recursion = 0;
      m->abandoned = true;
      SignalLocked(*m);
    }
  }
  thread->owned.clear();
  thread->object->ended = true;
  thread->object->exitCode = exitCode;
  thread->object->thread = nullptr;
  SignalLocked(*thread->object);
  auto& ts = thread->process->threads;
  ts.erase(std::remove(ts.begin(), ts.end(), thread), ts.end());
  if (!thread->blocked) --runnable_;
  thread->blocked = false;
  RunnableDroppedLocked();
  cv_.notify_all();  // EndProcess waits for its victims to end
}

void Machine::ReapFinishedThreads() {
  std::vector<std::unique_ptr<SimThread>> done;
  {
    auto lock = Lock();
    for (SimThread* t : finished_) {
      auto it = threads_.find(t);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) {
    if (t->host.joinable()) t->host.join();
  }
}

std::shared_ptr<ThreadObject> Machine::StartThread(const std::shared_ptr<Process>& process,
                                                   std::function<DWORD()> body, bool suspended) {
  ReapFinishedThreads();
  auto t = std::make_unique<SimThread>();
  SimThread* raw = t.get();
  auto lock = Lock();
  raw->id = nextId_ += 4;
  raw->process = process;
  raw->object = std::make_shared<ThreadObject>();
  raw->object->id = raw->id;
  raw->object->thread = raw;
  raw->suspended = suspended;
  raw->blocked = suspended;
  // A thread made by a process that is ending ends at its first wait, like the others.
  raw->terminating = process->ending || process->exited;
  if (!suspended) ++runnable_;
  process->threads.push_back(raw);
  threads_.emplace(raw, std::move(t));
  auto object = raw->object;
  raw->host = std::thread([this, raw, body = std::move(body)]() mutable {
    tlsThread = raw;
    DWORD code = 0;
    bool run = true;
    {
      auto l = Lock();
      raw->wake.wait(l, [&] { return !raw->suspended || raw->terminating; });
      run = !raw->terminating;
    }
    if (run) {
      try {
        code = body();
      } catch (const ThreadTerminated&) {
        code = 1;
      }
    }
    // What the body holds goes now, while the thread is still the process's: joining a
    // finished thread then runs no code of the program.
    body = nullptr;
    auto l = Lock();
    if (raw->suspended) {  // ended before it ever ran
      raw->suspended = false;
    }
    ThreadEndedLocked(raw, code);
    tlsThread = nullptr;
    finished_.push_back(raw);
  });
  return object;
}

void Machine::ResumeThreadLocked(ThreadObject& thread) {
  SimThread* t = thread.thread;
  if (t == nullptr || !t->suspended) return;
  t->suspended = false;
  t->blocked = false;
  ++runnable_;
  t->wake.notify_one();
}

}  // namespace sim
