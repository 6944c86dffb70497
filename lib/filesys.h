// File and directory operations for a slot directory that other processes
// (the client, the tasks) may touch at the same moment: renames and deletes
// retry for a while with random pauses, opens retry after an interrupted call,
// and streams opened here are close-on-exec, so programs started later do not
// inherit them. Results are 0 or a negative code of lib/error_numbers.h, or a
// pointer that is null on failure. No function keeps shared state; all may be
// called from any thread.
#ifndef ZELTA_LIB_FILESYS_H
#define ZELTA_LIB_FILESYS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// Opens path with a standard fopen mode. A mode containing 'r' fails at once,
// without retrying, when the path does not exist; an open interrupted by a
// signal is retried up to 5 times after random pauses of up to 1 s.
FILE* zelta_fopen(const char* path, const char* mode);

// 1 if path names an existing file or directory (symbolic links followed), else 0.
int zelta_file_exists(const char* path);

// 1 if path itself is a symbolic link (not followed), else 0.
int is_symlink(const char* path);

// Renames with rename(), falling back to the system's mv program (run directly,
// never through a shell, so any character in a name is passed unchanged; this
// also moves across file systems). Retries with random pauses of up to 2 s
// for 5 s. 0, or ERR_RENAME. May block for about 7 s.
int zelta_rename(const char* old_name, const char* new_name);

// Deletes path; 0 if it does not exist (a dangling symbolic link counts as
// missing and is left alone). Retries like zelta_rename. 0, or ERR_UNLINK.
int zelta_delete_file(const char* path);

// Copies src to dst, then gives dst the owner, group and permission bits of
// src (best effort). 0, ERR_FOPEN (either file could not be opened; dst
// is then not created) or ERR_FWRITE (a read or write failed midway).
int zelta_copy(const char* src, const char* dst);

// Replaces the file path whole with the n bytes of data, so that a crash or a
// full disk at any moment leaves the old file or the new one, never a torn
// one: the bytes go to temp_path, created new (whatever has that name, a
// link included, is removed first; then O_EXCL, never through a link; mode
// less the umask; close-on-exec), are flushed to the disk, and temp_path is
// renamed over path; the directory of path is then flushed so that the
// rename itself survives a crash (best effort). A link in path's place is
// replaced by the rename, never written through.
//
// A relative path is a file of the slot: its directories are reached below
// the working directory through no link and no ".." (lib/slot_file.h); an
// absolute one is the caller's own choice, and its directory part is opened
// as it stands. temp_path is taken the same way and should be in path's
// directory (a rename cannot cross file systems).
//
// 0; ERR_SLOT_FILE when either name is refused (a directory where the
// temporary file goes, a path through a link; *why, when given, says what
// was found); ERR_FOPEN when temp_path cannot be created, ERR_WRITE when the
// data cannot be written or flushed, ERR_RENAME when the rename fails. On a
// failure path is left as it was, a temp_path this call created is removed,
// and errno holds the cause.
//
// durable false skips both flushes (the file's and the directory's): a crash
// of the process still leaves the old file or the new one, but after a power
// loss the file may hold either, or nothing whole. For a file that matters
// only while the system runs (what to end after a crash of the writer), at
// no cost in disk waits.
int write_file_atomically(const char* path, const char* temp_path, const void* data, size_t n,
                          mode_t mode = 0666, std::string* why = nullptr, bool durable = true);

// What read_whole_file reads at most: far more than any /proc or cgroup
// file it is meant for.
constexpr size_t READ_WHOLE_FILE_MAX_BYTES = 16u << 20;

// Reads the file at path (relative to dir_fd when it is >= 0, else to the
// current directory) whole into out, going on after interrupted reads; meant
// for small files of the kernel (/proc, cgroup files), whose size is known
// only once they are read. False when it cannot be opened, a read fails, or
// it holds more than max_bytes (out then holds what was read). A file of the
// slot is read with slot_read_file (lib/slot_file.h) instead.
bool read_whole_file(int dir_fd, const char* path, std::string& out,
                     size_t max_bytes = READ_WHOLE_FILE_MAX_BYTES);

// Bytes the tree at dir takes on disk (allocated blocks; a file with several
// links counted once; symbolic links not followed; other file systems below
// dir left out). 0, or ERR_OPEN when dir cannot be read.
int dir_disk_usage(const char* dir, double& bytes);

// path (1024 bytes) = current directory + "/" + relname (just the directory
// when relname is empty); the empty string when the directory is unknown.
void relative_to_absolute(const char* relname, char* path);

// path as an absolute one: resolved through its links when it exists, else
// joined to the current directory (path itself when that is unknown).
std::string absolute_path(const std::string& path);

typedef DIR* DirHandle;

// Opens a directory listing; null on failure.
DirHandle dir_open(const char* path);
// Next name other than "." and ".." into name (when not null; at most len-1
// characters, terminated): 0, or ERR_NO_MORE_ENTRIES at the end.
int dir_scan(char* name, DirHandle dir, int len);
// Closes a listing; null is allowed.
void dir_close(DirHandle dir);

// Iterates over the names in one directory, skipping every name that begins
// with "." (unlike dir_scan). Belongs to one thread.
class DirScanner {
   public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // True with the next name; false at the end or if the directory could not be opened.
    bool scan(std::string& name);

   private:
    DIR* dirp;
};

// A per-process advisory write lock (fcntl) on one file. Another process
// cannot take it while it is held; it disappears when fd is closed, also at
// process death. Belongs to one thread.
struct FILE_LOCK {
    int fd;       // descriptor of the open lock file; -1 when not open
    bool locked;  // true while the lock is held

    FILE_LOCK();
    ~FILE_LOCK();  // closes fd if open (releasing the lock; the file stays)
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens filename (a relative name: below the working directory through
    // no link, as open_path_parent takes it) and takes the lock. The lock
    // file is never reached through a link: a link, or anything but a
    // regular file of one link, of its name cannot be another wrapper's
    // lock, and is removed and the lock file made anew. 0; ERR_OPEN if the
    // file cannot be opened or created (a directory of its name, a path
    // through a link); ERR_FLOCK if another process holds the lock (the file
    // stays open in fd for a later attempt).
    int lock(const char* filename);
    // Closes fd (releasing the lock) and deletes the file. Always 0.
    int unlock(const char* filename);
};

#endif
