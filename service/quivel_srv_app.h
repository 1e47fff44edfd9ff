// The application object of QuivelSrv: one per process, owning the Kelvo control object, the
// Quivel configuration and the Quivel action.
#pragma once

#include <memory>

#include "engine/quivel_action.h"
#include "engine/quivel_config.h"
#include "kelvo/kelvo_ctrl.h"
#include "win/types.h"

class CQuivelSrvApp {
 public:
  CQuivelSrvApp();
  virtual ~CQuivelSrvApp();
  CQuivelSrvApp(const CQuivelSrvApp&) = delete;
  CQuivelSrvApp& operator=(const CQuivelSrvApp&) = delete;

  win::DWORD created = 0;           // 1 when all three objects exist
  win::DWORD kelvoInitialized = 0;  // the Kelvo control is initialised once per process
  std::unique_ptr<CKelvoCtrl> kelvo;
  std::unique_ptr<CQuivelConfigTypeRW> config;
  std::unique_ptr<CQuivelActionTypeRW> action;
};

// The process's application object, created at first use.
CQuivelSrvApp& GetApp();
// Whether GetApp has created it in this process.
bool AppExists();
