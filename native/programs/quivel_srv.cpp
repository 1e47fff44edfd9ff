// QuivelSrv.exe: a console program; its switch actions, or the service when the service
// manager starts it.
#include "service/quivel_srv_main.h"

int main() {
  return static_cast<int>(QuivelSrvMain());
}
