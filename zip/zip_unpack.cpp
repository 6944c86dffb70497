// Unpacking of the archive facade: what "unzip -oq" does, but an input
// archive is outside input. Every member is checked before anything is
// written, and every path is walked one component at a time with O_NOFOLLOW
// below a descriptor of the target directory, so that nothing outside it can
// be reached.
//
// The archive is read here rather than through minizip's reader, which on
// 64-bit hosts misreads ZIP64 sizes and offsets (it stops at 4 GiB and
// reports a bad CRC). Every field read from the archive is bounds-checked
// against the file. Member data is inflated with libdeflate in one call when
// the member is small enough to hold, and otherwise streamed through zlib in
// fixed buffers.
#include "zip/zip_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/descriptor_io.h"
#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "zip/zip_format.h"

namespace {

// Members stream through buffers of this size.
constexpr size_t BUFFER_SIZE = 256 * 1024;

// A deflated member whose size and compressed size are both at most this is
// inflated whole, with libdeflate (about twice as fast as zlib); a larger one
// streams through zlib. So no buffer is ever sized from a declared size
// beyond this bound: the unpacker holds at most twice the bound, plus the
// read-ahead window and the stream buffers.
constexpr uint64_t WHOLE_MEMBER_LIMIT = 16 << 20;

// Reads of the archive shorter than half the largest window are served from
// a read-ahead window, which grows from the smallest to the largest size
// while the reads go forward (as they do in an archive read in order) and
// falls back to the smallest when they jump back.
constexpr size_t WINDOW_MIN = 4096;
constexpr size_t WINDOW_MAX = 1 << 20;

enum class Kind { FILE, DIRECTORY, LINK };

struct Member {
    std::string name;                // as stored, for messages
    std::vector<std::string> parts;  // path components, "." and empty ones dropped
    Kind kind = Kind::FILE;
    bool has_mode = false;  // the archive holds Unix permission bits
    mode_t mode = 0;
    time_t mtime = -1;
    unsigned method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t header_offset = 0;  // of the local header, prefix shift applied
    uint64_t data_offset = 0;    // of the member's data, after the local header
    std::string link_target;     // for Kind::LINK
};

std::string join(const std::vector<std::string>& parts, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (i) s += '/';
        s += parts[i];
    }
    return s;
}

// Splits `path` at '/', dropping empty and "." components. Returns false
// (with the reason) for an absolute path or a ".." component.
bool split_path(const std::string& path, std::vector<std::string>& parts, const char** why) {
    parts.clear();
    if (!path.empty() && path[0] == '/') {
        *why = "absolute path";
        return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part == "..") {
            *why = "path holds a \"..\" component";
            return false;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return true;
}

// A link may climb with leading ".." components no higher than the target
// directory, and then only descend: taken from a real directory (which the
// walk guarantees), such a link never resolves outside the target directory,
// even through other links that obey the same rule.
bool link_stays_inside(const Member& m, const char** why) {
    const std::string& t = m.link_target;
    if (t.empty() || memchr(t.data(), 0, t.size())) {
        *why = "symbolic link with an empty or malformed target";
        return false;
    }
    if (t[0] == '/') {
        *why = "symbolic link to an absolute path";
        return false;
    }
    size_t depth = m.parts.size() - 1;  // directories above the link
    size_t ups = 0;
    bool descending = false;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        std::string part = t.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (descending || ++ups > depth) {
                *why = "symbolic link pointing outside the target directory";
                return false;
            }
        } else {
            descending = true;
        }
    }
    return true;
}

time_t timestamp_from_dos(unsigned dos_time, unsigned dos_date) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_sec = static_cast<int>((dos_time & 0x1F) * 2);
    t.tm_min = static_cast<int>((dos_time >> 5) & 0x3F);
    t.tm_hour = static_cast<int>(dos_time >> 11);
    t.tm_mday = static_cast<int>(dos_date & 0x1F);
    t.tm_mon = static_cast<int>(((dos_date >> 5) & 0x0F)) - 1;
    t.tm_year = static_cast<int>(dos_date >> 9) + 80;
    t.tm_isdst = -1;
    return mktime(&t);
}

