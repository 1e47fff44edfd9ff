// Resource look-ups through a module the simulated loader has loaded.
#include <string>

#include "win/resource.h"

#include "sim/kernel/machine.h"
#include "sim/modules/modules.h"
#include "win/error.h"

namespace win {

namespace {

// The module's table, or null with the error set.
const ResourceTable* TableOf(HMODULE module) {
  sim::Machine* machine = sim::Machine::CurrentOrNull();
  const ResourceTable* table =
      machine != nullptr ? machine->modules().ResourcesOf(module) : nullptr;
  if (table == nullptr) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return table;
}

// Whether the table holds the number in some other language (for the error to report).
bool HeldInOtherLanguage(const ResourceTable& table, UINT id, bool dialog) {
  for (WORD lang : {WORD{0}, WORD{1033}, WORD{2052}, WORD{1028}, WORD{1041}, WORD{1042}}) {
    std::string ignored;
    if (dialog ? FindDialog(table, id, lang) != nullptr : FindString(table, id, lang, ignored))
      return true;
  }
  return false;
}

}  // namespace

bool LoadModuleString(HMODULE module, UINT id, WORD language, std::string& out) {
  const ResourceTable* table = TableOf(module);
  if (table == nullptr) return false;
  if (FindString(*table, id, language, out)) return true;
  SetLastError(HeldInOtherLanguage(*table, id, false) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                      : ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

const DialogTemplate* FindModuleDialog(HMODULE module, UINT id, WORD language) {
  const ResourceTable* table = TableOf(module);
  if (table == nullptr) return nullptr;
  if (const DialogTemplate* d = FindDialog(*table, id, language)) return d;
  SetLastError(HeldInOtherLanguage(*table, id, true) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                     : ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

}  // namespace win
