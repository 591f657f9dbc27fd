/*
 * hello - a user's first program on an installed libqxapi: it initialises
 * the library, prints its version and every adapter it finds.
 *
 *   cc hello.c $(pkg-config --cflags --libs qxapi) -o hello
 *   qxsim run -- ./hello        (against emulated adapters)
 */
#include <stdio.h>
#include <string.h>

#include <qxapi/qxapi.h>

/* Text fields are NUL-padded, but a full field has no NUL. */
static void print_text(const QX_U8* field, size_t size) {
  char text[32];
  size_t n = 0;
  while (n < size && n < sizeof text - 1 && field[n] != 0) {
    text[n] = (char)field[n];
    ++n;
  }
  text[n] = 0;
  printf("%s", n ? text : "-");
}

int main(void) {
  QX_U8 status, count, filled, i;
  Adapter_Info info;

  printf("libqxapi %s\n", (const char*)QX_API_Version());
  status = QX_API_Initialize();
  if (status != QX_STATUS_SUCCESS) {
    fprintf(stderr, "QX_API_Initialize failed: %u (%s)\n", status,
            QX_StatusText(status, QX_STATUS_FROM_LIBRARY));
    return 1;
  }
  count = QX_Adapter_GetCount();
  printf("adapters: %u\n", count);
  for (i = 0; i < count; ++i) {
    memset(&info, 0, sizeof info);
    status = QX_Adapter_GetInfo(i, &filled, &info);
    if (status != QX_STATUS_SUCCESS) {
      fprintf(stderr, "QX_Adapter_GetInfo(%u) failed: %u (%s)\n", i, status,
              QX_StatusText(status, QX_STATUS_FROM_LIBRARY));
      QX_API_Finalize();
      return 1;
    }
    printf("adapter %u: model ", i);
    print_text(info.ModelNumber, sizeof info.ModelNumber);
    printf(", serial ");
    print_text(info.SerialNo, sizeof info.SerialNo);
    printf(", firmware %u.%u.%u.%u, PCI %04x:%04x, %u ports\n", info.FirmwareVersion.MajorVersion,
           info.FirmwareVersion.MinorVersion, info.FirmwareVersion.RevisionNumber,
           info.FirmwareVersion.BuildNumber, info.VenID, info.DevID, info.PortCount);
  }
  QX_API_Finalize();
  return 0;
}
