/* The umbrella header compiles as plain C and its records have their sizes. */
#include <qxapi/qxapi.h>

int main(void) {
  Adapter_Info info;
  RequestHeader header;
  return (sizeof info == 304 && sizeof header == 16) ? 0 : 1;
}
