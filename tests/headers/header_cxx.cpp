// The umbrella header compiles as C++ and its records have their sizes.
#include <qxapi/qxapi.h>

int main() {
  static_assert(sizeof(Adapter_Info) == 304);
  static_assert(sizeof(RequestHeader) == 16);
  return 0;
}
