// The block of shared memory through which the zelta client and the
// application talk: eight one-slot mailboxes (channels) of 1024 bytes each,
// how the block is attached, and the texts that travel through it.
//
// The client creates the block; the application only attaches it and keeps it
// until the process ends. Each channel has exactly one sending and one
// receiving side (one process, and inside the application one thread).
#ifndef ZELTA_RUNTIME_APP_IPC_H
#define ZELTA_RUNTIME_APP_IPC_H

#include <cstddef>

constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int MSG_MAX_LEN = MSG_CHANNEL_SIZE - 2;  // 1022 characters of text
constexpr int SHM_BLOCK_SIZE = 8192;

// Name of the memory-mapped file in the slot directory (shared-memory key -1).
#define MMAPPED_FILE_NAME "zelta_mmap_file"

// One mailbox. buf[0] is the message-present flag (0 empty, 1 full), bytes
// 1..1023 the NUL-terminated text. The sender writes the text and then sets the
// flag with release ordering; the receiver reads the flag with acquire ordering,
// copies the text and then clears the flag. No lock is used, and a sender never
// waits: a full channel refuses the new message.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Copies text (cut to 1022 characters) and raises the flag; false, with
    // nothing changed, when a message is still waiting.
    bool send_msg(const char* text);
    // The same without looking at the flag: a waiting message is replaced.
    void send_msg_overwrite(const char* text);
    // Copies the waiting message into out (at least MSG_MAX_LEN + 1 bytes) and
    // empties the channel; false, with out untouched, when there is none.
    bool get_msg(char* out);
    // True when a message is waiting (flag byte set).
    bool has_msg() const;
};

// The whole block; no header and no padding.
struct SHM_BLOCK {
    MSG_CHANNEL control_request;        // client to application
    MSG_CHANNEL control_reply;          // application to client (unused)
    MSG_CHANNEL graphics_mode_request;  // client to application
    MSG_CHANNEL graphics_mode_reply;    // application to client
    MSG_CHANNEL heartbeat;              // client to application
    MSG_CHANNEL app_status;             // application to client
    MSG_CHANNEL trickle_up;             // application to client
    MSG_CHANNEL trickle_down;           // client to application
};

static_assert(sizeof(SHM_BLOCK) == SHM_BLOCK_SIZE, "the block is 8192 bytes");
static_assert(offsetof(SHM_BLOCK, graphics_mode_reply) == 3072, "channel offsets are fixed");
static_assert(offsetof(SHM_BLOCK, trickle_down) == 7168, "channel offsets are fixed");

// Graphics modes, indexes into xml_graphics_modes.
constexpr int MODE_UNSUPPORTED = 0;
constexpr int MODE_HIDE_GRAPHICS = 1;
constexpr int MODE_WINDOW = 2;
constexpr int MODE_FULLSCREEN = 3;
constexpr int MODE_BLANKSCREEN = 4;
constexpr int MODE_REREAD_PREFS = 5;
constexpr int MODE_QUIT = 6;
constexpr int NGRAPHICS_MSGS = 7;

extern const char* const xml_graphics_modes[NGRAPHICS_MSGS];

// A decoded graphics-mode request; all zero after construction.
struct GRAPHICS_MSG {
    int mode;
    char window_station[256];
    char desktop[256];
    char display[256];
    GRAPHICS_MSG();
};

// The application's handle on the block. The mapping is never released; it
// ends with the process.
struct APP_CLIENT_SHM {
    SHM_BLOCK* shm;
    APP_CLIENT_SHM() : shm(nullptr) {}

    // Sets all 8192 bytes of the block to 0.
    void reset_msgs();
    // Reads the optional <window_station>, <desktop> and <display> elements
    // (an absent one keeps its previous content) and the mode: the highest
    // index whose text occurs in text, 0 when none does.
    void decode_graphics_msg(const char* text, GRAPHICS_MSG& m);
};

// Maps an existing file (created by the client) read-write and shared. The
// file must hold the whole block: an empty file or one shorter than 8192
// bytes is refused. 0, or ERR_SHMEM with *pp null.
int attach_shmem_mmap(const char* path, void** pp);

// Attaches the existing System V segment with this key. 0; ERR_SHMEM when there is
// no such segment or it is smaller than the block; ERR_SHMAT when attaching fails.
int attach_shmem(int key, void** pp);

// Status messages on app_status. Both write at most len - 1 characters into
// buf (always terminated) and return the length of the text.
//
// The timer thread's form: fraction_done < 0 means unknown and is left out;
// otherwise it is already scaled into the job's fraction range.
int format_timer_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                            bool want_network, double fraction_done, double bytes_sent,
                            double bytes_received);
// The form of zelta_report_app_status_aux: the fraction unscaled, always there.
int format_app_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received);

#endif
