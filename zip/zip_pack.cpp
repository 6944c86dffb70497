// Packing for the archive facade: what "zip -j9q" does, with the Deflate
// work spread over threads.
//
// Every member is cut into pieces of a fixed size; libdeflate compresses each
// piece on its own, at a level chosen from the piece's bytes (choose_level), except the most
// repetitive pieces, which zlib compresses with the 32 KiB before them as its history
// (compress_primed). A piece that is not its member's last is made joinable: the final-block bit of
// its last Deflate block is cleared and an empty stored block (what zlib's Z_SYNC_FLUSH writes)
// brings it to a byte boundary, so the pieces of a member concatenate into one valid Deflate
// stream. The pieces and their compressed bytes depend only on the files and the piece size, never
// on the thread count or on which thread did the work, so neither do the archive's bytes. Worker
// threads only read and compress; the calling thread opens the files in list order and writes the
// finished pieces in that order through minizip's raw mode, which stores pre-compressed data as it
// is.
#include "zip/zip_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/zip.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/slot_file.h"
#include "zip/archive_file.h"
#include "zip/zip_format.h"

namespace {

constexpr size_t DEFAULT_PIECE_SIZE = 1 << 20;
constexpr size_t MIN_PIECE_SIZE = 1024;
constexpr size_t MAX_PIECE_SIZE = 256 << 20;  // zlib and minizip take 32-bit lengths
constexpr int MAX_THREADS = 64;
constexpr int PROBE_LEVEL = 1;     // the cheap first pass that chooses the effort
constexpr int MAX_LEVEL = 12;      // libdeflate's highest
constexpr int RECORDED_LEVEL = 9;  // what the headers record: "maximum" compression
constexpr int PRIMED_LEVEL = 7;    // zlib's, for the pieces that compress_primed takes
constexpr size_t HISTORY = 32768;  // Deflate's window: what a primed piece may refer back to

// "Version made by": Unix, format version 3.0.
constexpr uLong VERSION_MADE_BY = (HOST_UNIX << 8) | 30;

// ZIP64 sizes must be chosen before a member's compressed size is known;
// Deflate adds at most about 0.1% to incompressible data, so a member this
// close to 4 GiB gets them.
constexpr uint64_t ZIP64_FROM = 0xFFFFFFFFull - (64ull << 20);

// What a queued piece is counted as at least, for its bookkeeping and
// buffers: many small files are not free.
constexpr size_t PIECE_OVERHEAD = 4096;

// Files open at once: each queued piece's file stays open until the piece
// is written, and many small files must not run into the process's limit.
constexpr size_t MAX_OPEN_FILES = 64;

// Bytes that make_joinable may add after a piece's Deflate data.
constexpr size_t JOIN_BYTES = 5;

// The archive file itself is opened close-on-exec, like every descriptor,
// and created as a new file, never through a link of its name.
voidpf ZCALLBACK open_archive_file(voidpf, const void* filename, int mode) {
    const char* fmode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        fmode = "rbe";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        fmode = "r+be";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        int fd = -1;
        if (!filename || create_new_archive_file(static_cast<const char*>(filename), &fd) != 0) {
            return nullptr;
        }
        FILE* f = fdopen(fd, "wb");
        if (!f) close(fd);
        return f;
    }
    if (!filename || !fmode) return nullptr;
    return fopen(static_cast<const char*>(filename), fmode);
}

zlib_filefunc64_def archive_file_functions() {
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = open_archive_file;
    return functions;
}

struct PackEntry {
    std::string path;       // as given
    std::string bare_name;  // stored name: the part after the last '/'
};

struct Packer {
    const std::string& zip_file;
    zipFile zf = nullptr;

    // The first failure's ZIP_EXIT_ status, ERR_NO_SPACE or ERR_JOB_STOPPED;
    // 0 while none.
    int status = 0;

    // Fails the way the kit's zip does: the partial archive removed, the
    // message on standard output, the status for the caller, who ends the
    // process with it at once (the runtime's finish steps must not run).
    // `error`, the errno of a failed step that created or wrote the archive,
    // makes a full file system ERR_NO_SPACE instead, without a message: the
    // caller tells what it was packing. Only the first failure counts; later
    // calls return its status.
    int fail(int exit_status, const std::string& text, int error = 0) {
        if (status) return status;
        bool full = error == ENOSPC || error == EDQUOT;
        status = full ? ERR_NO_SPACE : exit_status;
        remove_archive();
        if (!full) {
            fprintf(stdout, "\nzip error: %s (%s)\n", text.c_str(), zip_file.c_str());
            fflush(nullptr);
        }
        return status;
    }

    // The control asked to stop: the partial archive removed, nothing said.
    void stop() {
        if (status) return;
        status = ERR_JOB_STOPPED;
        remove_archive();
    }

    void remove_archive() {
        if (!zf) return;
        zipClose(zf, nullptr);
        zf = nullptr;
        unlink(zip_file.c_str());
    }
};

std::string with_errno(const std::string& text, int error) { return text + ": " + strerror(error); }

// The files to pack may lie in a slot that a task filled with traps: a
// link named like an output leads anywhere (the client would upload what it
// names), a FIFO would hold packing for good. A file is packed only as a
// regular file reached through no link (lib/slot_file.h; the directories of
// an absolute path are the caller's), and is opened without waiting.

// What has the name `path`: 0 with st, ERR_FOPEN when nothing has, or
// ERR_SLOT_FILE with `why`.
int look_at(const std::string& path, struct stat& st, std::string& why) {
    int dir;
    std::string leaf;
    int r = open_path_parent(path.c_str(), dir, leaf, why);
    if (r) return r;
    r = slot_lstat(dir, leaf.c_str(), st, why);
    close(dir);
    return r;
}

