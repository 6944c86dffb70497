// Error output of the regular-expression engine.
#ifndef ZELTA_REGEX_REGEXP_REPORT_H
#define ZELTA_REGEX_REGEXP_REPORT_H

// Writes "REGEXP ERROR: <message>\n" to standard error.
void re_report(const char* message);

#endif
