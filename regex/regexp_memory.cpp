/*
 * Forwards both calls to the C heap and keeps no state.
 */
#include "regex/regexp_memory.h"

#include <cstdlib>

void* re_malloc(size_t size) { return malloc(size); }

void re_cfree(void* block) { free(block); }
