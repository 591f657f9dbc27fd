# s390x (64-bit, big-endian) cross build of the byte-order suite (tests/endian
# built on its own), run under user-mode qemu. The compiler is Debian's
# s390x-linux-gnu-g++ where it is installed, otherwise clang++ aimed at
# s390x; either links against Debian's s390x cross libraries in
# /usr/s390x-linux-gnu (scripts/setup.sh installs them and qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QX_CROSS_TRIPLE s390x-linux-gnu)
set(QX_CROSS_ROOT /usr/${QX_CROSS_TRIPLE})

find_program(QX_CROSS_GXX ${QX_CROSS_TRIPLE}-g++)
find_program(QX_CROSS_GCC ${QX_CROSS_TRIPLE}-gcc)
if(QX_CROSS_GXX AND QX_CROSS_GCC)
  set(CMAKE_CXX_COMPILER ${QX_CROSS_GXX})
  set(CMAKE_C_COMPILER ${QX_CROSS_GCC})
else()
  # Debian's cross g++ conflicts with gcc-multilib, which the i386 build needs.
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER_TARGET ${QX_CROSS_TRIPLE})
  set(CMAKE_C_COMPILER_TARGET ${QX_CROSS_TRIPLE})
endif()

set(CMAKE_FIND_ROOT_PATH ${QX_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and test discovery) run the s390x programs through qemu; no binfmt registration needed.
find_program(QX_QEMU_S390X qemu-s390x)
if(QX_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_QEMU_S390X} -L ${QX_CROSS_ROOT})
endif()
