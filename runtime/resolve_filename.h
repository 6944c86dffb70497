// Logical file names. A name in the slot directory may be the file itself, a
// symbolic link (used as it is), or a soft-link file whose first line holds
// <soft_link>real path</soft_link>; the real path may be relative to the
// current directory.
#ifndef ZELTA_RUNTIME_RESOLVE_FILENAME_H
#define ZELTA_RUNTIME_RESOLVE_FILENAME_H

#include <string>

// Writes the physical name (at most len-1 characters, terminated) into
// physical. Returns 0, or ERR_NULL if logical is null (physical is then
// untouched). A missing file resolves to its own name without delay; so does
// anything but a regular file (a FIFO is never waited on, a device never
// read).
int zelta_resolve_filename(const char* logical, char* physical, int len);

// The same with a string result; a soft-link value is cut to 1023 characters.
int zelta_resolve_filename_s(const char* logical, std::string& physical);

// Opens the logical name `name` as a stream the wrapper hands to a task: for
// reading, or with `output` for appending (created, mode 0666 less the
// umask, when missing), in a slot whose files a task may have laid as
// traps.
//
// An absolute name is opened as given: job.xml chose it. A relative name is
// a file below dir_fd (AT_FDCWD: the working directory), reached and opened
// with the checks of lib/slot_file.h: no link followed, a regular file, one
// link for output. When its first line holds a <soft_link> element, the
// link's target (relative to dir_fd, or absolute) is opened instead:
//   - within == nullptr: as given, wherever it leads (the job's own links);
//   - otherwise only when the directory holding the target lies inside the
//     directory `within`, wherever the path's links lead on the way; the
//     target itself is then opened with the same checks. "" follows no
//     soft link.
// The result is 0 with fd set (close-on-exec, blocking); ERR_FOPEN when the
// file is missing or cannot be opened, ERR_SLOT_FILE when it is refused,
// with why saying what was found. physical is always set: the path opened
// or refused (the target for a soft link). Any thread; no shared state.
int zelta_open_logical_file(int dir_fd, const char* name, bool output, const char* within, int& fd,
                            std::string& physical, std::string& why);

#endif
