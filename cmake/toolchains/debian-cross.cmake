# The part every foreign toolchain file shares: Debian's cross compilers
# (crossbuild-essential-ARCH) and the foreign -dev packages installed
# multiarch (libdeflate-dev:ARCH and the like, under /usr/lib/GNU_TYPE), so
# headers come from /usr/include and libraries from that architecture's
# directory. Before including it a toolchain file sets:
#   zelta_gnu_type   Debian's GNU type, the compilers' prefix (aarch64-linux-gnu)
#   zelta_processor  CMAKE_SYSTEM_PROCESSOR
#   zelta_qemu       the qemu-user program that runs the built programs here,
#                    which CTest uses to run the unit tests
# scripts/install_deps.sh --cross installs all of it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${zelta_processor})
set(CMAKE_C_COMPILER ${zelta_gnu_type}-gcc)
set(CMAKE_CXX_COMPILER ${zelta_gnu_type}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${zelta_gnu_type})

set(CMAKE_FIND_ROOT_PATH /usr/${zelta_gnu_type})
set(CMAKE_LIBRARY_PATH /usr/lib/${zelta_gnu_type})
set(CMAKE_INCLUDE_PATH /usr/include/${zelta_gnu_type} /usr/include)
# Build tools (git, the host's programs) come from the host; libraries,
# headers and packages' CMake files are searched for in both places, the
# foreign ones first since CMAKE_LIBRARY_ARCHITECTURE names their directory.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(zelta_qemu_path ${zelta_qemu})
if(zelta_qemu_path)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${zelta_qemu_path})
else()
  # Still builds; only running the built programs here needs qemu.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${zelta_qemu})
endif()
