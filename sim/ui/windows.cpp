// Windows and posted messages: the area and the win/ window functions.
#include "sim/ui/windows.h"

#include <algorithm>

#include "base/format.h"
#include "base/path_name.h"
#include "sim/kernel/faults.h"
#include "sim/ui/desktops.h"

namespace sim {

// Keeps the machine's window classes, windows and one message queue per thread, all guarded by the
// machine's kernel lock. A class registered by a process lets its threads create windows;
// PostMessage then logs a message and puts it on the queue of the thread that created the window.
// That thread takes it with PeekMessage or waits in GetMessage, and DispatchMessage passes it to
// the window's procedure. Procedures are called with the lock released, because they may call back
// into these functions. When a thread ends, an exit hook removes its windows and queue.
std::vector<WindowRecord> Windows::Current() const {
  auto lock = machine_.Lock();
  std::vector<WindowRecord> out;
  for (const auto& window : windows) out.push_back(window.record);
  return out;
}

std::vector<PostedMessageRecord> Windows::Posted() const {
  auto lock = machine_.Lock();
  return posted.All();
}

std::vector<PostedMessageRecord> Windows::PostedSince(std::uint64_t& cursor) const {
  auto lock = machine_.Lock();
  return posted.Since(cursor);
}

std::uint64_t Windows::PostedEnd() const {
  auto lock = machine_.Lock();
  return posted.End();
}

// The parameters are left out when both are zero, so wParam 1 and lParam 0 give " [1, 0]". The
// title is left out when it equals the class name, which would only say the same twice.
std::string Windows::Describe(const PostedMessageRecord& record) {
  std::string text =
      "message " + base::Hex(record.message, 4) + " (" + std::to_string(record.message) + ")";
  if (record.wParam != 0 || record.lParam != 0) {
    text.append(" [").append(std::to_string(record.wParam)).append(", ");
    text.append(std::to_string(record.lParam)).append("]");
  }
  text.append(" to ").append(record.window.className);
  if (record.window.title != record.window.className) {
    text.append(" \"").append(record.window.title).append("\"");
  }
  text.append(" of ").append(record.window.program).append(" from ").append(record.sender);
  return text;
}

// Call with the kernel lock held, and don't use the pointer after releasing it or after a window
// was added or removed. Null means that no such window exists.
Windows::Window* Windows::FindLocked(std::uintptr_t handle) {
  for (auto& window : windows) {
    if (window.record.handle == handle) return &window;
  }
  return nullptr;
}

// Needs the kernel lock. An unknown handle is ignored, so removing a window twice does no harm.
void Windows::RemoveLocked(std::uintptr_t handle) {
  Window* window = FindLocked(handle);
  if (window == nullptr) return;
  auto queue = queues.find(window->record.threadId);
  if (queue != queues.end()) {
    // Messages still waiting for the window go with it, so the thread never receives one for a
    // handle that no longer exists. Messages for its other windows and a pending quit request
    // stay. This comes before the erase below because the thread ID is read through a pointer into
    // windows.
    auto& messages = queue->second.messages;
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [&](const win::MSG& m) {
                                    return reinterpret_cast<std::uintptr_t>(m.hwnd) == handle;
                                  }),
                   messages.end());
  }
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [&](const Window& w) { return w.record.handle == handle; }),
                windows.end());
}

}  // namespace sim

