#include "lib/version.h"

// The build system defines these for this file alone, so that a new commit
// recompiles nothing else.
#ifndef ZELTA_VERSION
#define ZELTA_VERSION "unknown"
#endif
#ifndef ZELTA_PLATFORM
#define ZELTA_PLATFORM "unknown-platform"
#endif
#ifndef ZELTA_LINKAGE
#define ZELTA_LINKAGE "dynamic"
#endif
#ifndef ZELTA_COMMIT
#define ZELTA_COMMIT ""
#endif

const char* zelta_version() { return ZELTA_VERSION; }

std::string zelta_build_line(const char* program) {
    std::string line =
        std::string(program) + " " + ZELTA_VERSION + " (" + ZELTA_PLATFORM + ", " + ZELTA_LINKAGE;
    if (*ZELTA_COMMIT) line += std::string(", commit ") + ZELTA_COMMIT;
    return line + ")";
}
