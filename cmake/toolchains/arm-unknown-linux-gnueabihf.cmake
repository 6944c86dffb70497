# 32-bit ARM with hardware floating point (ARMv7 boards), with Debian's
# crossbuild-essential-armhf. A 32-bit target: CMakeLists.txt asks for 64-bit
# file offsets and times.
set(zelta_gnu_type arm-linux-gnueabihf)
set(zelta_processor arm)
set(zelta_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(ZELTA_PLATFORM arm-unknown-linux-gnueabihf CACHE STRING "The platform triplet shown by the version line")