struct Unpacker {
    std::string archive;
    int archive_fd = -1;
    uint64_t archive_size = 0;
    int root_fd = -1;
    unsigned temp_counter = 0;
    long pid = static_cast<long>(getpid());
    std::vector<unsigned char> out_buf;  // zlib's output
    std::vector<unsigned char> window;   // the read-ahead window
    uint64_t window_start = 0;
    size_t window_len = 0;
    size_t readahead = WINDOW_MIN;
    std::vector<unsigned char> long_read;  // reads too long for the window
    std::vector<unsigned char> whole;      // a member inflated whole
    libdeflate_decompressor* decompressor = nullptr;
    // The directory that the last member went into, kept open for the next.
    std::string parent_path;
    int parent_fd = -1;

    ~Unpacker() {
        if (archive_fd >= 0) close(archive_fd);
        if (root_fd >= 0) close(root_fd);
        if (parent_fd >= 0) close(parent_fd);
        if (decompressor) libdeflate_free_decompressor(decompressor);
    }

    int fail(int code, const std::string& member, const std::string& why) {
        zelta_log_plain("unzip: %s: %s%s%s", archive.c_str(), member.c_str(),
                        member.empty() ? "" : ": ", why.c_str());
        return code;
    }

    // Every failure to create or write something of the target comes here,
    // with errno its cause.
    int fail_errno(const std::string& member, const std::string& what) {
        int error = errno;
        bool full = error == ENOSPC || error == EDQUOT;
        return fail(full ? ZIP_UNPACK_NO_SPACE : ZIP_UNPACK_WRITE, member,
                    what + ": " + strerror(error));
    }

