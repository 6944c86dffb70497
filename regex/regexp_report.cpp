#include "regex/regexp_report.h"

#include <cstdio>

void re_report(const char* message) { fprintf(stderr, "REGEXP ERROR: %s\n", message); }
