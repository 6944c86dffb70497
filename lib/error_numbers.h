// Error codes shared by every part of the wrapper. Results are 0 for
// success or one of these negative values; nothing else crosses an interface.
#ifndef ZELTA_LIB_ERROR_NUMBERS_H
#define ZELTA_LIB_ERROR_NUMBERS_H

constexpr int ERR_MALLOC = -101;           // memory could not be allocated
constexpr int ERR_WRITE = -103;            // a message could not be sent, or a write failed
constexpr int ERR_FWRITE = -105;           // a write came up short
constexpr int ERR_FOPEN = -108;            // a file could not be opened or created
constexpr int ERR_RENAME = -109;           // a rename failed
constexpr int ERR_UNLINK = -110;           // a delete failed
constexpr int ERR_XML_PARSE = -112;        // unexpected XML tag or syntax
constexpr int ERR_NULL = -116;             // a required name is null
constexpr int ERR_TABLE_FULL = -118;       // a fixed-size table is full
constexpr int ERR_OPEN = -121;             // a file could not be opened at the system level
constexpr int ERR_READ_LINE = -139;        // a line could not be read
constexpr int ERR_NO_MORE_ENTRIES = -143;  // end of a directory listing
constexpr int ERR_SHMEM = -144;            // shared memory could not be obtained or mapped
constexpr int ERR_SHMAT = -146;            // a System V segment could not be attached
constexpr int ERR_FORK = -147;             // no child process could be created
constexpr int ERR_EXEC = -148;             // a program could not be executed
constexpr int ERR_FLOCK = -154;            // a file lock could not be taken
constexpr int ERR_NOT_FOUND = -161;        // not found
constexpr int ERR_INVALID_PARAM = -178;    // invalid parameter
constexpr int ERR_OPTION_OFF = -191;       // the option that the operation needs is off
constexpr int ERR_DUPLICATE = -220;        // a coprocessor of that type is already recorded
// A failure already reported that ends the wrapper at once with exit status
// 1, without the runtime's finish steps (main does it; below main nothing
// ends the process).
constexpr int ERR_ENDS_WRAPPER = -232;
// A file the wrapper keeps in the slot is not what it wrote: a symbolic link,
// a FIFO, a device, a directory, a file with other hard links, or larger
// than such a file can be (lib/slot_file.h). Nothing is read or written
// through it.
constexpr int ERR_SLOT_FILE = -233;
// The slot's file system is full (ENOSPC, EDQUOT): nothing is lost, and the
// job is started again once there is room, through a temporary exit.
constexpr int ERR_NO_SPACE = -234;
// The client's quit, abort or lost heartbeat, or a stop signal to the
// wrapper, ended what was under way; the checkpoint stays for a restart.
constexpr int ERR_JOB_STOPPED = -235;

#endif
