// The qxcli program: everything but the process's streams is in qxcli_core.
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "qxcli.h"

int main(int argc, char** argv) {
  return qxcli_main(argc, argv, std::cout, std::cerr, [] {
    // std::cout writes through stdout: an earlier write error or a failing close both count.
    const bool failedBefore = std::ferror(stdout) != 0;
    const bool closed = std::fclose(stdout) == 0;
    return closed && !failedBefore;
  });
}
