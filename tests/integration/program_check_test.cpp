// What qxsim run learns of a command before it runs it: the ELF identity of
// programs and of scripts' interpreters, from small files written here.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_check.h"

namespace program_check_test {

namespace fs = std::filesystem;
using qxsim::tools::findCommand;
using qxsim::tools::identify;
using qxsim::tools::ProgramIdentity;

fs::path workDir() {
  const fs::path dir = fs::path(QX_CONTROL_WORK) / "program-check";
  fs::create_directories(dir);
  return dir;
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes, bool executable = true) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// An ELF header with one program header of @segment (PT_INTERP: a dynamic program, PT_LOAD: a static one).
template <typename Header, typename Program>
std::vector<uint8_t> elf(unsigned char elfClass, uint16_t machine, uint32_t segment) {
  std::vector<uint8_t> bytes(sizeof(Header) + sizeof(Program));
  Header h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = elfClass;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_phoff = sizeof(Header);
  h.e_ehsize = sizeof(Header);
  h.e_phentsize = sizeof(Program);
  h.e_phnum = 1;
  std::memcpy(bytes.data(), &h, sizeof h);
  Program p{};
  p.p_type = segment;
  std::memcpy(bytes.data() + sizeof h, &p, sizeof p);
  return bytes;
}

std::vector<uint8_t> script(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool identified;
  bool elf64;
  uint16_t machine;
  bool dynamic;
};

TEST(ProgramCheckTest, IdentifiesProgramsAndTheInterpretersOfScripts) {
  const fs::path dir = workDir();
  // The interpreters the scripts below name.
  writeBytes(dir / "i386-dynamic", elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386, PT_INTERP));
  writeBytes(dir / "x86-64-static", elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, PT_LOAD));
  writeBytes(dir / "level1", script("#!" + (dir / "i386-dynamic").string() + " -x\n"));
  writeBytes(dir / "level2", script("#!  " + (dir / "level1").string() + "\n"));
  writeBytes(dir / "loop", script("#!" + (dir / "loop").string() + "\n"));
  const Case cases[] = {
      {"x86-64 dynamic", elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, PT_INTERP), true, true, EM_X86_64,
       true},
      {"x86-64 static", elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, PT_LOAD), true, true, EM_X86_64,
       false},
      {"i386 dynamic", elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386, PT_INTERP), true, false, EM_386, true},
      {"x32", elf<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_X86_64, PT_INTERP), true, false, EM_X86_64, true},
      {"AArch64", elf<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_AARCH64, PT_INTERP), true, true, EM_AARCH64,
       true},
      {"script of an i386 program", script("#!" + (dir / "i386-dynamic").string() + "\necho\n"), true, false,
       EM_386, true},
      {"script of a static program", script("#! " + (dir / "x86-64-static").string()), true, true, EM_X86_64,
       false},
      {"script of a script", script("#!" + (dir / "level2").string() + "\n"), true, false, EM_386, true},
      {"script of a missing interpreter", script("#!/nonexistent/interpreter\n"), false, false, 0, false},
      {"script that names itself", script("#!" + (dir / "loop").string() + "\n"), false, false, 0, false},
      {"plain text", script("echo hello\n"), false, false, 0, false},
      {"short ELF", std::vector<uint8_t>{0x7f, 'E', 'L', 'F', ELFCLASS64}, false, false, 0, false},
      {"empty", {}, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "program";
    writeBytes(path, c.bytes);
    const std::optional<ProgramIdentity> id = identify(path.string());
    ASSERT_EQ(id.has_value(), c.identified);
    if (!id) continue;
    EXPECT_EQ(id->elf64 != 0, c.elf64);
    EXPECT_EQ(id->machine, c.machine);
    EXPECT_EQ(id->dynamic != 0, c.dynamic);
  }
  EXPECT_FALSE(identify((dir / "missing").string()));
  EXPECT_EQ(qxsim::tools::programText(*identify((dir / "i386-dynamic").string())), "32-bit i386");
  EXPECT_EQ(identify((dir / "level1").string())->file, (dir / "i386-dynamic").string());
}

// What a run does with its command and with what its programs start: the 64-bit runner hands 32-bit
// commands over and refuses them as children; the 32-bit runner runs 64-bit programs (the shells that
// start its own); another machine's are refused; a static command is refused, a static child runs.
TEST(ProgramCheckTest, JudgesCommandsAndWhatTheyStart) {
  const qxsim_program served = qxsim_served();
  auto program = [](bool elf64, unsigned machine, bool dynamic) {
    qxsim_program p{};
    p.elf64 = elf64;
    p.machine = machine;
    p.dynamic = dynamic;
    return p;
  };
  const bool wide = served.elf64 != 0;
  struct Verdicts {
    const char* name;
    qxsim_program program;
    qxsim_verdict command, child;
  };
  const Verdicts cases[] = {
      {"its own kind", program(wide, served.machine, true), QXSIM_RUN, QXSIM_RUN},
      {"its own kind, static", program(wide, served.machine, false), QXSIM_REFUSE, QXSIM_RUN},
      {"the other word size", program(!wide, qxsim_sibling_machine(), true),
       wide ? QXSIM_HAND_OVER : QXSIM_RUN, wide ? QXSIM_REFUSE : QXSIM_RUN},
      {"another machine", program(true, EM_AARCH64, true), QXSIM_REFUSE, QXSIM_REFUSE},
      {"its machine with the other word size", program(!wide, served.machine, true), QXSIM_REFUSE,
       QXSIM_REFUSE},
  };
  for (const Verdicts& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qxsim_judge(&c.program, 1), c.command);
    EXPECT_EQ(qxsim_judge(&c.program, 0), c.child);
  }
}

// As execvp: a name with a slash is taken as it is; others are looked up in the search path, where
// only executable regular files count and an empty entry is the current directory.
TEST(ProgramCheckTest, FindsCommandsAsExecDoes) {
  const fs::path dir = workDir() / "path";
  fs::create_directories(dir / "a" / "tool");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  writeBytes(dir / "b" / "tool", script("#!/bin/sh\n"), false);
  writeBytes(dir / "c" / "tool", script("#!/bin/sh\n"));
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  EXPECT_EQ(findCommand("tool", path), (dir / "c" / "tool").string());
  EXPECT_EQ(findCommand("./tool", path), "./tool");
  EXPECT_FALSE(findCommand("missing", path));
  EXPECT_FALSE(findCommand("", path));
  EXPECT_EQ(findCommand("tool", (dir / "a").string() + "::" + (dir / "c").string()),
            (dir / "c" / "tool").string());
}

}  // namespace program_check_test
