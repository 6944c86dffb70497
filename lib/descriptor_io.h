// Writes to a file descriptor that are safe in a signal handler and between
// fork and exec: they use nothing but the system call itself. Below every
// other unit of lib/ that writes to descriptors (spawn, filesys, diagnostics).
#ifndef ZELTA_LIB_DESCRIPTOR_IO_H
#define ZELTA_LIB_DESCRIPTOR_IO_H

#include <stddef.h>

// Writes all n bytes of buf to the descriptor fd, going on after interrupted
// and short writes. True when every byte was written; false on another error
// (errno holds it).
bool write_all(int fd, const void* buf, size_t n);

#endif
