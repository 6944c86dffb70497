// Error output of the regular-expression engine.
#ifndef ZELTA_WRAPPER_REGEXP_REPORT_H
#define ZELTA_WRAPPER_REGEXP_REPORT_H

// Writes "REGEXP ERROR: <message>\n" to standard error.
void re_report(const char* message);

#endif
