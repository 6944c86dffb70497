// The archive facade over zlib's minizip.
//
// Packing (with minizip) follows what "zip -j9q" does; unpacking, in
// zip/zip_unpack.cpp, what "unzip -oq" does.
#include "zip/zelta_zip.h"

#include "lib/filesys.h"
#include "zip/archive_file.h"
#include "zip/zip_unpack.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Members stream through one buffer of this size; no file is read whole.
constexpr size_t BUFFER_SIZE = 256 * 1024;

// Host system codes of the "version made by" field.
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned HOST_MACOS = 19;
// "Version made by": Unix, format version 3.0.
constexpr uLong VERSION_MADE_BY = (HOST_UNIX << 8) | 30;

// Extended timestamp extra field (0x5455) with the modification time only.
constexpr unsigned short EXTRA_TIMESTAMP = 0x5455;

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

ssize_t read_fully(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// ---------------------------------------------------------------- packing

struct PackEntry {
    std::string path;       // as given
    std::string bare_name;  // stored name: the part after the last '/'
};

struct Packer {
    const std::string& zip_file;
    zipFile zf = nullptr;

    // Ends the process the way the kit's zip does: the message on standard
    // output, no partial archive left behind, the status at once (the
    // runtime's finish steps must not run).
    [[noreturn]] void fail(int status, const std::string& text) {
        if (zf) {
            zipClose(zf, nullptr);
            zf = nullptr;
            unlink(zip_file.c_str());
        }
        fprintf(stdout, "\nzip error: %s (%s)\n", text.c_str(), zip_file.c_str());
        fflush(nullptr);
        _exit(status);
    }
};

std::string with_errno(const std::string& text) {
    return text + ": " + strerror(errno);
}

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

// Adds one file; returns false when it was passed over.
bool pack_one(Packer& p, const PackEntry& e, const struct stat& archive_st,
              std::vector<unsigned char>& buf, bool& any_zip64) {
    int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {  // vanished since the list was checked
            fprintf(stderr, "zip warning: name not matched: %s\n", e.path.c_str());
            return false;
        }
        p.fail(ZIP_EXIT_OPEN, with_errno("could not open for reading: " + e.path));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        p.fail(ZIP_EXIT_READ, with_errno("could not examine " + e.path));
    }
    // Never pack the archive into itself, nor anything that is not a file.
    if (!S_ISREG(st.st_mode) ||
        (st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino)) {
        close(fd);
        return false;
    }
    zip_fileinfo zi;
    memset(&zi, 0, sizeof zi);
    set_dos_time(zi.tmz_date, st.st_mtime);
    zi.external_fa = static_cast<uLong>(st.st_mode & 0xFFFF) << 16;
    unsigned char extra[9];
    uInt extra_len = timestamp_extra(extra, st.st_mtime);
    int zip64 = static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull ? 1 : 0;
    if (zip64) any_zip64 = true;
    int r = zipOpenNewFileInZip4_64(p.zf, e.bare_name.c_str(), &zi, extra_len ? extra : nullptr,
                                    extra_len, extra_len ? extra : nullptr, extra_len, nullptr,
                                    Z_DEFLATED, Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, VERSION_MADE_BY, 0, zip64);
    if (r != ZIP_OK) {
        close(fd);
        p.fail(ZIP_EXIT_WRITE, "could not add " + e.bare_name + " to the archive");
    }
    for (;;) {
        ssize_t n = read_fully(fd, buf.data(), buf.size());
        if (n < 0) {
            close(fd);
            p.fail(ZIP_EXIT_READ, with_errno("read error on " + e.path));
        }
        if (n == 0) break;
        if (zipWriteInFileInZip(p.zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            close(fd);
            p.fail(ZIP_EXIT_WRITE, with_errno("write error on the archive"));
        }
    }
    close(fd);
    if (zipCloseFileInZip(p.zf) != ZIP_OK) {
        p.fail(ZIP_EXIT_WRITE, with_errno("write error on the archive"));
    }
    return true;
}

void put_le(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Two repairs of what minizip leaves at the end of an archive.
// - It writes the ZIP64 end records only when the central directory lies
//   beyond 4 GiB; with more than 65535 members below that it leaves the count
//   cut to 0xFFFF, which no reader can resolve. Then the ZIP64 end record and
//   its locator are added before the classic end record.
// - For a ZIP64 member it records "version made by" as MS-DOS, which hides
//   the member's Unix permission bits from every reader; the host byte of
//   each central directory entry is set back to Unix.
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
        get_le(tail + 20, 4) == 0x06054b50) {
        const unsigned char* eocd = tail + 20;
        bool has_zip64_end = get_le(tail, 4) == 0x07064b50;
        uint64_t cd_size = get_le(eocd + 12, 4);
        uint64_t cd_offset = get_le(eocd + 16, 4);
        ok = true;
        if (has_zip64_end) {
            unsigned char record[56];
            off_t record_offset = static_cast<off_t>(get_le(tail + 8, 8));
            ok = fseeko(f, record_offset, SEEK_SET) == 0 && fread(record, 1, 56, f) == 56 &&
                 get_le(record, 4) == 0x06064b50;
            cd_size = get_le(record + 40, 8);
            cd_offset = get_le(record + 48, 8);
        }
        if (ok && any_zip64) {
            std::vector<unsigned char> cd(cd_size);
            ok = fseeko(f, static_cast<off_t>(cd_offset), SEEK_SET) == 0 &&
                 fread(cd.data(), 1, cd.size(), f) == cd.size();
            for (size_t i = 0; ok && i + 46 <= cd.size() && get_le(&cd[i], 4) == 0x02014b50;) {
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
            put_le(r, 0x06064b50, 4);
            put_le(r + 4, 44, 8);
            put_le(r + 12, VERSION_MADE_BY, 2);
            put_le(r + 14, 45, 2);  // version needed: ZIP64
            put_le(r + 24, entries, 8);
            put_le(r + 32, entries, 8);
            put_le(r + 40, cd_size, 8);
            put_le(r + 48, cd_offset, 8);
            unsigned char* l = end + 56;
            put_le(l, 0x07064b50, 4);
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

int pack(const std::string& zip_file, const std::vector<std::string>* files) {
    Packer p{zip_file};
    // The archive is always created new, never updated.
    if (access(zip_file.c_str(), F_OK) == 0 && unlink(zip_file.c_str()) != 0) {
        p.fail(ZIP_EXIT_CREATE, with_errno("could not delete the old archive"));
    }

    std::vector<PackEntry> entries;
    std::set<std::string> bare_names;
    if (files) {
        for (const std::string& path : *files) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                fprintf(stderr, "zip warning: name not matched: %s\n", path.c_str());
                continue;
            }
            // Without directory parts a directory holds nothing to store.
            if (S_ISDIR(st.st_mode)) continue;
            if (!S_ISREG(st.st_mode)) {
                fprintf(stderr, "zip warning: not a regular file, skipped: %s\n", path.c_str());
                continue;
            }
            size_t slash = path.rfind('/');
            std::string bare = slash == std::string::npos ? path : path.substr(slash + 1);
            if (bare.empty()) continue;
            if (!bare_names.insert(bare).second) {
                p.fail(ZIP_EXIT_BAD_ARGS, "cannot repeat names in zip file: " + bare);
            }
            entries.push_back(PackEntry{path, bare});
        }
    }
    if (entries.empty()) p.fail(ZIP_EXIT_NOTHING_TO_DO, "Nothing to do!");

    zlib_filefunc64_def functions = archive_file_functions();
    p.zf = zipOpen2_64(zip_file.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!p.zf) p.fail(ZIP_EXIT_CREATE, with_errno("could not create output zip file"));
    struct stat archive_st;
    if (stat(zip_file.c_str(), &archive_st) != 0) {
        p.fail(ZIP_EXIT_CREATE, with_errno("could not create output zip file"));
    }

    std::vector<unsigned char> buf(BUFFER_SIZE);
    uint64_t packed = 0;
    bool any_zip64 = false;
    for (const PackEntry& e : entries) {
        if (pack_one(p, e, archive_st, buf, any_zip64)) packed++;
    }

    int r = zipClose(p.zf, nullptr);
    p.zf = nullptr;
    if (r != ZIP_OK || !repair_archive_end(zip_file, packed, any_zip64)) {
        unlink(zip_file.c_str());
        p.fail(ZIP_EXIT_WRITE, with_errno("write error on the archive"));
    }
    return 0;
}

}  // namespace

int zelta_zip(int op, const std::string& zip_file, const std::vector<std::string>* files) {
    if (op == ZIP_PACK) return pack(zip_file, files);
    return unpack_archive(zip_file, files);
}
