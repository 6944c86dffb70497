// The wrapper's own files in a slot directory that a task may have filled
// with traps: a symbolic link named like the checkpoint, a FIFO named like
// the family record, a hard link to a file of the volunteer's home named
// like the run log. Every file the wrapper opens in a slot goes through
// here, so that nothing the slot holds makes it read, write, block on or
// signal anything outside the slot, whether the job ran confined or not.
//
// A name is resolved below a directory (the working directory, or a
// descriptor), one component at a time, and no component may be a symbolic
// link, ".." or absolute: the file reached is always inside. The file must
// then be a regular file; one the wrapper writes must have a single link,
// and one it reads is read up to a bound. A file the wrapper replaces is
// written under a temporary name created new (O_EXCL, after whatever had
// the name is removed) and renamed over its name, so a link in its place is
// replaced, never written through.
//
// Results are 0 or a negative error code: ERR_FOPEN when the file does not
// exist (or cannot be created), ERR_SLOT_FILE when it is refused; `why`
// then says what was found ("a symbolic link", "a FIFO", "a file with 2 hard
// links", "larger than 1048576 bytes", ...), for a line that names the file
// (log_slot_damaged). Opens
// retry after interrupted calls, descriptors are close-on-exec and never
// become a controlling terminal. Any thread; no shared state.
#ifndef ZELTA_LIB_SLOT_FILE_H
#define ZELTA_LIB_SLOT_FILE_H

#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// What a record of the wrapper in the slot may hold at most when it is read
// whole (checkpoint, family record, initial file list, markers).
constexpr size_t SLOT_RECORD_MAX_BYTES = 1 << 20;

// What job.xml and init_data.xml, the client's files in the slot, may hold
// at most when they are read (a project's preferences included).
constexpr size_t SLOT_CLIENT_FILE_MAX_BYTES = 16u << 20;

// openat with O_CLOEXEC and O_NOCTTY added, again after an interrupted
// call: the open every call here makes.
int open_retrying(int dir_fd, const char* name, int flags, mode_t mode);

// Takes O_NONBLOCK off an open descriptor (a file opened so that a FIFO
// would not hold the open).
void clear_nonblocking(int fd);

// What a stat result is, in words ("a symbolic link", "a directory", "a
// FIFO", "a socket", "a character device", "a block device", "a regular
// file").
const char* slot_file_kind(const struct stat& st);

// Opens `name` below dir_fd (AT_FDCWD: the working directory) for reading:
// a regular file, reached without following any link; the open never
// blocks (a FIFO is refused, not waited on), and what is not a regular file
// when looked at first is never opened (opening a device may act on it).
// 0 with fd set.
int slot_open_read(int dir_fd, const char* name, int& fd, std::string& why);

// Reads `name` whole into out, at most max_bytes (a larger file is refused
// without reading it all). With single_link, a file with other hard links
// is refused too: a record the wrapper wrote (through a rename) has one, so
// more are another's file linked in. 0; ERR_FOPEN when it is missing or
// cannot be read (errno tells why); ERR_SLOT_FILE when it is refused.
int slot_read_file(int dir_fd, const char* name, std::string& out, size_t max_bytes,
                   std::string& why, bool single_link = false);

// Opens `name` for appending, creating it (mode, less the umask) when it is
// missing: a regular file with one link. Nothing is truncated or written
// when it is refused. 0 with fd set.
int slot_open_append(int dir_fd, const char* name, mode_t mode, int& fd, std::string& why);

// Creates `name` as a new, empty regular file for writing, after removing
// whatever has the name (a file, a link, a FIFO; a directory is refused).
// 0 with fd set.
int slot_create_new(int dir_fd, const char* name, mode_t mode, int& fd, std::string& why);

// Opens the directory holding `name` (its components below dir_fd, none a
// link) and sets leaf to the last component: what the calls above do first,
// for a caller that goes on with *at calls. 0 with parent_fd set (to be
// closed; a duplicate of dir_fd when name has a single component, or
// AT_FDCWD's "." opened).
int slot_open_parent(int dir_fd, const char* name, int& parent_fd, std::string& leaf,
                     std::string& why);

// lstat of `name` below dir_fd, through no link: 0 with st set, ERR_FOPEN
// when it is missing, ERR_SLOT_FILE when a directory on the way is a link.
int slot_lstat(int dir_fd, const char* name, struct stat& st, std::string& why);

// The directory holding `path`, a name the caller chose on purpose (a
// record of its own, a file named by job.xml): an absolute path's directory
// part is the caller's and is opened as it stands, links and all; a relative
// one is resolved below the working directory as slot_open_parent does. The
// leaf is never resolved here: pass parent_fd and leaf to the calls above,
// which hold it to their rules. A leaf that is empty, "." or ".." is
// refused. 0 with parent_fd set (to be closed).
int open_path_parent(const char* path, int& parent_fd, std::string& leaf, std::string& why);

// The run-log line for a file of the wrapper that was refused:
// "slot damaged: NAME is WHY; nothing is read or written through it".
void log_slot_damaged(const char* name, const std::string& why);

#endif