    bool read_at(uint64_t offset, void* buf, size_t len) {
        if (offset > archive_size || len > archive_size - offset) return false;
        unsigned char* p = static_cast<unsigned char*>(buf);
        while (len > 0) {
            ssize_t n = pread(archive_fd, p, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            offset += static_cast<uint64_t>(n);
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    // Points at the `len` bytes of the archive at `offset`; valid until the
    // next call. Null when the archive is shorter or cannot be read.
    const unsigned char* view(uint64_t offset, size_t len) {
        static const unsigned char nothing = 0;
        if (offset > archive_size || len > archive_size - offset) return nullptr;
        if (len == 0) return &nothing;
        if (offset >= window_start && offset - window_start <= window_len &&
            len <= window_len - (offset - window_start)) {
            return window.data() + (offset - window_start);
        }
        if (len > WINDOW_MAX / 2) {
            if (long_read.size() < len) long_read.resize(len);
            return read_at(offset, long_read.data(), len) ? long_read.data() : nullptr;
        }
        bool forward = window_len > 0 && offset >= window_start;
        readahead = forward ? std::min(readahead * 2, WINDOW_MAX) : WINDOW_MIN;
        size_t n = static_cast<size_t>(
            std::min<uint64_t>(std::max(len, readahead), archive_size - offset));
        if (window.size() < n) window.resize(WINDOW_MAX);
        window_start = offset;
        window_len = read_at(offset, window.data(), n) ? n : 0;
        return window_len ? window.data() : nullptr;
    }

    // ---- reading the central directory

    // Finds the end records; sets the central directory's place and size,
    // its member count, and the shift of every offset (data prepended to
    // the archive, as in self-extracting archives).
    int find_central_directory(uint64_t& cd_offset, uint64_t& cd_size, uint64_t& count,
                               uint64_t& shift) {
        size_t tail_len = static_cast<size_t>(std::min<uint64_t>(archive_size, 22 + 0xFFFF));
        if (tail_len < 22) return fail(ZIP_UNPACK_NOT_ZIP, "", "not a ZIP archive");
        std::vector<unsigned char> tail(tail_len);
        uint64_t tail_start = archive_size - tail_len;
        if (!read_at(tail_start, tail.data(), tail_len)) {
            return fail(ZIP_UNPACK_NOT_ZIP, "", std::string("cannot read: ") + strerror(errno));
        }
        size_t pos = tail_len - 22 + 1;
        bool found = false;
        while (pos-- > 0) {
            if (get_le(&tail[pos], 4) == SIG_END &&
                pos + 22 + get_le(&tail[pos + 20], 2) <= tail_len) {
                found = true;
                break;
            }
        }
        if (!found) return fail(ZIP_UNPACK_NOT_ZIP, "", "not a ZIP archive");
        const unsigned char* e = &tail[pos];
        uint64_t end_offset = tail_start + pos;
        uint64_t disk = get_le(e + 4, 2), cd_disk = get_le(e + 6, 2);
        count = get_le(e + 10, 2);
        cd_size = get_le(e + 12, 4);
        cd_offset = get_le(e + 16, 4);
        uint64_t cd_end = end_offset;  // where the central directory should end

        unsigned char locator[20];
        if (end_offset >= 20 && read_at(end_offset - 20, locator, 20) &&
            get_le(locator, 4) == SIG_ZIP64_LOCATOR) {
            uint64_t record_offset = get_le(locator + 8, 8);
            unsigned char record[56];
            // The record sits right before the locator; its recorded offset
            // is off by the prefix shift, if any.
            uint64_t actual = end_offset - 20 >= 56 ? end_offset - 20 - 56 : 0;
            if (!read_at(actual, record, 56) || get_le(record, 4) != SIG_ZIP64_END) {
                if (!read_at(record_offset, record, 56) || get_le(record, 4) != SIG_ZIP64_END) {
                    return fail(ZIP_UNPACK_DAMAGED, "", "damaged ZIP64 end record");
                }
                actual = record_offset;
            }
            disk = get_le(record + 16, 4);
            cd_disk = get_le(record + 20, 4);
            count = get_le(record + 32, 8);
            cd_size = get_le(record + 40, 8);
            cd_offset = get_le(record + 48, 8);
            cd_end = actual;
        }
        if (disk != 0 || cd_disk != 0) {
            return fail(ZIP_UNPACK_UNSUPPORTED, "", "multi-part archives are not supported");
        }
        if (cd_size > cd_end || cd_offset > cd_end - cd_size) {
            return fail(ZIP_UNPACK_DAMAGED, "", "damaged central directory");
        }
        shift = cd_end - cd_size - cd_offset;
        cd_offset += shift;
        return 0;
    }

    // Parses one central directory entry at cd[i]; advances i.
    int parse_entry(const std::vector<unsigned char>& cd, size_t& i, uint64_t shift, Member& m,
                    unsigned& host, mode_t& unix_mode, unsigned& flags, uint32_t& external) {
        if (i + 46 > cd.size() || get_le(&cd[i], 4) != SIG_CENTRAL) {
            return fail(ZIP_UNPACK_DAMAGED, "", "damaged central directory");
        }
        const unsigned char* h = &cd[i];
        size_t name_len = get_le(h + 28, 2), extra_len = get_le(h + 30, 2),
               comment_len = get_le(h + 32, 2);
        if (i + 46 + name_len + extra_len + comment_len > cd.size()) {
            return fail(ZIP_UNPACK_DAMAGED, "", "damaged central directory");
        }
        host = h[5];
        flags = static_cast<unsigned>(get_le(h + 8, 2));
        m.method = static_cast<unsigned>(get_le(h + 10, 2));
        unsigned dos_time = static_cast<unsigned>(get_le(h + 12, 2));
        unsigned dos_date = static_cast<unsigned>(get_le(h + 14, 2));
        m.crc = static_cast<uint32_t>(get_le(h + 16, 4));
        m.compressed_size = get_le(h + 20, 4);
        m.size = get_le(h + 24, 4);
        uint64_t disk = get_le(h + 34, 2);
        external = static_cast<uint32_t>(get_le(h + 38, 4));
        m.header_offset = get_le(h + 42, 4);
        m.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        unix_mode =
            (host == HOST_UNIX || host == HOST_MACOS) ? static_cast<mode_t>(external >> 16) : 0;

        const unsigned char* extra = h + 46 + name_len;
        size_t x = 0;
        while (x + 4 <= extra_len) {
            unsigned id = static_cast<unsigned>(get_le(extra + x, 2));
            size_t len = get_le(extra + x + 2, 2);
            const unsigned char* d = extra + x + 4;
            if (x + 4 + len > extra_len) break;
            if (id == 0x0001) {
                // ZIP64 sizes: only the fields whose 32-bit value is all ones, in order.
                size_t k = 0;
                auto take = [&](uint64_t& field, uint64_t all_ones, int bytes) {
                    if (field != all_ones) return true;
                    if (k + static_cast<size_t>(bytes) > len) return false;
                    field = get_le(d + k, bytes);
                    k += static_cast<size_t>(bytes);
                    return true;
                };
                if (!take(m.size, 0xFFFFFFFFull, 8) || !take(m.compressed_size, 0xFFFFFFFFull, 8) ||
                    !take(m.header_offset, 0xFFFFFFFFull, 8) || !take(disk, 0xFFFFull, 4)) {
                    return fail(ZIP_UNPACK_DAMAGED, m.name, "damaged ZIP64 extra field");
                }
            } else if (id == EXTRA_TIMESTAMP && len >= 5 && (d[0] & 1)) {
                m.mtime = static_cast<time_t>(get_le(d + 1, 4));
            }
            x += 4 + len;
        }
        if (disk != 0) return fail(ZIP_UNPACK_UNSUPPORTED, m.name, "member on another disk");
        if (m.mtime < 0) m.mtime = timestamp_from_dos(dos_time, dos_date);
        if (m.header_offset > archive_size - shift) {
            return fail(ZIP_UNPACK_DAMAGED, m.name, "damaged central directory");
        }
        m.header_offset += shift;
        i += 46 + name_len + extra_len + comment_len;
        return 0;
    }

    // Reads the member's local header: sets data_offset.
    int locate_data(Member& m) {
        const unsigned char* local = view(m.header_offset, 30);
        if (!local || get_le(local, 4) != SIG_LOCAL) {
            return fail(ZIP_UNPACK_DAMAGED, m.name, "damaged local header");
        }
        uint64_t data = m.header_offset + 30 + get_le(local + 26, 2) + get_le(local + 28, 2);
        if (data > archive_size || m.compressed_size > archive_size - data) {
            return fail(ZIP_UNPACK_DAMAGED, m.name, "data beyond the end of the archive");
        }
        m.data_offset = data;
        return 0;
    }

    // Reads the central directory and checks every member before anything is
    // written, so that a hostile archive leaves the directory untouched.
    int read_members(std::vector<Member>& members) {
        uint64_t cd_offset = 0, cd_size = 0, count = 0, shift = 0;
        int r = find_central_directory(cd_offset, cd_size, count, shift);
        if (r != 0) return r;
        // Each entry takes at least 46 bytes: a count beyond that is a lie.
        if (count > cd_size / 46) return fail(ZIP_UNPACK_DAMAGED, "", "damaged central directory");
        std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
        if (!read_at(cd_offset, cd.data(), cd.size())) {
            return fail(ZIP_UNPACK_DAMAGED, "", "cannot read the central directory");
        }
        // Where each entry's local header and data lie, for the overlap check.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        spans.reserve(static_cast<size_t>(count));
        size_t i = 0;
        for (uint64_t n = 0; n < count; n++) {
            Member m;
            unsigned host = 0, flags = 0;
            mode_t unix_mode = 0;
            uint32_t external = 0;
            r = parse_entry(cd, i, shift, m, host, unix_mode, flags, external);
            if (r != 0) return r;
            r = locate_data(m);
            if (r != 0) return r;
            spans.emplace_back(m.header_offset, m.data_offset + m.compressed_size);
            const char* why = nullptr;
            if (m.name.empty() || memchr(m.name.data(), 0, m.name.size())) {
                return fail(ZIP_UNPACK_UNSAFE, m.name, "empty or malformed name");
            }
            // MS-DOS and Windows archivers separate directories with '\';
            // every check below runs on the converted path.
            std::string path = m.name;
            if (host == HOST_MSDOS) std::replace(path.begin(), path.end(), '\\', '/');
            if (!split_path(path, m.parts, &why)) return fail(ZIP_UNPACK_UNSAFE, m.name, why);
            bool dir = path.back() == '/' || S_ISDIR(unix_mode) ||
                       (unix_mode == 0 && (external & 0x10));  // MS-DOS directory attribute
            if (dir) {
                m.kind = Kind::DIRECTORY;
            } else if (S_ISLNK(unix_mode)) {
                m.kind = Kind::LINK;
            }
            if (m.parts.empty()) {
                // "./" and the like: the target directory itself.
                if (m.kind != Kind::DIRECTORY) {
                    return fail(ZIP_UNPACK_UNSAFE, m.name, "empty or malformed name");
                }
                continue;
            }
            // Set-id and sticky bits are never restored.
            m.has_mode = unix_mode != 0;
            m.mode = unix_mode & 0777;
            if (m.kind != Kind::DIRECTORY) {
                if (flags & 1) return fail(ZIP_UNPACK_UNSUPPORTED, m.name, "encrypted member");
                if (m.method != 0 && m.method != Z_DEFLATED) {
                    return fail(ZIP_UNPACK_UNSUPPORTED, m.name,
                                "unsupported compression method " + std::to_string(m.method));
                }
            }
            if (m.kind == Kind::LINK) {
                r = read_link_target(m);
                if (r != 0) return r;
                if (!link_stays_inside(m, &why)) return fail(ZIP_UNPACK_UNSAFE, m.name, why);
            }
            members.push_back(std::move(m));
        }
        // Entries that share data (a zip bomb unpacks one small deflated
        // member under many names) are refused, as Info-ZIP's unzip does.
        std::sort(spans.begin(), spans.end());
        for (size_t k = 1; k < spans.size(); k++) {
            if (spans[k].first < spans[k - 1].second) {
                return fail(ZIP_UNPACK_BOMB, "", "overlapping members (possible zip bomb)");
            }
        }
        // No member may be written through a link that the archive holds.
        std::set<std::string> links;
        for (const Member& m : members) {
            if (m.kind == Kind::LINK) links.insert(join(m.parts, m.parts.size()));
        }
        if (!links.empty()) {
            for (const Member& m : members) {
                for (size_t n = 1; n < m.parts.size(); n++) {
                    std::string prefix = join(m.parts, n);
                    if (links.count(prefix)) {
                        return fail(ZIP_UNPACK_UNSAFE, m.name,
                                    "path passes through the symbolic link member " + prefix);
                    }
                }
            }
        }
        return 0;
    }

    // ---- member data

    // Hands the member's data to `sink(bytes, n)` (which returns false to
    // stop with a write error, errno set), in one piece or in chunks,
    // checking size and CRC.
    template <typename Sink>
    int copy_data(const Member& m, Sink sink) {
        uint64_t written = 0;
        uint32_t crc = 0;
        int result = 0;
        if (m.method == 0) {
            result = copy_stored(m, sink, written, crc);
        } else if (decompressor && m.size <= WHOLE_MEMBER_LIMIT &&
                   m.compressed_size <= WHOLE_MEMBER_LIMIT) {
            result = inflate_whole(m, sink, written, crc);
        } else {
            result = inflate_stream(m, sink, written, crc);
        }
        if (result != 0) return result;
        if (written != m.size) {
            return fail(ZIP_UNPACK_DAMAGED, m.name, "data shorter than its recorded size");
        }
        if (crc != m.crc) return fail(ZIP_UNPACK_DAMAGED, m.name, "bad CRC");
        return 0;
    }

    template <typename Sink>
    int copy_stored(const Member& m, Sink& sink, uint64_t& written, uint32_t& crc) {
        if (m.compressed_size != m.size) {
            return fail(ZIP_UNPACK_DAMAGED, m.name, "stored sizes disagree");
        }
        uint64_t data = m.data_offset;
        uint64_t left = m.compressed_size;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, BUFFER_SIZE));
            const unsigned char* p = view(data, n);
            if (!p) return fail(ZIP_UNPACK_DAMAGED, m.name, "cannot read the member's data");
            crc = libdeflate_crc32(crc, p, n);
            if (!sink(p, n)) return fail_errno(m.name, "write error");
            data += n;
            left -= n;
            written += n;
        }
        return 0;
    }

