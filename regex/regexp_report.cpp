/*
 * Logs the message as an argument, so its percent signs print literally.
 */
#include "regex/regexp_report.h"

#include <cstdio>

#include "lib/diagnostics.h"

void re_report(const char* message) { zelta_log_plain("REGEXP ERROR: %s", message); }
