/*
 * What qxsim run checks of a program before it runs: one that umockdev's
 * preload cannot reach (another word size, another machine, no dynamic
 * loader) would run against the machine's own /dev and /sys. C, so that
 * qxsim's own preload checks what a run's programs execute with the same
 * code as the runner checks its command.
 */
#ifndef QXSIM_PROGRAM_CHECK_H
#define QXSIM_PROGRAM_CHECK_H

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ELF identity of a program as the kernel runs it: its own, or for a
 * script the interpreter's of its "#!" line (followed through up to four
 * scripts, as the kernel does). */
struct qxsim_program {
  char file[PATH_MAX]; /* the ELF file that is loaded: the program or its interpreter */
  int elf64;           /* ELFCLASS64 */
  unsigned machine;    /* e_machine (EM_X86_64 62, EM_386 3, ...) */
  int dynamic;         /* has a PT_INTERP: the dynamic loader runs, and with it LD_PRELOAD */
};

/* 1 with @out filled; 0 when @path is no ELF file (or a script of one) that can be read. */
int qxsim_identify(const char* path, struct qxsim_program* out);

/* @command as execvp finds it, into @out: itself when it holds a slash, else the first executable
 * regular file of that name in @search_path (":"-separated; an empty entry is the current directory).
 * 0 when nowhere. */
int qxsim_find_command(const char* command, const char* search_path, char* out, size_t size);

/* The programs this build serves, and the machine of its other word size (0: none). */
struct qxsim_program qxsim_served(void);
unsigned qxsim_sibling_machine(void);

/* What a run does with a program: run it, hand it to the runner of its word size, or refuse it. The
 * 64-bit runner hands 32-bit programs over and its programs may not start them; the 32-bit runner runs
 * 64-bit ones as the machine's own tools (the shells that start its 32-bit programs). Programs of other
 * machines are refused; a statically linked one as the command (its children may start such tools). */
enum qxsim_verdict { QXSIM_RUN, QXSIM_HAND_OVER, QXSIM_REFUSE };
enum qxsim_verdict qxsim_judge(const struct qxsim_program* program, int command);

/* "64-bit x86-64", "32-bit i386", "32-bit machine 40". */
void qxsim_describe(const struct qxsim_program* program, char* out, size_t size);

#ifdef __cplusplus
}

#include <optional>
#include <string>

namespace qxsim::tools {

using ProgramIdentity = qxsim_program;

inline std::optional<ProgramIdentity> identify(const std::string& path) {
  ProgramIdentity id;
  if (!qxsim_identify(path.c_str(), &id)) return std::nullopt;
  return id;
}

inline std::optional<std::string> findCommand(const std::string& command, const std::string& searchPath) {
  char found[PATH_MAX];
  if (!qxsim_find_command(command.c_str(), searchPath.c_str(), found, sizeof found)) return std::nullopt;
  return std::string(found);
}

inline std::string programText(const ProgramIdentity& program) {
  char text[64];
  qxsim_describe(&program, text, sizeof text);
  return text;
}

}  // namespace qxsim::tools
#endif

#endif /* QXSIM_PROGRAM_CHECK_H */
