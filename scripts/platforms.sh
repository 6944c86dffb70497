# The platforms a release is built for, in one place (sourced, not run): each
# has its toolchain file, cmake/toolchains/PLATFORM.cmake.
release_platforms=(x86_64-pc-linux-gnu aarch64-unknown-linux-gnu arm-unknown-linux-gnueabihf
                   i686-pc-linux-gnu)
# The ones of another processor than this machine's: their programs run here
# under qemu-user.
foreign_platforms=(aarch64-unknown-linux-gnu arm-unknown-linux-gnueabihf i686-pc-linux-gnu)

# qemu_of PLATFORM: the qemu-user program that runs its programs here; none
# for this machine's own processor.
qemu_of() {
    case $1 in
    aarch64-unknown-linux-gnu) echo qemu-aarch64-static ;;
    arm-unknown-linux-gnueabihf) echo qemu-arm-static ;;
    i686-pc-linux-gnu) echo qemu-i386-static ;;
    esac
}

# take_platform NAME LIST...: appends NAME to the array `platforms` when it is
# one of LIST; otherwise names LIST and returns 1.
take_platform() {
    local name=$1
    shift
    case " $* " in
    *" $name "*) platforms+=("$name") ;;
    *) echo "unknown platform: $name (platforms: $*)" >&2; return 1 ;;
    esac
}
