/*
 * Builds and destroys the process's application object and records that it has been asked for.
 */
#include "service/quivel_srv_app.h"

#include <atomic>
#include <new>

#include "win/process.h"

namespace {

struct AppCreatedFlag {
  std::atomic<bool> value{false};
};

}  // namespace

CQuivelSrvApp::CQuivelSrvApp() {
  kelvo.reset(new (std::nothrow) CKelvoCtrl());
  config.reset(new (std::nothrow) CQuivelConfigTypeRW());
  action.reset(new (std::nothrow) CQuivelActionTypeRW());
  // The allocations return null instead of throwing, so this field is how InitService learns that
  // one failed.
  created = kelvo && config && action ? 1 : 0;
}

CQuivelSrvApp::~CQuivelSrvApp() {
  // Explicit order: automatic destruction would run in reverse and release action first.
  kelvo.reset();
  config.reset();
  action.reset();
}

CQuivelSrvApp& GetApp() {
  win::ProcessSingleton<AppCreatedFlag>().value = true;
  return win::ProcessSingleton<CQuivelSrvApp>();
}

// Reads a separate flag, so asking does not create the application object.
bool AppExists() {
  return win::ProcessSingleton<AppCreatedFlag>().value;
}
