/*
 * Moves short texts through one-slot mailboxes in memory shared with the client, attaches that
 * memory, and builds the status texts sent in it. A sender fills the text bytes and then raises
 * the flag byte; the receiver copies the text out and then lowers it, so the flag says which side
 * may touch the text. The block comes either from a mapped file or from a System V segment. The
 * status formatters pass a running length from one helper to the next, so that a full buffer cuts
 * the text and stays terminated.
 */
#include "runtime/app_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"

const char* const xml_graphics_modes[NGRAPHICS_MSGS] = {
    "<mode_unsupported/>", "<mode_hide_graphics/>", "<mode_window/>", "<mode_fullscreen/>",
    "<mode_blankscreen/>", "<reread_prefs/>",       "<mode_quit/>",
};

// The flag byte is the only handshake with the other process: it is published
// after the text (release) and read before the text (acquire).
static char load_flag(const char* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
static void store_flag(char* flag, char v) { __atomic_store_n(flag, v, __ATOMIC_RELEASE); }

// Needs MSG_MAX_LEN + 1 bytes at dst. For a channel, dst is buf + 1, so a text of 1022 characters
// puts its terminator in buf[1023], the last byte of the channel.
static void copy_text(char* dst, const char* text) {
    size_t n = strnlen(text, MSG_MAX_LEN);
    memcpy(dst, text, n);
    dst[n] = 0;
}

bool MSG_CHANNEL::send_msg(const char* text) {
    // Checking and then writing without a lock works because a channel has one sender: between the
    // two steps the receiver can only empty the channel, not fill it.
    if (load_flag(&buf[0])) return false;
    send_msg_overwrite(text);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* text) {
    copy_text(buf + 1, text);
    store_flag(&buf[0], 1);
}

bool MSG_CHANNEL::get_msg(char* out) {
    if (!load_flag(&buf[0])) return false;
    // The client may have left anything in the text bytes; never read past the
    // channel even when its terminator is missing.
    copy_text(out, buf + 1);
    // Cleared only after the copy, because a cleared flag lets the sender write new text over
    // these bytes.
    store_flag(&buf[0], 0);
    return true;
}

bool MSG_CHANNEL::has_msg() const { return load_flag(&buf[0]) != 0; }

// Clearing the first byte makes each string empty; the other bytes of the arrays are not set.
GRAPHICS_MSG::GRAPHICS_MSG() : mode(0) {
    window_station[0] = 0;
    desktop[0] = 0;
    display[0] = 0;
}

// Zeroed flag bytes make all eight channels empty. shm must point to an attached block by then,
// since the constructor leaves it null.
void APP_CLIENT_SHM::reset_msgs() { memset(shm, 0, sizeof(SHM_BLOCK)); }

void APP_CLIENT_SHM::decode_graphics_msg(const char* text, GRAPHICS_MSG& m) {
    parse_str(text, "<window_station>", m.window_station, sizeof(m.window_station));
    parse_str(text, "<desktop>", m.desktop, sizeof(m.desktop));
    parse_str(text, "<display>", m.display, sizeof(m.display));
    // Reset here, so a text without a mode element does not keep the mode of an earlier message.
    m.mode = 0;
    // There is no break, so a later match replaces an earlier one: a text with both <mode_window/>
    // (2) and <mode_quit/> (6) gives 6.
    for (int i = 0; i < NGRAPHICS_MSGS; i++) {
        if (strstr(text, xml_graphics_modes[i])) m.mode = i;
    }
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMEM;
    struct stat st;
    // A file shorter than the block cannot hold it: touching the missing
    // pages would end the process with SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_size < SHM_BLOCK_SIZE) {
        close(fd);
        return ERR_SHMEM;
    }
    // Maps the whole file, which may be longer than the block. MAP_SHARED makes the writes of each
    // process visible to the other.
    void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so it is closed whether mmap worked or not.
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMEM;
    *pp = p;
    return 0;
}

int attach_shmem(int key, void** pp) {
    // Size 0 and no IPC_CREAT: this finds an existing segment of whatever size and never makes
    // one.
    int id = shmget((key_t)key, 0, 0);
    if (id < 0) {
        zelta_log_plain("shmget in attach_shmem: %s", strerror(errno));
        return ERR_SHMEM;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < (size_t)SHM_BLOCK_SIZE) {
        zelta_log_plain("attach_shmem: segment of %zu bytes is smaller than %d",
                        (size_t)ds.shm_segsz, SHM_BLOCK_SIZE);
        return ERR_SHMEM;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure with the address -1, not with null.
    if (p == (void*)-1) {
        zelta_log_plain("shmat: %s", strerror(errno));
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

// Appends to buf like snprintf, never past len; returns the new length.
static int append(char* buf, int len, int used, const char* fmt, double v) {
    // No room is left for even one character before the terminator, so the text stays as it is.
    if (used >= len - 1) return used;
    CLocaleScope c_numbers;  // the client reads a decimal point
    int n = snprintf(buf + used, (size_t)(len - used), fmt, v);
    if (n < 0) return used;
    // snprintf returns the length the full text would have had. With len 10, used 0 and a text of
    // 40 characters, 9 are stored and 9 is returned, not 40.
    return used + n < len - 1 ? used + n : len - 1;
}

static int format_head(char* buf, int len, double cpu_time, double checkpoint_cpu_time) {
    if (len <= 0) return 0;
    // Ends the text even when len is 1, where append returns without writing.
    buf[0] = 0;
    int used = append(buf, len, 0, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
    return append(buf, len, used, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                  checkpoint_cpu_time);
}

static int format_bytes(char* buf, int len, int used, double bytes_sent, double bytes_received) {
    // A count of zero is left out of the message altogether.
    if (bytes_sent != 0) used = append(buf, len, used, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received != 0)
        used = append(buf, len, used, "<bytes_received>%f</bytes_received>\n", bytes_received);
    return used;
}

int format_timer_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                            bool want_network, double fraction_done, double bytes_sent,
                            double bytes_received) {
    int used = format_head(buf, len, cpu_time, checkpoint_cpu_time);
    if (len <= 0) return 0;
    if (want_network && used < len - 1) {
        snprintf(buf + used, (size_t)(len - used), "%s", "<want_network>1</want_network>\n");
        // Measures what was really stored, as the line may have been cut.
        used += (int)strlen(buf + used);
    }
    if (fraction_done >= 0)
        used = append(buf, len, used, "<fraction_done>%e</fraction_done>\n", fraction_done);
    return format_bytes(buf, len, used, bytes_sent, bytes_received);
}

int format_app_status_msg(char* buf, int len, double cpu_time, double checkpoint_cpu_time,
                          double fraction_done, int other_pid, double bytes_sent,
                          double bytes_received) {
    int used = format_head(buf, len, cpu_time, checkpoint_cpu_time);
    if (len <= 0) return 0;
    used = append(buf, len, used, "<fraction_done>%e</fraction_done>\n", fraction_done);
    // A pid of 0 means there is no other process to report, and the element is left out.
    if (other_pid != 0 && used < len - 1) {
        int n =
            snprintf(buf + used, (size_t)(len - used), "<other_pid>%d</other_pid>\n", other_pid);
        if (n > 0) used = used + n < len - 1 ? used + n : len - 1;
    }
    return format_bytes(buf, len, used, bytes_sent, bytes_received);
}
