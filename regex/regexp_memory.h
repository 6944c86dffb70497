// The regular-expression engine's allocator: every compiled pattern and every
// piece of search scratch memory comes from here.
#ifndef ZELTA_REGEX_REGEXP_MEMORY_H
#define ZELTA_REGEX_REGEXP_MEMORY_H

#include <cstddef>

// Plain malloc: null when the memory cannot be had.
void* re_malloc(size_t size);
// Plain free; a null block is ignored.
void re_cfree(void* block);

#endif