// Opens `path` for reading as slot_open_read does; errno tells why an
// ERR_FOPEN failed.
int open_to_pack(const std::string& path, int& fd, std::string& why) {
    int dir;
    std::string leaf;
    int r = open_path_parent(path.c_str(), dir, leaf, why);
    if (r) return r;
    r = slot_open_read(dir, leaf.c_str(), fd, why);
    int err = errno;
    close(dir);
    errno = err;
    return r;
}

void not_packed(const std::string& path, const std::string& what) {
    zelta_log_plain("zip warning: not packed: %s is %s", path.c_str(), what.c_str());
}

std::string with_errno(const std::string& text) { return with_errno(text, errno); }

void set_dos_time(tm_zip& tz, time_t mtime) {
    struct tm t;
    if (!localtime_r(&mtime, &t) || t.tm_year < 80) {
        // Before 1980 the DOS date cannot hold the time: 1980-01-01 00:00.
        memset(&t, 0, sizeof t);
        t.tm_year = 80;
        t.tm_mday = 1;
    }
    if (t.tm_year > 207) {  // after 2107: the last time the DOS date holds
        t.tm_year = 207;
        t.tm_mon = 11;
        t.tm_mday = 31;
        t.tm_hour = 23;
        t.tm_min = 59;
        t.tm_sec = 58;
    }
    tz.tm_sec = static_cast<uInt>(t.tm_sec);
    tz.tm_min = static_cast<uInt>(t.tm_min);
    tz.tm_hour = static_cast<uInt>(t.tm_hour);
    tz.tm_mday = static_cast<uInt>(t.tm_mday);
    tz.tm_mon = static_cast<uInt>(t.tm_mon);
    tz.tm_year = static_cast<uInt>(t.tm_year + 1900);
}

// Fills `extra` with an extended timestamp field; returns its size (0 when
// the time does not fit its 32 bits).
uInt timestamp_extra(unsigned char extra[9], time_t mtime) {
    if (mtime < 0 || static_cast<uint64_t>(mtime) > 0xFFFFFFFFull) return 0;
    uint32_t t = static_cast<uint32_t>(mtime);
    extra[0] = EXTRA_TIMESTAMP & 0xFF;
    extra[1] = EXTRA_TIMESTAMP >> 8;
    extra[2] = 5;
    extra[3] = 0;
    extra[4] = 1;  // modification time present
    for (int i = 0; i < 4; i++) extra[5 + i] = static_cast<unsigned char>(t >> (8 * i));
    return 9;
}

// ------------------------------------------------------------ compression

// One file being packed. Owned and used by the calling thread only; worker
// threads read `fd` (with pread) and nothing else.
struct Source {
    const PackEntry* entry = nullptr;
    int fd = -1;
    struct stat st;
    uLong crc = 0;          // of the pieces written so far
    uint32_t tail_crc = 0;  // of the last `history` bytes of the piece written last
    bool zip64 = false;
};

// One piece of a file. The calling thread fills the first group and queues
// the piece; one worker fills the second and then sets `done` under the
// queue's lock, after which only the calling thread touches the piece.
struct Piece {
    Source* source = nullptr;
    uint64_t offset = 0;
    size_t length = 0;
    bool last = false;      // the member's last piece: its stream ends here
    size_t history = 0;     // bytes before `offset` that a primed piece may refer to
    bool may_prime = true;  // cleared when the history read did not match (PieceWriter::write)

    std::vector<unsigned char> data;  // the compressed piece
    bool stored = false;              // `data` holds the bytes as read (see compress_piece)
    uint32_t crc = 0;                 // of its uncompressed bytes
    uint32_t tail_crc = 0;            // of its last min(HISTORY, length) bytes
    bool primed = false;              // compressed with `history` bytes before it as history
    uint32_t history_crc = 0;         // of those bytes as read for it
    int error = 0;                    // errno of a failed read or allocation
    bool shrank = false;              // the file ended before the piece did
    bool broken = false;              // the joining check failed (never expected)
    bool done = false;
};

// What one compressing thread keeps between pieces.
struct Workspace {
    libdeflate_compressor* compressors[MAX_LEVEL + 1] = {};
    z_stream inflater;
    bool inflater_ready = false;
    z_stream deflater;  // compress_primed's
    bool deflater_ready = false;
    std::vector<unsigned char> input;    // one piece as read
    std::vector<unsigned char> output;   // one piece compressed, at its worst case
    std::vector<unsigned char> scratch;  // inflate's output in make_joinable, thrown away
    std::vector<unsigned char> history;  // the bytes before a primed piece

