// Feeds arbitrary bytes to the init data reader as the contents of
// init_data.xml. Run with -close_fd_mask=2 to silence the reader's messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; an empty file is covered by any
    // input that ends early.
    if (size == 0) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    APP_INIT_DATA ai;
    parse_init_data_file(f, ai);
    // A copy must own its own project preferences.
    APP_INIT_DATA copy(ai);
    copy = ai;
    fclose(f);
    return 0;
}
