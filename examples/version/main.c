/*
 * version - the smallest program that uses an installed libqxapi: it prints
 * the library's version text. No adapter or initialisation is needed.
 */
#include <stdio.h>

#include <qxapi/qxapi.h>

int main(void) {
  const char* version = (const char*)QX_API_Version();
  if (version == NULL) {
    fprintf(stderr, "QX_API_Version returned no text\n");
    return 1;
  }
  printf("libqxapi %s\n", version);
  return 0;
}
