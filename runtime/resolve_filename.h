// Logical file names. A name in the slot directory may be the file itself, a
// symbolic link (used as it is), or a soft-link file whose first line holds
// <soft_link>real path</soft_link>; the real path may be relative to the
// current directory.
#ifndef ZELTA_RUNTIME_RESOLVE_FILENAME_H
#define ZELTA_RUNTIME_RESOLVE_FILENAME_H

#include <string>

// Writes the physical name (at most len-1 characters, terminated) into
// physical. Returns 0, or ERR_NULL if logical is null (physical is then
// untouched). A missing file resolves to its own name without delay.
int zelta_resolve_filename(const char* logical, char* physical, int len);

// The same with a string result; a soft-link value is cut to 1023 characters.
int zelta_resolve_filename_s(const char* logical, std::string& physical);

#endif
