# 32-bit x86, with Debian's crossbuild-essential-i386. A 32-bit target:
# CMakeLists.txt asks for 64-bit file offsets and times. An x86_64 kernel with
# 32-bit support runs these programs itself; CTest still goes through qemu so
# that every foreign build is tested the same way.
set(zelta_gnu_type i686-linux-gnu)
set(zelta_processor i686)
set(zelta_qemu qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(ZELTA_PLATFORM i686-pc-linux-gnu CACHE STRING "The platform triplet shown by the version line")