    Workspace() {
        memset(&inflater, 0, sizeof inflater);
        memset(&deflater, 0, sizeof deflater);
    }
    ~Workspace() {
        for (libdeflate_compressor* c : compressors) {
            if (c) libdeflate_free_compressor(c);
        }
        if (inflater_ready) inflateEnd(&inflater);
        if (deflater_ready) deflateEnd(&deflater);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // The compressor of `level`, made when first needed; null without memory.
    libdeflate_compressor* compressor(int level) {
        if (!compressors[level]) compressors[level] = libdeflate_alloc_compressor(level);
        return compressors[level];
    }

    // zlib's raw deflater at PRIMED_LEVEL, made when first needed.
    bool deflater_made() {
        if (!deflater_ready && deflateInit2(&deflater, PRIMED_LEVEL, Z_DEFLATED, -MAX_WBITS,
                                            DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK) {
            deflater_ready = true;
        }
        return deflater_ready;
    }

    bool ready() {
        if (!inflater_ready && inflateInit2(&inflater, -MAX_WBITS) == Z_OK) {
            inflater_ready = true;
        }
        return inflater_ready;
    }
};

// Makes the `n` bytes of Deflate data in `data` (a whole stream of
// `length` uncompressed bytes) joinable with a stream that follows: clears
// the final-block bit of its last block and appends an empty stored block,
// which ends on a byte boundary. zlib's inflate, asked to stop at every block
// boundary (Z_BLOCK), tells where the last block's header begins and how many
// bits of the last byte the stream leaves unused (zlib's gzappend does the
// same). `data` must have room for JOIN_BYTES more bytes. Returns false when
// the data is not one whole stream of `length` bytes.
bool make_joinable(unsigned char* data, size_t& n, size_t length, Workspace& ws) {
    z_stream& z = ws.inflater;
    if (inflateReset(&z) != Z_OK) return false;
    if (ws.scratch.size() < 65536) ws.scratch.resize(65536);
    z.next_in = data;
    z.avail_in = static_cast<uInt>(n);
    uint64_t last_header_bit = 0;  // the raw stream's first block starts at bit 0
    uint64_t produced = 0;
    int unused = -1;  // bits of the last byte after the final block
    for (;;) {
        z.next_out = ws.scratch.data();
        z.avail_out = static_cast<uInt>(ws.scratch.size());
        int r = inflate(&z, Z_BLOCK);
        produced += ws.scratch.size() - z.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) return false;
        // Right after a block's end (128): the bits of the last byte taken
        // that are still unread are the low 3 bits; 64 says the block that
        // ended was the final one. (Past the final block zlib drops the
        // unread bits, so they are taken here, not at the stream's end.)
        if (z.data_type & 128) {
            if (z.data_type & 64) {
                unused = z.data_type & 7;
            } else {
                last_header_bit = z.total_in * 8 - static_cast<unsigned>(z.data_type & 7);
            }
        }
    }
    if (unused < 0 || produced != length || z.total_in != n || n == 0) return false;
    unsigned char& header = data[last_header_bit / 8];
    unsigned bit = 1u << (last_header_bit % 8);
    if (!(header & bit)) return false;
    header = static_cast<unsigned char>(header & ~bit);
    // The unused high bits of the last byte are padding; the stored block's
    // three header bits (not final, type 0: all zero) go there when they fit,
    // else into one more byte. Then the empty block's lengths: 0, ~0.
    data[n - 1] =
        static_cast<unsigned char>(data[n - 1] & ((1u << (8 - static_cast<unsigned>(unused))) - 1));
    if (unused < 3) data[n++] = 0;
    data[n++] = 0x00;
    data[n++] = 0x00;
    data[n++] = 0xFF;
    data[n++] = 0xFF;
    return true;
}

// The libdeflate level for a piece on which the probe (PROBE_LEVEL) gave
// `probe` bytes out of `length`: depends on the piece's bytes only. Measured
// against zlib's level 9 (what "zip -9" uses) on 1 MiB pieces of text, logs,
// system files, libraries and numeric data:
// - Text and logs (the probe reaches below 0.3): level 8, the lazy parser,
//   costs about 0.5-0.8x zlib's time; the near-optimal parser (10-12) gains
//   3-5% more but costs 1.3-5x zlib's time, most on long repeated runs.
// - Binaries and tables (0.3 to 0.7): zlib's long hash chains are slow
//   there, and level 10 is both cheaper (0.4-0.9x) and 2-17% smaller than
//   zlib; 11 and 12 add under 0.2% for up to 1.5x more time.
// - Nearly incompressible data (0.7 and above): no parser finds more
//   (within 0.1%), so level 8.
constexpr double TEXT_BELOW = 0.3;
constexpr double DENSE_FROM = 0.7;
int choose_level(size_t length, size_t probe) {
    double ratio = double(probe) / double(length);
    return ratio >= TEXT_BELOW && ratio < DENSE_FROM ? 10 : 8;
}

// Pieces on which the probe reaches below PRIMED_BELOW (lines repeated in
// runs, padding, sparse arrays: 1 MiB to some 10 KiB) go to compress_primed
// instead. On them an empty history at every piece start costs about 1.3%,
// and libdeflate's lazy parser is 2.5% larger than zlib's; zlib's level 7
// with the previous 32 KiB as its history is 3% smaller than libdeflate's
// level 8 there at about the same time (zlib's 8 and 9 gain 0.6% more for
// 1.5x the time). On pieces above 0.05 zlib wins nothing.
constexpr double PRIMED_BELOW = 0.05;

bool read_at(Piece& piece, unsigned char* to, size_t length, uint64_t offset) {
    size_t got = 0;
    while (got < length) {
        ssize_t r =
            pread(piece.source->fd, to + got, length - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            piece.error = errno;
            return false;
        }
        if (r == 0) {
            piece.shrank = true;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Compresses the piece in ws.input with zlib into ws.output, with the
// `history` bytes before it (read again here) as the history its matches may
// refer to, as the inflater holds them when it reaches the piece. A piece that
// is not its member's last ends with a sync flush: no final block, an empty
// stored block, a byte boundary, so it is joinable as it is. Which bytes were
// read as history is kept (history_crc): PieceWriter::write compares them
// with what the previous piece held. Returns the compressed size, 0 on failure
// (piece.error or piece.shrank set, or neither: a zlib failure).
size_t compress_primed(Piece& piece, Workspace& ws) {
    if (!ws.deflater_made()) {
        piece.error = ENOMEM;
        return 0;
    }
    z_stream& z = ws.deflater;
    if (deflateReset(&z) != Z_OK) return 0;
    if (piece.history > 0) {
        ws.history.resize(piece.history);
        if (!read_at(piece, ws.history.data(), piece.history, piece.offset - piece.history)) {
            return 0;
        }
        piece.history_crc =
            static_cast<uint32_t>(libdeflate_crc32(0, ws.history.data(), piece.history));
        if (deflateSetDictionary(&z, ws.history.data(), static_cast<uInt>(piece.history)) != Z_OK) {
            return 0;
        }
    }
    size_t bound = deflateBound(&z, static_cast<uLong>(piece.length)) + 2 * JOIN_BYTES;
    ws.output.resize(std::max(ws.output.size(), bound));
    z.next_in = ws.input.data();
    z.avail_in = static_cast<uInt>(piece.length);
    z.next_out = ws.output.data();
    z.avail_out = static_cast<uInt>(bound);
    int r = deflate(&z, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
    bool whole = piece.last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    if (!whole) return 0;
    piece.primed = true;
    return z.total_out;
}

// Writes `length` bytes of `in` as Deflate stored blocks (at most 65535
// bytes each) after a byte boundary; the last block is final when `final`.
// Returns the bytes written to `out`, which has room for
// stored_bound(length).
size_t stored_blocks(const unsigned char* in, size_t length, bool final, unsigned char* out) {
    size_t n = 0;
    size_t done = 0;
    do {
        size_t len = std::min<size_t>(length - done, 0xFFFF);
        bool last = done + len == length;
        out[n++] = final && last ? 1 : 0;  // BFINAL, BTYPE 00 (stored)
        put_le(out + n, len, 2);
        put_le(out + n + 2, ~len & 0xFFFF, 2);
        n += 4;
        memcpy(out + n, in + done, len);
        n += len;
        done += len;
    } while (done < length);
    return n;
}

size_t stored_bound(size_t length) { return length + 5 * (length / 0xFFFF + 1); }

// Reads and compresses one piece into piece.data. The effort follows the
// data: a fast probe first; a piece that the probe cannot shrink at all is
// stored (already-compressed data: a deeper search finds nothing either);
// otherwise a very repetitive piece goes to compress_primed and any other to
// the level that choose_level picks. A member that is one stored
// piece (or empty) is stored as it is; in a longer member a stored piece
// goes into its Deflate stream as stored blocks.
void compress_piece(Piece& piece, Workspace& ws) {
    try {
        if (!ws.ready()) {
            piece.error = ENOMEM;
            return;
        }
        ws.input.resize(std::max(ws.input.size(), piece.length));
        if (!read_at(piece, ws.input.data(), piece.length, piece.offset)) return;
        piece.crc = static_cast<uint32_t>(libdeflate_crc32(0, ws.input.data(), piece.length));
        if (!piece.last) {
            size_t tail = std::min(HISTORY, piece.length);
            piece.tail_crc = static_cast<uint32_t>(
                libdeflate_crc32(0, ws.input.data() + piece.length - tail, tail));
        }
        bool whole_member = piece.offset == 0 && piece.last;
        if (piece.length == 0) {  // an empty file: no data bytes at all
            piece.stored = true;
            return;
        }
        libdeflate_compressor* probe = ws.compressor(PROBE_LEVEL);
        if (!probe) {
            piece.error = ENOMEM;
            return;
        }
        size_t bound = std::max(libdeflate_deflate_compress_bound(probe, piece.length),
                                stored_bound(piece.length));
        ws.output.resize(std::max(ws.output.size(), bound + JOIN_BYTES));
        size_t n = libdeflate_deflate_compress(probe, ws.input.data(), piece.length,
                                               ws.output.data(), bound);
        if (n == 0 || n >= piece.length) {
            piece.stored = whole_member;
            if (whole_member) {
                piece.data.assign(ws.input.begin(),
                                  ws.input.begin() + static_cast<ptrdiff_t>(piece.length));
            } else {
                n = stored_blocks(ws.input.data(), piece.length, piece.last, ws.output.data());
                piece.data.assign(ws.output.begin(), ws.output.begin() + static_cast<ptrdiff_t>(n));
            }
            return;
        }
        if (piece.may_prime && double(n) < PRIMED_BELOW * double(piece.length)) {
            n = compress_primed(piece, ws);
            if (n == 0) {
                if (!piece.error && !piece.shrank) piece.broken = true;
                return;
            }
            piece.data.assign(ws.output.begin(), ws.output.begin() + static_cast<ptrdiff_t>(n));
            return;
        }
        int level = choose_level(piece.length, n);
        if (level != PROBE_LEVEL) {
            libdeflate_compressor* c = ws.compressor(level);
            if (!c) {
                piece.error = ENOMEM;
                return;
            }
            n = libdeflate_deflate_compress(c, ws.input.data(), piece.length, ws.output.data(),
                                            bound);
        }
        if (n != 0 && n >= piece.length && whole_member) {
            piece.stored = true;
            piece.data.assign(ws.input.begin(),
                              ws.input.begin() + static_cast<ptrdiff_t>(piece.length));
            return;
        }
        if (n == 0 || (!piece.last && !make_joinable(ws.output.data(), n, piece.length, ws))) {
            piece.broken = true;
            return;
        }
        // A waiting piece holds only its compressed size.
        piece.data.assign(ws.output.begin(), ws.output.begin() + static_cast<ptrdiff_t>(n));
    } catch (const std::bad_alloc&) {
        piece.error = ENOMEM;
    }
}

// How often the control is asked at least, while packing works or pauses.
constexpr std::chrono::milliseconds CONTROL_TICK(50);

// The compressing threads and their queue. With no threads (one was asked
// for without a control, or none could be started) pieces are compressed on
// the calling thread as they are queued.
class Compressors {
   public:
    // `threads` workers, or one at least when `always` (a controlled
    // packing never compresses on its calling thread).
    Compressors(int threads, bool always) {
        // Workers take no signals sent to the process: the timer signal and
        // the like are for the calling thread's handlers. A fault of their
        // own still reaches the crash handler.
        sigset_t blocked, old;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
            sigdelset(&blocked, fault);
        }
        pthread_sigmask(SIG_SETMASK, &blocked, &old);
        int wanted = threads > 1 || (always && threads > 0) ? threads : 0;
        for (int i = 0; i < wanted; i++) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, same bytes
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    ~Compressors() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Compressors(const Compressors&) = delete;
    Compressors& operator=(const Compressors&) = delete;

    size_t workers() const { return workers_.size(); }

    void submit(Piece* piece) {
        if (workers_.empty()) {
            compress_piece(*piece, own_);
            piece->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(piece);
        }
        work_ready_.notify_one();
    }

    // Waits until `piece` is done or `timeout` has passed; true when done.
    bool wait(Piece* piece, std::chrono::milliseconds timeout) {
        if (workers_.empty()) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        return piece_done_.wait_for(lock, timeout, [piece] { return piece->done; });
    }

    void wait(Piece* piece) {
        if (workers_.empty()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        piece_done_.wait(lock, [piece] { return piece->done; });
    }

    // While paused no worker takes a piece; each ends the one it holds.
    void pause(bool paused) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = paused;
        }
        if (!paused) work_ready_.notify_all();
    }

    // Drops the pieces no worker has taken yet: they count as done, with
    // nothing compressed. The others are still the workers' until done.
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Piece* piece : queue_) piece->done = true;
        queue_.clear();
    }

   private:
    void work() {
        Workspace ws;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return stopping_ || (!paused_ && !queue_.empty()); });
            if (stopping_) return;  // the caller has waited for every piece by then
            Piece* piece = queue_.front();
            queue_.pop_front();
            lock.unlock();
            compress_piece(*piece, ws);
            lock.lock();
            piece->done = true;
            piece_done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a piece queued, a pause ended, or stopping_
    std::condition_variable piece_done_;  // some piece's done became true
    std::deque<Piece*> queue_;            // guarded by mutex_
    bool paused_ = false;                 // guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    std::vector<std::thread> workers_;    // set up in the constructor only
    Workspace own_;                       // the calling thread's, without workers
};

// ---------------------------------------------------------------- writing

// Two repairs of what minizip leaves at the end of an archive.
// - It writes the ZIP64 end records only when the central directory lies
//   beyond 4 GiB; with more than 65535 members below that it leaves the count
//   cut to 0xFFFF, which no reader can resolve. Then the ZIP64 end record and
//   its locator are added before the classic end record.
// - For a ZIP64 member (by its sizes or by its local header's offset) it
//   records "version made by" as MS-DOS, which hides the member's Unix
//   permission bits from every reader and makes them read '\' in its name
//   as a separator; the host byte of each central directory entry is set
//   back to Unix.
// Returns false on an I/O error or an end it cannot read.
bool repair_archive_end(const std::string& zip_file, uint64_t entries, bool any_zip64) {
    if (entries < 0xFFFF && !any_zip64) return true;
    FILE* f = fopen(zip_file.c_str(), "r+be");
    if (!f) return false;
    bool ok = false;
    unsigned char tail[20 + 22];
    off_t size = 0;
    if (fseeko(f, 0, SEEK_END) == 0 && (size = ftello(f)) >= 42 &&
        fseeko(f, size - 42, SEEK_SET) == 0 && fread(tail, 1, 42, f) == 42 &&
        get_le(tail + 20, 4) == SIG_END) {
        const unsigned char* eocd = tail + 20;
        bool has_zip64_end = get_le(tail, 4) == SIG_ZIP64_LOCATOR;
        uint64_t cd_size = get_le(eocd + 12, 4);
        uint64_t cd_offset = get_le(eocd + 16, 4);
        ok = true;
        if (has_zip64_end) {
            unsigned char record[56];
            off_t record_offset = static_cast<off_t>(get_le(tail + 8, 8));
            ok = fseeko(f, record_offset, SEEK_SET) == 0 && fread(record, 1, 56, f) == 56 &&
                 get_le(record, 4) == SIG_ZIP64_END;
            cd_size = get_le(record + 40, 8);
            cd_offset = get_le(record + 48, 8);
        }
        if (ok && any_zip64) {
            std::vector<unsigned char> cd(cd_size);
            ok = fseeko(f, static_cast<off_t>(cd_offset), SEEK_SET) == 0 &&
                 fread(cd.data(), 1, cd.size(), f) == cd.size();
            for (size_t i = 0; ok && i + 46 <= cd.size() && get_le(&cd[i], 4) == SIG_CENTRAL;) {
                cd[i + 5] = HOST_UNIX;
                i += 46 + get_le(&cd[i + 28], 2) + get_le(&cd[i + 30], 2) + get_le(&cd[i + 32], 2);
            }
            ok = ok && fseeko(f, static_cast<off_t>(cd_offset), SEEK_SET) == 0 &&
                 fwrite(cd.data(), 1, cd.size(), f) == cd.size();
        }
        if (ok && !has_zip64_end && entries >= 0xFFFF) {
            uint64_t record_offset = static_cast<uint64_t>(size) - 22;
            unsigned char end[56 + 20 + 22];
            memset(end, 0, sizeof end);
            unsigned char* r = end;
            put_le(r, SIG_ZIP64_END, 4);
            put_le(r + 4, 44, 8);
            put_le(r + 12, VERSION_MADE_BY, 2);
            put_le(r + 14, 45, 2);  // version needed: ZIP64
            put_le(r + 24, entries, 8);
            put_le(r + 32, entries, 8);
            put_le(r + 40, cd_size, 8);
            put_le(r + 48, cd_offset, 8);
            unsigned char* l = end + 56;
            put_le(l, SIG_ZIP64_LOCATOR, 4);
            put_le(l + 8, record_offset, 8);
            put_le(l + 16, 1, 4);
            unsigned char* e = end + 76;
            memcpy(e, eocd, 22);
            put_le(e + 8, 0xFFFF, 2);
            put_le(e + 10, 0xFFFF, 2);
            ok = fseeko(f, size - 22, SEEK_SET) == 0 && fwrite(end, 1, sizeof end, f) == sizeof end;
        }
    }
    if (fclose(f) != 0) ok = false;
    return ok;
}

// The files of the list in order, cut into pieces, compressed by the
// Compressors and written by the calling thread.
struct PieceWriter {
    Packer& p;
    const std::vector<PackEntry>& entries;
    const struct stat& archive_st;
    size_t piece_size;
    Compressors& compressors;