    template <typename Sink>
    int inflate_whole(const Member& m, Sink& sink, uint64_t& written, uint32_t& crc) {
        size_t in_len = static_cast<size_t>(m.compressed_size);
        size_t size = static_cast<size_t>(m.size);
        const unsigned char* in = view(m.data_offset, in_len);
        if (!in) return fail(ZIP_UNPACK_DAMAGED, m.name, "cannot read the member's data");
        if (whole.size() < std::max<size_t>(size, 1)) whole.resize(std::max<size_t>(size, 1));
        size_t got = 0;
        switch (libdeflate_deflate_decompress(decompressor, in, in_len, whole.data(), size, &got)) {
            case LIBDEFLATE_SUCCESS:
                break;
            // It would not fit the recorded size: never write more.
            case LIBDEFLATE_INSUFFICIENT_SPACE:
                return fail(ZIP_UNPACK_DAMAGED, m.name, "data longer than its recorded size");
            default:
                return fail(ZIP_UNPACK_DAMAGED, m.name, "damaged compressed data");
        }
        crc = libdeflate_crc32(0, whole.data(), got);
        if (got > 0 && !sink(whole.data(), got)) return fail_errno(m.name, "write error");
        written = got;
        return 0;
    }

    template <typename Sink>
    int inflate_stream(const Member& m, Sink& sink, uint64_t& written, uint32_t& crc) {
        if (out_buf.empty()) out_buf.resize(BUFFER_SIZE);
        uint64_t data = m.data_offset;
        uint64_t left = m.compressed_size;
        z_stream z;
        memset(&z, 0, sizeof z);
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            return fail(ZIP_UNPACK_WRITE, m.name, "out of memory");
        }
        int zr = Z_OK;
        int result = 0;
        // Whether the last call filled the output buffer: zlib may then hold
        // output it could not hand over (the middle of a long match), even
        // with all input taken, so the data are short only once a call with
        // room to spare makes no progress.
        bool output_was_full = false;
        while (zr != Z_STREAM_END && result == 0) {
            if (z.avail_in == 0 && !output_was_full) {
                if (left == 0) {
                    result = fail(ZIP_UNPACK_DAMAGED, m.name, "compressed data cut short");
                    break;
                }
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, BUFFER_SIZE));
                const unsigned char* p = view(data, n);
                if (!p) {
                    result = fail(ZIP_UNPACK_DAMAGED, m.name, "cannot read the member's data");
                    break;
                }
                data += n;
                left -= n;
                z.next_in = const_cast<unsigned char*>(p);
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = out_buf.data();
            z.avail_out = static_cast<uInt>(out_buf.size());
            zr = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR: no progress was possible. Without input that asks
            // for more input, if there is any; else the data end too early.
            if (zr == Z_BUF_ERROR && z.avail_in == 0) {
                if (left == 0) {
                    result = fail(ZIP_UNPACK_DAMAGED, m.name, "compressed data cut short");
                    break;
                }
                zr = Z_OK;
            }
            if (zr != Z_OK && zr != Z_STREAM_END) {
                result = fail(ZIP_UNPACK_DAMAGED, m.name, "damaged compressed data");
                break;
            }
            output_was_full = z.avail_out == 0;
            size_t n = out_buf.size() - z.avail_out;
            // Never write more than the recorded size.
            if (n > m.size - written) {
                result = fail(ZIP_UNPACK_DAMAGED, m.name, "data longer than its recorded size");
                break;
            }
            crc = libdeflate_crc32(crc, out_buf.data(), n);
            if (n > 0 && !sink(out_buf.data(), n)) result = fail_errno(m.name, "write error");
            written += n;
        }
        inflateEnd(&z);
        return result;
    }

    int read_link_target(Member& m) {
        constexpr uint64_t LINK_MAX_LEN = 4095;
        if (m.size > LINK_MAX_LEN) {
            return fail(ZIP_UNPACK_UNSAFE, m.name, "symbolic link target too long");
        }
        std::string target;
        int r = copy_data(m, [&](const unsigned char* p, size_t n) {
            target.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
        if (r != 0) return r;
        m.link_target = target;
        return 0;
    }

    // ---- writing

    // Opens the directory that holds the member's last component, creating
    // missing directories on the way. Every component is opened with
    // O_NOFOLLOW relative to the one before it, so a symbolic link anywhere on
    // the path (already there, or put there by anyone meanwhile) is met as a
    // refusal, never followed. Returns the descriptor, or -1 with *result set.
    int open_parent(const Member& m, size_t n, bool create, int* result) {
        int fd = root_fd;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        for (size_t i = 0; i < n; i++) {
            const char* part = m.parts[i].c_str();
            int next = openat(fd, part, flags);
            if (next < 0 && errno == ENOENT && create) {
                if (mkdirat(fd, part, 0777) != 0 && errno != EEXIST) {
                    *result = fail_errno(m.name, "cannot create directory " + join(m.parts, i + 1));
                    if (fd != root_fd) close(fd);
                    return -1;
                }
                next = openat(fd, part, flags);
            }
            if (next < 0) {
                int saved = errno;
                struct stat st;
                if (fstatat(fd, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    *result = fail(ZIP_UNPACK_UNSAFE, m.name,
                                   "path passes through the symbolic link " + join(m.parts, i + 1));
                } else {
                    errno = saved;
                    *result = fail_errno(m.name, "cannot open directory " + join(m.parts, i + 1));
                }
                if (fd != root_fd) close(fd);
                return -1;
            }
            if (fd != root_fd) close(fd);
            fd = next;
        }
        return fd;
    }

    // A temporary name in the member's directory; the real name appears only
    // once the content is complete and checked.
    std::string temp_name() {
        char name[64];
        snprintf(name, sizeof name, ".zelta_unzip.%ld.%u", pid, temp_counter++);
        return name;
    }

    // A file whose name is new is written under that name (and removed again
    // if its data turn out bad); one that replaces something already there is
    // written under a temporary name and renamed over it once complete, so
    // that a failure never costs the old file. Either way a failed unpack
    // leaves no half-written file under a member's name.
    int extract_file(const Member& m, int dir_fd, const std::string& leaf) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
        std::string tmp;
        int fd = openat(dir_fd, leaf.c_str(), flags, 0666);
        if (fd < 0 && errno != EEXIST) return fail_errno(m.name, "cannot create the file");
        for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
            tmp = temp_name();
            fd = openat(dir_fd, tmp.c_str(), flags, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) return fail_errno(m.name, "cannot create a file");
        const std::string& written_name = tmp.empty() ? leaf : tmp;
        int result =
            copy_data(m, [fd](const unsigned char* p, size_t n) { return write_all(fd, p, n); });
        if (result == 0 && m.has_mode && fchmod(fd, m.mode) != 0) {
            result = fail_errno(m.name, "cannot set permissions");
        }
        if (result == 0 && m.mtime >= 0) set_mtime(fd, m.mtime);
        if (close(fd) != 0 && result == 0) result = fail_errno(m.name, "write error");
        if (result == 0 && !tmp.empty() &&
            renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
            result = fail_errno(m.name, "cannot move the file to its name");
        }
        if (result != 0) unlinkat(dir_fd, written_name.c_str(), 0);
        return result;
    }

    int extract_link(const Member& m, int dir_fd, const std::string& leaf) {
        std::string tmp = temp_name();
        if (symlinkat(m.link_target.c_str(), dir_fd, tmp.c_str()) != 0) {
            return fail_errno(m.name, "cannot create a symbolic link");
        }
        if (renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
            int r = fail_errno(m.name, "cannot move the link to its name");
            unlinkat(dir_fd, tmp.c_str(), 0);
            return r;
        }
        return 0;
    }

    int extract_directory(const Member& m, int dir_fd, const std::string& leaf) {
        if (mkdirat(dir_fd, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
            return fail_errno(m.name, "cannot create directory");
        }
        int fd = openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            struct stat st;
            if (fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                return fail(ZIP_UNPACK_UNSAFE, m.name, "directory is a symbolic link on disk");
            }
            return fail_errno(m.name, "cannot create directory");
        }
        close(fd);
        return 0;
    }

    // The directory that holds the member, opened as open_parent does; the
    // last one stays open, since members of one directory come together.
    int member_directory(const Member& m, int* result) {
        size_t n = m.parts.size() - 1;
        if (n == 0) return root_fd;
        std::string path = join(m.parts, n);
        if (parent_fd >= 0 && path == parent_path) return parent_fd;
        int fd = open_parent(m, n, true, result);
        if (fd < 0) return -1;
        if (parent_fd >= 0) close(parent_fd);
        parent_fd = fd;
        parent_path = path;
        return fd;
    }

    int extract(const Member& m) {
        int result = 0;
        int dir_fd = member_directory(m, &result);
        if (dir_fd < 0) return result;
        const std::string& leaf = m.parts.back();
        switch (m.kind) {
            case Kind::FILE:
                result = extract_file(m, dir_fd, leaf);
                break;
            case Kind::LINK:
                result = extract_link(m, dir_fd, leaf);
                break;
            case Kind::DIRECTORY:
                result = extract_directory(m, dir_fd, leaf);
                break;
        }
        return result;
    }

    // Directory permissions and times are set last, deepest first: a
    // directory without write permission still receives its members, and
    // no member written later changes a directory's time again.
    int set_directory_attributes(const Member& m) {
        int result = 0;
        int fd = open_parent(m, m.parts.size(), false, &result);
        if (fd < 0) return result;
        if (m.has_mode && fchmod(fd, m.mode) != 0) {
            result = fail_errno(m.name, "cannot set permissions");
        }
        if (result == 0 && m.mtime >= 0) set_mtime(fd, m.mtime);
        if (fd != root_fd) close(fd);
        return result;
    }

    // A time that cannot be set is no reason to fail.
    static void set_mtime(int fd, time_t mtime) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = mtime;
        times[1].tv_nsec = 0;
        futimens(fd, times);
    }

    // Refuses an archive whose declared sizes exceed the free space of the
    // target's file system (of its nearest existing ancestor, when the
    // target is still to be created): ZIP_UNPACK_NO_SPACE while they would
    // fit the file system's size (the disk is too full now), ZIP_UNPACK_BOMB
    // beyond that (no disk of this size ever takes them).
    int check_free_space(const std::vector<Member>& members, const std::string& target_dir) {
        uint64_t total = 0;
        for (const Member& m : members) {
            if (m.kind == Kind::DIRECTORY) continue;
            total = m.size > UINT64_MAX - total ? UINT64_MAX : total + m.size;
        }
        std::string path = target_dir.empty() ? "." : target_dir;
        struct statvfs vfs;
        while (statvfs(path.c_str(), &vfs) != 0) {
            size_t slash = path.find_last_of('/');
            if (errno != ENOENT || path == ".") return 0;  // unknown: the writes will tell
            path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        }
        uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        auto bytes = [block](uint64_t blocks) {
            return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
        };
        uint64_t free_bytes = bytes(vfs.f_bavail);
        if (total <= free_bytes) return 0;
        uint64_t size = bytes(vfs.f_blocks);
        if (total <= size) {
            return fail(ZIP_UNPACK_NO_SPACE, "",
                        "the members' sizes (" + std::to_string(total) +
                            " bytes) exceed the free space (" + std::to_string(free_bytes) +
                            " bytes)");
        }
        return fail(ZIP_UNPACK_BOMB, "",
                    "the members' sizes (" + std::to_string(total) +
                        " bytes) exceed the file system's size (" + std::to_string(size) +
                        " bytes)");
    }

    int run(const std::string& target_dir) {
        archive_fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (archive_fd < 0 || fstat(archive_fd, &st) != 0) {
            return fail(ZIP_UNPACK_NOT_ZIP, "", std::string("cannot open: ") + strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) return fail(ZIP_UNPACK_NOT_ZIP, "", "not a ZIP archive");
        archive_size = static_cast<uint64_t>(st.st_size);
        decompressor = libdeflate_alloc_decompressor();  // null: zlib does all

        std::vector<Member> members;
        int result = read_members(members);
        if (result == 0) result = check_free_space(members, target_dir);
        if (result != 0) return result;

        if (!target_dir.empty() && target_dir != ".") {
            // The target directory is the caller's choice and trusted; like
            // "unzip -d" it is created when missing.
            size_t start = 0;
            while (start <= target_dir.size()) {
                size_t end = target_dir.find('/', start);
                if (end == std::string::npos) end = target_dir.size();
                std::string path = target_dir.substr(0, end);
                start = end + 1;
                if (!path.empty() && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
                    return fail_errno("", "cannot create directory " + path);
                }
            }
        }
        const char* dir = target_dir.empty() ? "." : target_dir.c_str();
        root_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) {
            return fail_errno("", std::string("cannot open directory ") + dir);
        }
        for (const Member& m : members) {
            result = extract(m);
            if (result != 0) return result;
        }
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            if (it->kind == Kind::DIRECTORY) {
                result = set_directory_attributes(*it);
                if (result != 0) return result;
            }
        }
        return 0;
    }
};

}  // namespace

int unpack_archive(const std::string& zip_file, const std::vector<std::string>* files) {
    if (access(zip_file.c_str(), F_OK) != 0) return ZIP_UNPACK_MISSING;
    Unpacker u;
    u.archive = zip_file;
    std::string target = files && files->size() == 1 ? (*files)[0] : std::string();
    return u.run(target);
}
