// The lid-close action the engine writes while the machine sleeps, kept in the registry until the
// machine is back. A sleep that never ends in a resume (the battery ran out, the service was
// stopped or ended meanwhile) would otherwise leave every later lid close hibernating the
// machine although the feature is on: the next start puts the feature's value back where a
// scheme still holds what the suspend wrote, and leaves alone whatever the user chose since.
//
// The record is a list in the state key (engine/state_record.h) with one entry per power line
// written: the scheme's GUID, "AC" or "DC", and the value, such as
// "381B4222-F694-41F0-9685-FF5BB260DF2E AC 2". An entry that reads otherwise is dropped.
#pragma once

#include "powerscheme/kelvo_ext_dll.h"
#include "win/types.h"

inline constexpr const char* kSuspendLidActionValue = "SuspendLidAction";

// Records the power lines of the active scheme that a write of `value` is about to change (a
// line that already holds it is not the engine's doing), before the write is made, so that no
// power loss can leave the write without its record. Entries already recorded are kept.
void RecordSuspendLidAction(win::DWORD value);
// Where a recorded line still holds the recorded value, writes `restore` and applies the active
// scheme; the record goes, but for a line whose write failed (tried again at the next start).
void RestoreSuspendLidAction(win::DWORD restore);
// Forgets the entries of `scheme`, or every entry for the none GUID: the lines were written
// again since.
void ForgetSuspendLidAction(const CGuid& scheme);