    const std::function<PackControl()>& control;

    PieceWriter(Packer& packer, const std::vector<PackEntry>& list, const struct stat& archive,
                size_t size, Compressors& pool, const std::function<PackControl()>& ask)
        : p(packer),
          entries(list),
          archive_st(archive),
          piece_size(size),
          compressors(pool),
          control(ask) {}

    std::deque<Source> sources;                    // opened, not yet completely written
    std::deque<std::unique_ptr<Piece>> in_flight;  // queued, in archive order
    uint64_t in_flight_bytes = 0;                  // their input, PIECE_OVERHEAD each at least
    size_t next_entry = 0;
    Source* cutting = nullptr;  // the file whose pieces are being queued
    uint64_t cut_offset = 0;
    uint64_t packed = 0;
    uint64_t bytes_in = 0;   // of the members packed so far, as read
    uint64_t bytes_out = 0;  // their data as stored in the archive
    bool any_zip64 = false;

    // Records the failure with the packer; false, for the step that failed.
    // `error`: the errno of a step that wrote the archive (Packer::fail).
    bool failed(int status, const std::string& text, int error = 0) {
        p.fail(status, text, error);
        return false;
    }

    // Opens the next file of the list that can be packed; false at the end
    // or once packing has failed.
    bool open_next() {
        while (next_entry < entries.size()) {
            const PackEntry& e = entries[next_entry++];
            // The name may have changed since the list was checked: a link
            // or a FIFO put in the file's place is refused here.
            int fd;
            std::string why;
            int r = open_to_pack(e.path, fd, why);
            if (r == ERR_SLOT_FILE) {
                not_packed(e.path, why);
                continue;
            }
            if (r) {
                if (errno == ENOENT) {  // vanished since the list was checked
                    zelta_log_plain("zip warning: name not matched: %s", e.path.c_str());
                    continue;
                }
                return failed(ZIP_EXIT_OPEN, with_errno("could not open for reading: " + e.path));
            }
            Source s;
            if (fstat(fd, &s.st) != 0) {
                close(fd);
                return failed(ZIP_EXIT_READ, with_errno("could not examine " + e.path));
            }
            // Never pack the archive into itself, nor anything that is not a file.
            if (!S_ISREG(s.st.st_mode) ||
                (s.st.st_dev == archive_st.st_dev && s.st.st_ino == archive_st.st_ino)) {
                close(fd);
                continue;
            }
            s.entry = &e;
            s.fd = fd;
            s.zip64 = static_cast<uint64_t>(s.st.st_size) >= ZIP64_FROM;
            sources.push_back(s);
            cutting = &sources.back();
            cut_offset = 0;
            return true;
        }
        return false;
    }

