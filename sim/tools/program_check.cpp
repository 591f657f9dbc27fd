/*
 * Reads the first bytes of a program file to tell its word size, its machine and whether it has a
 * dynamic loader, and searches a path list for a command. Identification opens one file at a time:
 * an ELF file ends the walk, while a script's "#!" line gives the next file to open. The result
 * therefore names the file that ended the walk, which may differ from the path asked about.
 * Failures come back as an empty optional, not as exceptions of this code's own.
 */
#include "program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qxsim::tools {

namespace {

// The kernel's own limit on interpreters of interpreters.
constexpr int kScriptDepth = 4;
// Program headers past this are not looked at: real programs have a dozen.
constexpr size_t kMaxProgramHeaders = 256;

// Owns one descriptor, so copying is deleted: two owners would close the same number twice. Reads
// use pread with explicit offsets, so no call depends on where an earlier one stopped.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool open() const { return fd_ >= 0; }
  // Up to @size bytes from the start.
  size_t readSome(void* into, size_t size) const {
    // An error and an empty file both give 0.
    const ssize_t n = ::pread(fd_, into, size, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Exactly @size bytes at @offset, or false.
  bool read(uint64_t offset, void* into, size_t size) const {
    size_t got = 0;
    while (got < size) {
      // pread may return fewer bytes than asked, so the loop continues from what it has; end of
      // file or an error gives false, with @into possibly part filled.
      const ssize_t n =
          ::pread(fd_, static_cast<char*>(into) + got, size - got, static_cast<off_t>(offset + got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

template <typename Header, typename ProgramHeader>
std::optional<ProgramIdentity> readElf(const File& file, const std::string& path) {
  Header h;
  if (!file.read(0, &h, sizeof h)) return std::nullopt;
  ProgramIdentity id;
  id.file = path;
  id.elf64 = h.e_ident[EI_CLASS] == ELFCLASS64;
  id.machine = h.e_machine;
  // The loop below steps by sizeof p, so a table with entries of another size would be misread;
  // word size and machine are still reported.
  if (h.e_phentsize != sizeof(ProgramHeader)) return id;
  for (size_t i = 0; i < h.e_phnum && i < kMaxProgramHeaders; ++i) {
    ProgramHeader p;
    // An unreadable entry ends the scan, not the identification.
    if (!file.read(h.e_phoff + i * sizeof p, &p, sizeof p)) break;
    if (p.p_type == PT_INTERP) id.dynamic = true;
  }
  return id;
}

// The interpreter named by a "#!" line, or "" when @head is no script.
std::string interpreterOf(const std::string& head) {
  if (head.compare(0, 2, "#!") != 0) return "";
  size_t start = head.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return "";
  // For "#! /bin/sh -e", start is 3 and end is 10, giving "/bin/sh"; with a newline right after
  // "#!", both are 2 and the name is empty.
  const size_t end = head.find_first_of(" \t\n", start);
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::optional<ProgramIdentity> identify(const std::string& path) {
  std::string current = path;
  // Depth 0 is @path itself, so four scripts may precede the ELF file; a fifth script ends in
  // nullopt.
  for (int depth = 0; depth <= kScriptDepth; ++depth) {
    File file(current);
    if (!file.open()) return std::nullopt;
    unsigned char ident[EI_NIDENT] = {};
    // A file shorter than EI_NIDENT fails this read and is still tried as a script: "#!/bin/sh"
    // and a newline are only 10 bytes.
    if (file.read(0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
      if (ident[EI_DATA] != ELFDATA2LSB) {
        ProgramIdentity other;
        other.file = current;
        other.elf64 = ident[EI_CLASS] == ELFCLASS64;
        return other;  // big-endian: no machine this qxsim serves; machine 0 says so
      }
      if (ident[EI_CLASS] == ELFCLASS64) return readElf<Elf64_Ehdr, Elf64_Phdr>(file, current);
      if (ident[EI_CLASS] == ELFCLASS32) return readElf<Elf32_Ehdr, Elf32_Phdr>(file, current);
      return std::nullopt;
    }
    // The kernel reads the "#!" line from the first bytes only; a longer line names no interpreter it takes.
    char head[256];
    const size_t got = file.readSome(head, sizeof head);
    const std::string line(head, got);
    const std::string interpreter = interpreterOf(line);
    if (interpreter.empty()) return std::nullopt;
    current = interpreter;
  }
  return std::nullopt;
}

std::optional<std::string> findCommand(const std::string& command, const std::string& searchPath) {
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string::npos) return command;
  size_t start = 0;
  // With <=, an empty last entry counts too: "/bin:" tries "/bin", then ".".
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string dir = searchPath.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
    struct stat st;
    // Directories can pass X_OK as well, hence the regular file test.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProgramIdentity servedIdentity() {
  ProgramIdentity id;
  id.elf64 = sizeof(void*) == 8;
#if defined(__x86_64__)
  id.machine = EM_X86_64;
#elif defined(__i386__)
  id.machine = EM_386;
#elif defined(__aarch64__)
  id.machine = EM_AARCH64;
#else
#error "qxsim run: name this machine's ELF e_machine"
#endif
  id.dynamic = true;
  return id;
}

std::string describe(const ProgramIdentity& identity) {
  std::string machine;
  switch (identity.machine) {
    case EM_X86_64:
      machine = "x86-64";
      break;
    case EM_386:
      machine = "i386";
      break;
    case EM_AARCH64:
      machine = "AArch64";
      break;
    default:
      machine = "machine " + std::to_string(identity.machine);
  }
  return std::string(identity.elf64 ? "64-bit " : "32-bit ") + machine;
}

}  // namespace qxsim::tools
