// Whatever the client leaves in the shared block: raw bytes in every channel
// (flags set or not, texts unterminated), taken off and decoded the way the
// timer thread does it with the wrapper's options.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SHM_BLOCK block;
    static APP_CLIENT_SHM shm;
    shm.shm = &block;
    zelta_runtime::state.app_client_shm = &shm;
    zelta_runtime::state.options = ZELTA_OPTIONS{};
    zelta_runtime::state.options.take_control_msgs = 1;

    memset(&block, 0, sizeof(block));
    memcpy(&block, data, size < sizeof(block) ? size : sizeof(block));
    zelta_runtime::handle_heartbeat_msg();
    zelta_runtime::handle_control_msg();

    char out[MSG_CHANNEL_SIZE];
    GRAPHICS_MSG m;
    if (block.graphics_mode_request.get_msg(out)) {
        shm.decode_graphics_msg(out, m);
        if (m.mode < 0 || m.mode >= NGRAPHICS_MSGS) __builtin_trap();
    }
    if (strlen(m.window_station) > 255 || strlen(m.desktop) > 255 || strlen(m.display) > 255)
        __builtin_trap();
    return 0;
}
