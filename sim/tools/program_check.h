// What qxsim run checks of a command before it runs it: a program that
// umockdev's preload cannot reach (another word size, another machine, no
// dynamic loader) would run against the machine's own /dev and /sys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qxsim::tools {

// The ELF identity of a program as the kernel runs it: its own, or for a
// script the interpreter's of its "#!" line (followed through up to four
// scripts, as the kernel does).
struct ProgramIdentity {
  std::string file;      // the ELF file that is loaded: the program or its interpreter
  bool elf64 = false;    // ELFCLASS64
  uint16_t machine = 0;  // e_machine (EM_X86_64 62, EM_386 3, ...)
  bool dynamic = false;  // has a PT_INTERP: the dynamic loader runs, and with it LD_PRELOAD
};

// The identity of @path; none when it is no ELF file (or a script of one) that can be read, which the
// kernel then refuses or runs as it does.
std::optional<ProgramIdentity> identify(const std::string& path);

// @command as execvp finds it: itself when it holds a slash, else the first executable regular file of
// that name in @searchPath (":"-separated; empty entries are the current directory); none if nowhere.
std::optional<std::string> findCommand(const std::string& command, const std::string& searchPath);

// The identity of programs this qxsim serves (its own build's).
ProgramIdentity servedIdentity();

// "64-bit x86-64", "32-bit i386", "32-bit machine 40".
std::string describe(const ProgramIdentity& identity);

}  // namespace qxsim::tools
