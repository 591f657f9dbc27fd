/*
 * ioctl_probe - the driver's requests as a program sends them under qxsim
 * run, below the library: identify and one command through the
 * pass-through record of this build, INQUIRY through SG_IO, and requests
 * the nodes do not know, which must fail with ENOTTY rather than reach
 * umockdev's backing file (request 1 is FIBMAP there).
 *   ioctl_probe CHAR_NODE SG_NODE
 */
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <qxapi/qxapi.h>

/* Failures are counted instead of ending the run, so one run reports on each request before main
   turns the count into exit status 1. */
static int failures;

static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++failures;
}

static void expect_enotty(int fd, unsigned long request, const char* what) {
  /* The request gets the address of a real int, so a handler that did take it would have valid
     memory to use. */
  int block = 0;
  int rc = ioctl(fd, request, &block);
  /* Both operands are evaluated before check is entered, so its printf cannot disturb errno first. */
  check(rc == -1 && errno == ENOTTY, what);
}

int main(int argc, char** argv) {
  int qx, sg, rc;
  /* Starts as all ones so that a request that returns 0 without writing an answer cannot pass for
     device ID 0. */
  QX_U32 id = 0xFFFFFFFFu;
  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER record;
  Adapter_Info info;
  /* The fifth byte of the INQUIRY command is its allocation length, 96, and has to agree with the
     size of inquiry. */
  unsigned char inquiry[96], sense[32], cdb[6] = {0x12, 0, 0, 0, 96, 0};
  sg_io_hdr_t h;

  if (argc != 3) {
    fprintf(stderr, "usage: ioctl_probe CHAR_NODE SG_NODE\n");
    return 2;
  }
  qx = open(argv[1], O_RDWR);
  sg = open(argv[2], O_RDWR);
  /* Status 2 means the probe could not start; status 1 is kept for checks that failed. */
  if (qx < 0 || sg < 0) {
    perror("ioctl_probe: open");
    return 2;
  }

  memset(&record, 0, sizeof record);
  record.sptd.DataBuffer = &id;
  record.sptd.DataTransferLength = sizeof id;
  rc = ioctl(qx, QX_IOCTL_CHAR_IDENTIFY, &record);
  check(rc == 0 && id == 0, "identify answers virtual device ID 0");

  memset(&record, 0, sizeof record);
  /* The filler keeps stale stack bytes from passing as the adapter's answer. */
  memset(&info, 0xAA, sizeof info);
  record.sptd.Length = QX_SPTD_LENGTH;
  record.sptd.CdbLength = 16;
  record.sptd.SenseInfoLength = QX_SENSE_LENGTH;
  record.sptd.DataIn = QX_DATA_IN;
  record.sptd.DataTransferLength = sizeof info;
  record.sptd.DataBuffer = &info;
  /* Taken with offsetof because the position of the sense buffer depends on the pointer size and
     padding of this build. */
  record.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer);
  record.sptd.Cdb[0] = QX_CDB_ADAPTER;
  record.sptd.Cdb[1] = 0x01;
  /* A nonzero first byte makes the later test for 0 prove that the sense buffer was written. */
  record.Sense_Buffer[0] = 0xFF;
  rc = ioctl(qx, QX_IOCTL_CHAR_COMMAND, &record);
  check(rc == 0 && record.Sense_Buffer[0] == 0, "F0 01 through the pass-through record succeeds");
  check(memcmp(info.ModelNumber, "QX-7380-8i", 10) == 0,
        "the adapter's record comes back into the caller's buffer");
  check(record.sptd.DataBuffer == &info, "the record keeps the caller's buffer address");

  memset(&h, 0, sizeof h);
  memset(inquiry, 0, sizeof inquiry);
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = sizeof cdb;
  h.cmdp = cdb;
  h.dxfer_len = sizeof inquiry;
  h.dxferp = inquiry;
  h.mx_sb_len = sizeof sense;
  h.sbp = sense;
  /* In milliseconds, so five seconds. */
  h.timeout = 5000;
  rc = ioctl(sg, SG_IO, &h);
  /* Standard INQUIRY data holds the vendor in bytes 8 to 15, padded with spaces, hence the
     trailing blank in the eight characters compared. */
  check(rc == 0 && h.status == 0 && memcmp(inquiry + 8, "Vorlinx ", 8) == 0,
        "SG_IO INQUIRY answers the vendor");

  expect_enotty(sg, 1, "request 1 on a SCSI generic node fails with ENOTTY");
  expect_enotty(sg, QX_IOCTL_VIRTUAL_COMMAND, "a virtual-device request on an ATAPI node fails with ENOTTY");
  expect_enotty(qx, 0x5401, "an unknown request on the character node fails with ENOTTY");
  expect_enotty(qx, SG_IO, "SG_IO on the character node fails with ENOTTY");

  close(qx);
  close(sg);
  return failures ? 1 : 0;
}
