# 64-bit ARM (boards and servers), with Debian's crossbuild-essential-arm64.
set(zelta_gnu_type aarch64-linux-gnu)
set(zelta_processor aarch64)
set(zelta_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(ZELTA_PLATFORM aarch64-unknown-linux-gnu CACHE STRING "The platform triplet shown by the version line")
