// Creating the file that an archive is written to.
#ifndef ZELTA_ZIP_ARCHIVE_FILE_H
#define ZELTA_ZIP_ARCHIVE_FILE_H

// Creates `path` as a new, empty regular file open for writing, never
// through a symbolic link of that name (a task may leave one, pointing
// anywhere): whatever has the name is removed first, then the file is
// created with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0666 less the umask.
// Returns 0 with *fd set (close-on-exec, the caller closes it), or
// ERR_UNLINK (the old name could not be removed) or ERR_FOPEN, with errno
// telling why.
int create_new_archive_file(const char* path, int* fd);

#endif