namespace win {

namespace {

sim::Windows& Area() {
  return sim::Machine::Current().Area<sim::Windows>();
}

std::uintptr_t Value(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

// A null filter matches everything; an empty string is a real filter and doesn't.
bool Matches(const char* filter, const std::string& value) {
  return filter == nullptr || sim::IEquals(filter, value);
}

// Whether a message passes GetMessage/PeekMessage's window and range filters.
bool Passes(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
  if (window != nullptr && message.hwnd != window) return false;
  // Two zeros mean no range. Otherwise both ends count: 5 to 7 lets 5, 6 and 7 through, while 5 to
  // 0 lets nothing through.
  if (filterMin == 0 && filterMax == 0) return true;
  return message.message >= filterMin && message.message <= filterMax;
}

// Takes or copies the first waiting message that passes the filters; the quit request when
// nothing else waits. With the kernel lock held.
bool TakeLocked(sim::Windows::Queue& queue, MSG* message, HWND window, UINT filterMin,
                UINT filterMax, bool remove) {
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (!Passes(*it, window, filterMin, filterMax)) continue;
    *message = *it;
    // Messages that were skipped keep their place and order, so a later call with other filters
    // still finds them.
    if (remove) queue.messages.erase(it);
    return true;
  }
  // The quit request ignores both filters. It is also delivered while messages that failed them
  // are still waiting. Without remove it stays set and is seen again by the next call.
  if (queue.quit) {
    *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, 0};
    if (remove) queue.quit = false;
    return true;
  }
  return false;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* windowClass) {
  const std::string name = windowClass != nullptr && windowClass->lpszClassName != nullptr
                               ? windowClass->lpszClassName
                               : "";
  if (auto fault = sim::Fault("RegisterClass", name)) {
    SetLastError(*fault);
    return 0;
  }
  // A null windowClass gives an empty name, so the first test stops before the pointer is used.
  if (name.empty() || windowClass->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  sim::Machine& machine = sim::Machine::Current();
  const DWORD processId = sim::CurrentProcess().id;
  auto& area = Area();
  auto lock = machine.Lock();
  // Names are unique within a process only; two processes may each register the same one.
  for (const auto& entry : area.classes) {
    if (entry.processId == processId && sim::IEquals(entry.name, name)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  area.classes.push_back({processId, name, windowClass->lpfnWndProc});
  // The atom comes from the count after the insertion: the first class gets 0xC001. The remainder
  // keeps the result between 0xC000 and 0xFFFE.
  return static_cast<ATOM>(0xC000 + area.classes.size() % 0x3FFF);
}

BOOL UnregisterClass(const char* className, HINSTANCE) {
  const std::string name = className != nullptr ? className : "";
  sim::Machine& machine = sim::Machine::Current();
  const DWORD processId = sim::CurrentProcess().id;
  auto& area = Area();
  auto lock = machine.Lock();
  // A null className becomes an empty name, which RegisterClass doesn't store, so the search fails
  // with ERROR_CLASS_DOES_NOT_EXIST.
  auto it = std::find_if(area.classes.begin(), area.classes.end(), [&](const auto& entry) {
    return entry.processId == processId && sim::IEquals(entry.name, name);
  });
  if (it == area.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // A class stays registered as long as its process has a window of it.
  for (const auto& window : area.windows) {
    if (window.record.processId == processId && sim::IEquals(window.record.className, name)) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  area.classes.erase(it);
  return TRUE;
}

HWND CreateWindowEx(DWORD, const char* className, const char* windowName, DWORD, int, int, int, int,
                    HWND, void*, HINSTANCE, void*) {
  const std::string name = className != nullptr ? className : "";
  if (auto fault = sim::Fault("CreateWindowEx", name)) {
    SetLastError(*fault);
    return nullptr;
  }
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  sim::SimThread* thread = sim::Machine::CurrentThread();
  auto& area = Area();
  auto lock = machine.Lock();
  auto entry = std::find_if(area.classes.begin(), area.classes.end(), [&](const auto& c) {
    return c.processId == process.id && sim::IEquals(c.name, name);
  });
  // The class must have been registered by the calling process; another process's class of the
  // same name doesn't count. A caller without a simulated thread gets the same error, as there
  // would be no queue to own the window.
  if (entry == area.classes.end() || thread == nullptr) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  sim::Windows::Window window;
  window.record.handle = area.nextHandle;
  area.nextHandle += 2;
  window.record.className = entry->name;
  window.record.title = windowName != nullptr ? windowName : "";
  window.record.processId = process.id;
  window.record.threadId = thread->id;
  window.record.program = base::FileNameOf(process.startInfo.imagePath);
  window.record.windowStation = sim::Desktops::WindowStationOf(process);
  // The window keeps its own copy of the procedure, so delivering messages needs no class lookup.
  window.proc = entry->proc;
  // Tested before the new window is added, or it would never be true. One hook handles all the
  // windows the thread has when it ends.
  const bool firstOfThread = std::none_of(area.windows.begin(), area.windows.end(),
                                          [&](auto& w) { return w.record.threadId == thread->id; });
  if (firstOfThread) {
    // The thread's windows go with it.
    const DWORD threadId = thread->id;
    // The hook captures the ID by value and takes no lock itself, so it must run with the kernel
    // lock held.
    thread->exitHooks.push_back([&area, threadId] {
      // The handles are collected first because RemoveLocked erases from the very list this loop
      // walks.
      std::vector<std::uintptr_t> owned;
      for (const auto& w : area.windows) {
        if (w.record.threadId == threadId) owned.push_back(w.record.handle);
      }
      for (auto handle : owned) area.RemoveLocked(handle);
      area.queues.erase(threadId);
    });
  }
  // Creates the thread's queue if it has none and leaves an existing one with its messages alone.
  // PeekMessage looks for the queue without creating it.
  area.queues[thread->id];
  area.windows.push_back(window);
  return reinterpret_cast<HWND>(window.record.handle);
}

BOOL DestroyWindow(HWND window) {
  sim::Machine& machine = sim::Machine::Current();
  sim::SimThread* thread = sim::Machine::CurrentThread();
  auto& area = Area();
  WNDPROC proc = nullptr;
  {
    auto lock = machine.Lock();
    sim::Windows::Window* found = area.FindLocked(Value(window));
    if (found == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // A window can be destroyed only by the thread that created it.
    if (thread == nullptr || found->record.threadId != thread->id) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    proc = found->proc;
  }
  // The window is still listed while its procedure handles WM_DESTROY, so calls using the handle
  // work there. The pointer found above may be stale by now, which is why the removal below starts
  // again from the handle.
  proc(window, WM_DESTROY, 0, 0);
  auto lock = machine.Lock();
  area.RemoveLocked(Value(window));
  return TRUE;
}

HWND FindWindow(const char* className, const char* windowName) {
  if (auto fault = sim::Fault("FindWindow", className != nullptr ? className : "")) {
    SetLastError(*fault);
    return nullptr;
  }
  sim::Machine& machine = sim::Machine::Current();
  // Only windows in the caller's own window station are seen: a service's program doesn't find a
  // window of a user's session. Among several matches the one created first wins.
  const std::string station = sim::Desktops::WindowStationOf(sim::CurrentProcess());
  auto& area = Area();
  auto lock = machine.Lock();
  for (const auto& window : area.windows) {
    if (sim::IEquals(window.record.windowStation, station) &&
        Matches(className, window.record.className) && Matches(windowName, window.record.title)) {
      return reinterpret_cast<HWND>(window.record.handle);
    }
  }
  // Clears the last error, so a caller can tell "no such window" from a failed call, since both
  // return null.
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (auto fault = sim::Fault("PostMessage")) {
    SetLastError(*fault);
    return FALSE;
  }
  sim::Machine& machine = sim::Machine::Current();
  sim::Process& process = sim::CurrentProcess();
  auto& area = Area();
  auto lock = machine.Lock();
  sim::Windows::Window* found = area.FindLocked(Value(window));
  if (found == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  sim::PostedMessageRecord record;
  record.time = machine.NowLocked();
  record.senderProcessId = process.id;
  record.sender = base::FileNameOf(process.startInfo.imagePath);
  // A copy of the window's details, so the log can still describe the window once it is destroyed.
  record.window = found->record;
  record.message = message;
  record.wParam = wParam;
  record.lParam = lParam;
  area.posted.Push(record);
  // The queue belongs to the window's thread, not to the sender, who may be in another process.
  auto& queue = area.queues[found->record.threadId];
  queue.messages.push_back(MSG{window, message, wParam, lParam,
                               static_cast<DWORD>(machine.NowLocked() / sim::kTicksPerMs)});
  // The message is queued before the signal, so a thread woken from GetMessage finds it there.
  queue.ready->signaled = true;
  machine.SignalLocked(*queue.ready);
  machine.NotifyLocked();
  return TRUE;
}

BOOL PeekMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  sim::Machine& machine = sim::Machine::Current();
  sim::SimThread* thread = sim::Machine::CurrentThread();
  auto& area = Area();
  auto lock = machine.Lock();
  if (thread == nullptr || message == nullptr) return FALSE;
  auto queue = area.queues.find(thread->id);
  // A thread that has no queue yet simply has no messages; unlike GetMessage, this neither creates
  // one nor waits.
  if (queue == area.queues.end()) return FALSE;
  return TakeLocked(queue->second, message, window, filterMin, filterMax,
                    (removeMessage & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

BOOL GetMessage(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
  sim::Machine& machine = sim::Machine::Current();
  sim::SimThread* thread = sim::Machine::CurrentThread();
  auto& area = Area();
  auto lock = machine.Lock();
  if (thread == nullptr || message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Errors return -1, which is not FALSE: a loop that tests only for non-zero takes it for a
    // message.
    return -1;
  }
  if (window != nullptr) {
    sim::Windows::Window* found = area.FindLocked(Value(window));
    if (found == nullptr || found->record.threadId != thread->id) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  for (;;) {
    // Creates the queue when needed, so a thread can wait here before it has a window.
    auto& queue = area.queues[thread->id];
    if (TakeLocked(queue, message, window, filterMin, filterMax, true)) {
      // FALSE ends the usual message loop. A WM_QUIT that was posted to a window has the same
      // effect as PostQuitMessage.
      return message->message == WM_QUIT ? FALSE : TRUE;
    }
    // Being woken doesn't prove there is something to return, as the new message may fail the
    // filters, so the loop tests the queue again after each wait.
    sim::WaitBlock wait;
    wait.objects.push_back(queue.ready);
    machine.BlockLocked(lock, wait);
  }
}

LRESULT DispatchMessage(const MSG* message) {
  // A quit request has no window and ends here. A message whose window was destroyed after it was
  // taken also returns 0, below.
  if (message == nullptr || message->hwnd == nullptr) return 0;
  sim::Machine& machine = sim::Machine::Current();
  WNDPROC proc = nullptr;
  {
    auto lock = machine.Lock();
    sim::Windows::Window* found = Area().FindLocked(Value(message->hwnd));
    if (found == nullptr) return 0;
    proc = found->proc;
  }
  return proc(message->hwnd, message->message, message->wParam, message->lParam);
}

void PostQuitMessage(int exitCode) {
  sim::Machine& machine = sim::Machine::Current();
  sim::SimThread* thread = sim::Machine::CurrentThread();
  if (thread == nullptr) return;
  auto& area = Area();
  auto lock = machine.Lock();
  auto& queue = area.queues[thread->id];
  // Quit is a flag and not a queued message, so messages already waiting are delivered first. A
  // second call before it is taken just replaces the exit code, which arrives as wParam of
  // WM_QUIT.
  queue.quit = true;
  queue.quitCode = exitCode;
  queue.ready->signaled = true;
  machine.SignalLocked(*queue.ready);
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM, LPARAM) {
  // Closing leads to WM_DESTROY, as DestroyWindow calls the window's procedure with it; that is
  // where a program usually calls PostQuitMessage. A procedure that handles WM_CLOSE without
  // passing it on keeps its window open.
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

}  // namespace win