    // Queues the next piece; false when every file has been cut.
    bool queue_next() {
        if (!cutting && !open_next()) return false;
        uint64_t size = static_cast<uint64_t>(cutting->st.st_size);
        std::unique_ptr<Piece> piece(new Piece);
        piece->source = cutting;
        piece->offset = cut_offset;
        piece->length = static_cast<size_t>(std::min<uint64_t>(piece_size, size - cut_offset));
        cut_offset += piece->length;
        piece->last = cut_offset == size;
        piece->history = piece->offset ? std::min(HISTORY, piece_size) : 0;
        if (piece->last) cutting = nullptr;
        Piece* raw = piece.get();
        in_flight_bytes += std::max(piece->length, PIECE_OVERHEAD);
        in_flight.push_back(std::move(piece));
        compressors.submit(raw);
        return true;
    }

    // Bit 11 of the general-purpose flags: the name is UTF-8. Set for a name
    // that is valid UTF-8 and not plain ASCII; other names keep their bytes
    // without a claim about their encoding.
    static uLong name_flags(const std::string& name) {
        bool ascii = true;
        for (size_t i = 0; i < name.size();) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x80) {
                i++;
                continue;
            }
            ascii = false;
            size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
            if (len == 0 || i + len > name.size()) return 0;
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; k++) {
                unsigned char d = static_cast<unsigned char>(name[i + k]);
                if ((d & 0xC0) != 0x80) return 0;
                cp = (cp << 6) | (d & 0x3F);
            }
            // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
            static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
            i += len;
        }
        return ascii ? 0 : 1u << 11;
    }

    // False once packing has failed.
    bool open_member(Source& s, bool stored) {
        zip_fileinfo zi;
        memset(&zi, 0, sizeof zi);
        set_dos_time(zi.tmz_date, s.st.st_mtime);
        zi.external_fa = static_cast<uLong>(s.st.st_mode & 0xFFFF) << 16;
        unsigned char extra[9];
        uInt extra_len = timestamp_extra(extra, s.st.st_mtime);
        if (s.zip64) any_zip64 = true;
        const char* name = s.entry->bare_name.c_str();
        errno = 0;
        int r = zipOpenNewFileInZip4_64(
            p.zf, name, &zi, extra_len ? extra : nullptr, extra_len, extra_len ? extra : nullptr,
            extra_len, nullptr, stored ? 0 : Z_DEFLATED, stored ? 0 : RECORDED_LEVEL, 1, -MAX_WBITS,
            DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, VERSION_MADE_BY,
            name_flags(s.entry->bare_name), s.zip64 ? 1 : 0);
        if (r != ZIP_OK) {
            return failed(ZIP_EXIT_WRITE, "could not add " + s.entry->bare_name + " to the archive",
                          errno);
        }
        return true;
    }

    std::unique_ptr<Workspace> spare;  // for a piece compressed again on this thread

    // Writes the oldest piece into the archive; false once packing has failed.
    bool write(Piece& piece) {
        Source& s = *piece.source;
        const std::string& path = s.entry->path;
        if (piece.primed && piece.history_crc != s.tail_crc) {
            // The bytes before the piece changed between the two reads: its
            // history is not what the inflater will hold. Without one, the
            // piece is sound whatever the file does.
            piece.data.clear();
            piece.primed = false;
            piece.may_prime = false;
            if (!spare) spare.reset(new (std::nothrow) Workspace);
            if (!spare) return failed(ZIP_EXIT_MEMORY, "out of memory packing " + path);
            compress_piece(piece, *spare);
        }
        if (piece.error == ENOMEM) return failed(ZIP_EXIT_MEMORY, "out of memory packing " + path);
        if (piece.error)
            return failed(ZIP_EXIT_READ, with_errno("read error on " + path, piece.error));
        if (piece.shrank) return failed(ZIP_EXIT_READ, "file shrank while being packed: " + path);
        if (piece.broken) return failed(ZIP_EXIT_WRITE, "compression failed on " + path);
        if (piece.offset == 0 && !open_member(s, piece.stored)) return false;
        errno = 0;
        if (!piece.data.empty() &&
            zipWriteInFileInZip(p.zf, piece.data.data(),
                                static_cast<unsigned>(piece.data.size())) != ZIP_OK) {
            return failed(ZIP_EXIT_WRITE, with_errno("write error on the archive"), errno);
        }
        s.crc = piece.offset == 0
                    ? piece.crc
                    : crc32_combine64(s.crc, piece.crc, static_cast<z_off64_t>(piece.length));
        s.tail_crc = piece.tail_crc;
        bytes_in += piece.length;
        bytes_out += piece.data.size();
        if (piece.last) {
            // Whatever was appended since the file was opened is left out:
            // the member holds the file as it was then.
            struct stat now;
            if (fstat(s.fd, &now) == 0 && now.st_size > s.st.st_size) {
                zelta_log_plain(
                    "zip warning: %s grew while being packed; packed as it was when "
                    "opened (%lld of %lld bytes)",
                    path.c_str(), static_cast<long long>(s.st.st_size),
                    static_cast<long long>(now.st_size));
            }
            errno = 0;
            if (zipCloseFileInZipRaw64(p.zf, static_cast<ZPOS64_T>(s.st.st_size), s.crc) !=
                ZIP_OK) {
                return failed(ZIP_EXIT_WRITE, with_errno("write error on the archive"), errno);
            }
            close(s.fd);
            sources.pop_front();  // the oldest source is the one being written
            packed++;
        }
        return true;
    }

    // Pieces are queued while their input adds up to less than two whole
    // pieces per worker: enough to keep every worker busy while the oldest
    // piece, which the calling thread waits for, is still being compressed,
    // even behind many small files (up to MAX_OPEN_FILES of them). Without
    // workers each piece is compressed as it is queued, one at a time.
    void run() {
        uint64_t budget = compressors.workers() * 2 * static_cast<uint64_t>(piece_size);
        bool more = true;
        auto room = [&] {
            return in_flight.empty() ||
                   (in_flight_bytes < budget && (cutting || sources.size() < MAX_OPEN_FILES));
        };
        for (;;) {
            if (!heed_control(false)) return abandon();
            while (more && room()) more = queue_next();
            if (p.status) return abandon();
            if (in_flight.empty()) return;
            Piece* oldest = in_flight.front().get();
            if (control) {
                while (!compressors.wait(oldest, CONTROL_TICK)) {
                    if (!heed_control(true)) return abandon();
                }
            } else {
                compressors.wait(oldest);
            }
            if (!write(*oldest)) return abandon();
            in_flight_bytes -= std::max(oldest->length, PIECE_OVERHEAD);
            in_flight.pop_front();
        }
    }

    std::chrono::steady_clock::time_point last_asked{};

    // Asks the control (between pieces only once CONTROL_TICK has passed
    // since the last time, or at once when `due`) and pauses for as long
    // as it says so. False once it said STOP.
    bool heed_control(bool due) {
        if (!control) return true;
        auto now = std::chrono::steady_clock::now();
        if (!due && now - last_asked < CONTROL_TICK) return true;
        last_asked = now;
        PackControl c = control();
        if (c == PackControl::PAUSE) {
            compressors.pause(true);
            while (c == PackControl::PAUSE) {
                std::this_thread::sleep_for(CONTROL_TICK);
                c = control();
            }
            compressors.pause(false);
            last_asked = std::chrono::steady_clock::now();
        }
        if (c == PackControl::STOP) {
            p.stop();
            return false;
        }
        return true;
    }

    // After a failure or a stop: the pieces no worker took are dropped, those
    // being compressed belong to the workers until they are done, and the
    // files being packed are closed.
    void abandon() {
        compressors.cancel();
        for (const std::unique_ptr<Piece>& piece : in_flight) compressors.wait(piece.get());
        in_flight.clear();
        for (Source& s : sources) close(s.fd);
        sources.clear();
        cutting = nullptr;
    }
};

