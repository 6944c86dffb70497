# 64-bit x86: the host's own compilers when the host is Debian on x86_64, so
# this build is not a cross build (and CTest runs its programs directly).
set(CMAKE_C_COMPILER x86_64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(ZELTA_PLATFORM x86_64-pc-linux-gnu CACHE STRING "The platform triplet shown by the version line")
