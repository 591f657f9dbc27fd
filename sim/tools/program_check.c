#define _GNU_SOURCE
#include "program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The kernel's own limit on interpreters of interpreters. */
#define QX_SCRIPT_DEPTH 4
/* Program headers past this are not looked at: real programs have a dozen. */
#define QX_MAX_PROGRAM_HEADERS 256

/* Exactly @size bytes at @offset, or 0. */
static int read_at(int fd, unsigned long long offset, void* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, (char*)into + got, size - got, (off_t)(offset + got));
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  return 1;
}

/* Whether the program headers at @phoff hold a PT_INTERP; @wide: 64-bit headers. */
static int has_interpreter(int fd, int wide, unsigned long long phoff, unsigned count, unsigned entry) {
  if (entry != (wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr))) return 0;
  for (unsigned i = 0; i < count && i < QX_MAX_PROGRAM_HEADERS; ++i) {
    uint32_t type;
    if (!read_at(fd, phoff + (unsigned long long)i * entry, &type, sizeof type)) return 0;
    if (type == PT_INTERP) return 1;
  }
  return 0;
}

static int identify_elf(int fd, const unsigned char* ident, struct qxsim_program* out) {
  out->elf64 = ident[EI_CLASS] == ELFCLASS64;
  if (ident[EI_DATA] != ELFDATA2LSB) return 1; /* big-endian: machine 0, no machine served here */
  if (!out->elf64 && ident[EI_CLASS] != ELFCLASS32) return 0;
  Elf64_Ehdr wide;
  Elf32_Ehdr narrow;
  if (!read_at(fd, 0, out->elf64 ? (void*)&wide : (void*)&narrow, out->elf64 ? sizeof wide : sizeof narrow))
    return 0;
  out->machine = out->elf64 ? wide.e_machine : narrow.e_machine;
  out->dynamic = out->elf64 ? has_interpreter(fd, 1, wide.e_phoff, wide.e_phnum, wide.e_phentsize)
                            : has_interpreter(fd, 0, narrow.e_phoff, narrow.e_phnum, narrow.e_phentsize);
  return 1;
}

/* The interpreter a "#!" line in @head names into @out; 0 when @head is no script. */
static int interpreter_of(const char* head, size_t size, char* out, size_t out_size) {
  if (size < 2 || head[0] != '#' || head[1] != '!') return 0;
  size_t at = 2;
  while (at < size && (head[at] == ' ' || head[at] == '\t')) ++at;
  size_t end = at;
  while (end < size && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\0') ++end;
  if (end == at || end - at >= out_size) return 0;
  memcpy(out, head + at, end - at);
  out[end - at] = '\0';
  return 1;
}

int qxsim_identify(const char* path, struct qxsim_program* out) {
  char current[PATH_MAX];
  memset(out, 0, sizeof *out);
  if (!path || strlen(path) >= sizeof current) return 0;
  strcpy(current, path);
  for (int depth = 0; depth <= QX_SCRIPT_DEPTH; ++depth) {
    const int fd = open(current, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    /* The kernel reads the "#!" line from the first bytes only; a longer line names no interpreter it takes.
     */
    char head[256];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    int found = 0;
    if (got >= SELFMAG && memcmp(head, ELFMAG, SELFMAG) == 0) {
      strcpy(out->file, current);
      found = got >= EI_NIDENT && identify_elf(fd, (const unsigned char*)head, out);
      close(fd);
      return found;
    }
    close(fd);
    char next[PATH_MAX];
    if (got <= 0 || !interpreter_of(head, (size_t)got, next, sizeof next)) return 0;
    strcpy(current, next);
  }
  return 0;
}

int qxsim_find_command(const char* command, const char* search_path, char* out, size_t size) {
  if (!command || !*command) return 0;
  if (strchr(command, '/')) {
    if (strlen(command) >= size) return 0;
    strcpy(out, command);
    return 1;
  }
  const char* at = search_path ? search_path : "";
  for (;;) {
    const char* end = strchr(at, ':');
    const size_t length = end ? (size_t)(end - at) : strlen(at);
    const int n = length == 0 ? snprintf(out, size, "./%s", command)
                              : snprintf(out, size, "%.*s/%s", (int)length, at, command);
    struct stat st;
    if (n > 0 && (size_t)n < size && stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0)
      return 1;
    if (!end) return 0;
    at = end + 1;
  }
}

struct qxsim_program qxsim_served(void) {
  struct qxsim_program p;
  memset(&p, 0, sizeof p);
  p.elf64 = sizeof(void*) == 8;
#if defined(__x86_64__)
  p.machine = EM_X86_64;
#elif defined(__i386__)
  p.machine = EM_386;
#elif defined(__aarch64__)
  p.machine = EM_AARCH64;
#else
#error "qxsim run: name this machine's ELF e_machine"
#endif
  p.dynamic = 1;
  return p;
}

unsigned qxsim_sibling_machine(void) {
  const struct qxsim_program served = qxsim_served();
  if (served.machine == EM_X86_64) return EM_386;
  if (served.machine == EM_386) return EM_X86_64;
  return 0;
}

enum qxsim_verdict qxsim_judge(const struct qxsim_program* p, int command) {
  const struct qxsim_program served = qxsim_served();
  if (p->elf64 == served.elf64 && p->machine == served.machine)
    return p->dynamic || !command ? QXSIM_RUN : QXSIM_REFUSE;
  if (p->machine == qxsim_sibling_machine() && p->elf64 != served.elf64) {
    if (!served.elf64) return QXSIM_RUN;
    return command ? QXSIM_HAND_OVER : QXSIM_REFUSE;
  }
  return QXSIM_REFUSE;
}

void qxsim_describe(const struct qxsim_program* p, char* out, size_t size) {
  const char* bits = p->elf64 ? "64-bit" : "32-bit";
  switch (p->machine) {
    case EM_X86_64:
      snprintf(out, size, "%s x86-64", bits);
      break;
    case EM_386:
      snprintf(out, size, "%s i386", bits);
      break;
    case EM_AARCH64:
      snprintf(out, size, "%s AArch64", bits);
      break;
    default:
      snprintf(out, size, "%s machine %u", bits, p->machine);
  }
}
