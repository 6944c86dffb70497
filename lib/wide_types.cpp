// Archive members and checkpoints grow past 2 GiB, and times pass 2038: every
// build, 32-bit ones too, must have the 64-bit off_t and time_t (the build
// asks for them with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 there). The
// definitions apply to every source alike, so checking them here checks all.
#include <sys/types.h>

#include <ctime>

static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (_FILE_OFFSET_BITS=64)");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64)");
