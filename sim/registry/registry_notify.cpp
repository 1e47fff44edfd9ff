// Change notifications: RegNotifyChangeKeyValue arms a watch on an open key; a change of a key
// fires the watches on it (and those on its ancestors that watch their subtree) once.
#include "sim/registry/registry_impl.h"

#include <algorithm>

#include "sim/kernel/machine.h"

namespace sim {

using namespace registry_internal;

// Keeps one-shot watches on open keys and signals their events when a matching change comes.
// NotifyChange stores a Watch in the open key and lists that key weakly in watched; the Fire
// methods take watches out again and pass them to SignalLocked. A shared over flag lets either the
// change or the end of the registering thread signal the event, whichever comes first. The kernel
// lock is taken while the registry lock is held, so the order must not be reversed.
bool Registry::Impl::IsWithin(const Node* node, const Node* ancestor) {
  for (const Node* n = node; n != nullptr; n = n->parent) {
    if (n == ancestor) return true;
  }
  return false;
}

// Picked watches leave their key before any event is signalled, which makes each fire once. The
// same sweep drops listed keys that have expired or have no watches left.
template <class Pick>
void Registry::Impl::FireLocked(Pick pick) {
  std::vector<Watch> events;
  for (auto it = watched.begin(); it != watched.end();) {
    auto key = it->lock();
    if (!key) {
      it = watched.erase(it);
      continue;
    }
    auto& watches = key->watches;
    for (auto w = watches.begin(); w != watches.end();) {
      if (pick(*key, *w)) {
        events.push_back(*w);
        w = watches.erase(w);
      } else {
        ++w;
      }
    }
    it = watches.empty() ? watched.erase(it) : it + 1;
  }
  SignalLocked(events);
}

void Registry::Impl::ChangedLocked(const Node& node, DWORD filter) {
  ++changes;
  // Ancestors get the same number, so a key's version also moves when something below it changes.
  for (const Node* n = &node; n != nullptr; n = n->parent) n->version = changes;
  FireLocked([&](const OpenKey& key, const Watch& watch) {
    if ((watch.filter & filter) == 0) return false;
    // A value set in HKLM\SOFTWARE\A fires a matching watch on A, but one on SOFTWARE only if it
    // asked for the subtree.
    return key.node.get() == &node || (watch.subtree && IsWithin(&node, key.node.get()));
  });
}

void Registry::Impl::FireOnKeyLocked(const Node* node) {
  FireLocked([&](const OpenKey& key, const Watch&) { return key.node.get() == node; });
}

// The key stays in watched without watches until the next FireLocked sweep removes it.
void Registry::Impl::FireHandleLocked(OpenKey& key) {
  std::vector<Watch> events = std::move(key.watches);
  key.watches.clear();
  SignalLocked(events);
}

void Registry::Impl::SignalLocked(const std::vector<Watch>& watches) {
  if (watches.empty()) return;
  auto kernel = machine.Lock();
  for (const auto& watch : watches) {
    if (*watch.over) continue;  // its thread ended, which already signalled it
    *watch.over = true;
    auto* event = dynamic_cast<EventObject*>(watch.event.get());
    if (event == nullptr) continue;
    event->signaled = true;
    machine.SignalLocked(*watch.event);
  }
}

// ---- Handle layer ------------------------------------------------------------------------------

DWORD Registry::NotifyChange(HKEY key, bool subtree, DWORD filter, win::HANDLE event) {
  Process& process = CurrentProcess();
  auto [lock, open, error] =
      impl_->Enter(process, key, "RegNotifyChangeKeyValue", nullptr, win::KEY_NOTIFY);
  if (error) return error;
  if ((filter & kNotifyFilters) == 0 ||
      (filter & ~(kNotifyFilters | win::REG_NOTIFY_THREAD_AGNOSTIC)) != 0) {
    return win::ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KObject> object;
  {
    auto kernel = machine_.Lock();
    DWORD granted = 0;
    object = machine_.LookupLocked(process, event, granted);
  }
  if (!object || object->kind() != KObject::Kind::Event) return win::ERROR_INVALID_HANDLE;
  Impl::Watch watch{subtree, filter, std::move(object)};
  if ((filter & win::REG_NOTIFY_THREAD_AGNOSTIC) == 0) {
    // The registration lives as long as the thread that made it: its end signals the event.
    if (SimThread* self = Machine::CurrentThread()) {
      auto kernel = machine_.Lock();
      // The hook copies over and event before watch is moved into the key, so it still works once
      // the Watch is gone. If a change fired first, over is set and the hook does nothing.
      self->exitHooks.push_back([m = &machine_, over = watch.over, event = watch.event] {
        if (*over) return;
        *over = true;
        static_cast<EventObject&>(*event).signaled = true;
        m->SignalLocked(*event);
      });
    }
  }
  open->watches.push_back(std::move(watch));
  auto& watched = impl_->watched;
  bool listed = std::any_of(watched.begin(), watched.end(),
                            [&](const auto& weak) { return weak.lock() == open; });
  if (!listed) watched.push_back(open);
  return win::ERROR_SUCCESS;
}

}  // namespace sim
