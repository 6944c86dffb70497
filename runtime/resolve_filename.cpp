#include "runtime/resolve_filename.h"

#include <stdio.h>
#include <string.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"

static const char SOFT_LINK_TAG[] = "<soft_link>";

// The first line (at most 511 characters) of logical, when it is a file that
// can be read and not itself a symbolic link (a link is used as its name).
static bool read_first_line(const char* logical, char* line, int size) {
    if (is_symlink(logical)) return false;
    FILE* f = zelta_fopen(logical, "r");  // a missing file fails at once
    if (!f) return false;
    bool got = fgets(line, size, f) != nullptr;
    fclose(f);
    return got;
}

int zelta_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical) return ERR_NULL;
    if (!physical || len <= 0) return 0;
    strncpy(physical, logical, len - 1);
    physical[len - 1] = 0;
    char line[512];
    if (!read_first_line(logical, line, sizeof line)) return 0;
    parse_str(line, SOFT_LINK_TAG, physical, len);  // leaves physical alone when absent
    return 0;
}

int zelta_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    char line[512];
    if (!read_first_line(logical, line, sizeof line)) return 0;
    parse_str(line, SOFT_LINK_TAG, physical);
    return 0;
}
