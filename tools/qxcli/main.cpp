// The qxcli program: everything but the process's streams is in qxcli_core.
#include <iostream>

#include "qxcli.h"

int main(int argc, char** argv) { return qxcli_main(argc, argv, std::cout, std::cerr); }
