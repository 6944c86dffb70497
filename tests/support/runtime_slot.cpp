/*
 * Fills a slot with the files the runtime expects and gives the options to start it with.
 */
#include "runtime_slot.h"

#include "runtime/app_ipc.h"

namespace zt {

ZELTA_OPTIONS driver_options() {
    ZELTA_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.take_control_msgs = 1;
    return o;
}

void make_client_slot(const Slot& slot, const std::string& extra) {
    slot.write("init_data.xml",
               "<app_init_data>\n<shm_key>-1</shm_key>\n" + extra + "</app_init_data>\n");
    // Written at full size, since touching a mapping beyond the end of its file raises SIGBUS.
    slot.write(MMAPPED_FILE_NAME, std::string(SHM_BLOCK_SIZE, '\0'));
}

int RuntimeSlot::count(const std::string& file, const std::string& text) const {
    std::string s = read(file);
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) n++;
    return n;
}

}  // namespace zt