// Pieces that the files of `entries` are cut into, by their sizes now.
uint64_t count_pieces(const std::vector<PackEntry>& entries, size_t piece_size) {
    uint64_t n = 0;
    for (const PackEntry& e : entries) {
        struct stat st;
        std::string why;
        if (look_at(e.path, st, why) != 0) continue;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        n += std::max<uint64_t>(1, (size + piece_size - 1) / piece_size);
    }
    return n;
}

}  // namespace

int zelta_zip_pack(const std::string& zip_file, const std::vector<std::string>* files,
                   const PackOptions& options, PackStats* stats) {
    Packer p{zip_file};
    // The archive is always created new, never updated.
    if (access(zip_file.c_str(), F_OK) == 0 && unlink(zip_file.c_str()) != 0) {
        return p.fail(ZIP_EXIT_CREATE, with_errno("could not delete the old archive"));
    }

    std::vector<PackEntry> entries;
    std::set<std::string> bare_names;
    if (files) {
        for (const std::string& path : *files) {
            struct stat st;
            std::string why;
            int r = look_at(path, st, why);
            if (r == ERR_SLOT_FILE) {
                not_packed(path, why);
                continue;
            }
            if (r) {
                zelta_log_plain("zip warning: name not matched: %s", path.c_str());
                continue;
            }
            // A directory too: without directory parts it holds nothing to store.
            if (!S_ISREG(st.st_mode)) {
                not_packed(path, slot_file_kind(st));
                continue;
            }
            size_t slash = path.rfind('/');
            std::string bare = slash == std::string::npos ? path : path.substr(slash + 1);
            if (bare.empty()) continue;
            if (!bare_names.insert(bare).second) {
                return p.fail(ZIP_EXIT_BAD_ARGS, "cannot repeat names in zip file: " + bare);
            }
            entries.push_back(PackEntry{path, bare});
        }
    }
    if (entries.empty()) return p.fail(ZIP_EXIT_NOTHING_TO_DO, "Nothing to do!");

    zlib_filefunc64_def functions = archive_file_functions();
    errno = 0;
    p.zf = zipOpen2_64(zip_file.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!p.zf) {
        return p.fail(ZIP_EXIT_CREATE, with_errno("could not create output zip file"), errno);
    }
    struct stat archive_st;
    if (stat(zip_file.c_str(), &archive_st) != 0) {
        return p.fail(ZIP_EXIT_CREATE, with_errno("could not create output zip file"));
    }

    size_t piece_size = options.piece_size
                            ? std::min(std::max(options.piece_size, MIN_PIECE_SIZE), MAX_PIECE_SIZE)
                            : DEFAULT_PIECE_SIZE;
    uint64_t threads = static_cast<uint64_t>(std::min(std::max(options.threads, 1), MAX_THREADS));
    threads = std::min(threads, count_pieces(entries, piece_size));
    uint64_t packed = 0;
    bool any_zip64 = false;
    PackStats counted;
    {
        Compressors compressors(static_cast<int>(threads), static_cast<bool>(options.control));
        PieceWriter writer(p, entries, archive_st, piece_size, compressors, options.control);
        writer.run();
        packed = writer.packed;
        any_zip64 = writer.any_zip64;
        counted.members = writer.packed;
        counted.bytes_in = writer.bytes_in;
        counted.bytes_out = writer.bytes_out;
    }
    if (p.status) return p.status;

    // errno is cleared before each step so that a failure's own cause (a
    // full disk, say) is the one told; minizip does not keep it.
    errno = 0;
    int r = zipClose(p.zf, nullptr);
    p.zf = nullptr;
    // A member whose local header lies beyond 4 GiB is ZIP64 by its offset
    // alone, whatever its size: only an archive that large can hold one.
    struct stat closed;
    bool ok = r == ZIP_OK && stat(zip_file.c_str(), &closed) == 0;
    if (ok && static_cast<uint64_t>(closed.st_size) >= 0xFFFFFFFFull) any_zip64 = true;
    ok = ok && repair_archive_end(zip_file, packed, any_zip64) &&
         stat(zip_file.c_str(), &closed) == 0;
    if (!ok) {
        int error = errno;
        unlink(zip_file.c_str());
        return p.fail(ZIP_EXIT_WRITE, with_errno("write error on the archive", error), error);
    }
    counted.archive_bytes = static_cast<uint64_t>(closed.st_size);
    if (stats) *stats = counted;
    return 0;
}
