// A slot prepared for the runtime as the client prepares it, and the options
// the wrapper starts the runtime with: for the tests of the runtime itself.
#ifndef ZELTA_TESTS_SUPPORT_RUNTIME_SLOT_H
#define ZELTA_TESTS_SUPPORT_RUNTIME_SLOT_H

#include <string>

#include "runtime/zelta_api.h"
#include "slot.h"

namespace zt {

// The options of the wrapper's runtime: main program, heartbeat watched,
// control requests taken.
ZELTA_OPTIONS driver_options();

// Writes what the client leaves in a slot before it starts the program:
// "init_data.xml" naming the memory-mapped block (extra elements go inside
// <app_init_data>) and the block itself, all zero.
void make_client_slot(const Slot& slot, const std::string& extra = "");

// A slot with the client's files already written.
struct RuntimeSlot : Slot {
    explicit RuntimeSlot(const std::string& extra = "") { make_client_slot(*this, extra); }
    // How many times text occurs in the file.
    int count(const std::string& file, const std::string& text) const;
};

}  // namespace zt

#endif
