/*
 * Builds zip archives byte by byte in memory, or through minizip. write_zip first appends a local
 * record for each member with data of its own, noting its offset, sizes and CRC in a Stored. It
 * then writes the central directory from those notes, where an entry may share another member's
 * data or declare a different size, and closes with the end record. The order matters, because the
 * directory needs the offsets and the end record needs the directory's place and length.
 */
#include "zip_writer.h"

#include <minizip/zip.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

namespace zt {

namespace {

void put(std::string& out, uint64_t v, int bytes) {
    // Lowest byte first, as zip wants: put(out, 0x0102, 2) appends 02, then 01. Bits above the
    // given width are dropped.
    for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string deflate_raw(const std::string& data) {
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits give a raw deflate stream, without the zlib header and checksum that a
    // zip member must not have.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound covers the worst case, so one call with Z_FINISH completes the stream; the
    // string is then cut to the bytes produced.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stored {
    uint64_t offset = 0;
    unsigned method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
};

// Years since 1980, month and day packed into 16 bits: 40 * 512 + 32 + 1 = 20513 for 1 January
// 2020.
const unsigned DOS_DATE = ((2020 - 1980) << 9) | (1 << 5) | 1;

}  // namespace

namespace {

// Fills s for m's content and appends m's local record to out.
void append_local(std::string& out, const ZipMember& m, Stored& s) {
    std::string body = m.deflate ? deflate_raw(m.data) : m.data;
    s.offset = out.size();
    s.method = m.deflate ? 8 : 0;
    // The checksum covers the plain data, even when the body is deflated.
    s.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    s.compressed = body.size();
    s.size = m.data.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, s.method, 2);
    put(out, 0, 2);
    put(out, DOS_DATE, 2);
    put(out, s.crc, 4);
    put(out, s.compressed, 4);
    put(out, s.size, 4);
    put(out, m.name.size(), 2);
    put(out, 0, 2);
    out += m.name;
    out += body;
}

}  // namespace

std::string local_record(const ZipMember& m) {
    std::string out;
    Stored s;
    append_local(out, m, s);
    return out;
}

bool write_zip(const std::string& path, const std::vector<ZipMember>& members) {
    std::string out;
    std::vector<Stored> stored(members.size());
    for (size_t i = 0; i < members.size(); i++) {
        // A member that shares data gets no record, and its Stored stays zero. So data_of must
        // name a member with data of its own, not another sharer.
        if (members[i].data_of < 0) append_local(out, members[i], stored[i]);
    }
    uint64_t cd_offset = out.size();
    for (size_t i = 0; i < members.size(); i++) {
        const ZipMember& m = members[i];
        Stored s = stored[m.data_of >= 0 ? static_cast<size_t>(m.data_of) : i];
        if (m.data_of >= 0 && m.skip) {
            // The entry now points inside the other member's record, where a local record should
            // begin. A header takes 30 bytes plus the name, so skip 31 reaches a record placed
            // first in the undeflated data of a member named "a".
            s.offset += m.skip;
            s.method = 0;
            s.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                static_cast<uInt>(m.data.size())));
            s.compressed = s.size = m.data.size();
        }
        if (m.declared_size) s.size = m.declared_size;
        std::string extra;
        // Such a size does not fit the 4-byte field, where 0xFFFFFFFF itself means "see the zip64
        // extra field". Only the plain size is moved there; the compressed size and offset stay in
        // 4 bytes.
        if (s.size >= 0xFFFFFFFFull) {
            put(extra, 0x0001, 2);
            put(extra, 8, 2);
            put(extra, s.size, 8);
        }
        put(out, 0x02014b50, 4);
        put(out, (m.host << 8) | 30, 2);
        put(out, extra.empty() ? 20 : 45, 2);
        put(out, 0, 2);
        put(out, s.method, 2);
        put(out, 0, 2);
        put(out, DOS_DATE, 2);
        put(out, s.crc, 4);
        put(out, s.compressed, 4);
        put(out, extra.empty() ? s.size : 0xFFFFFFFFull, 4);
        put(out, m.name.size(), 2);
        put(out, extra.size(), 2);
        put(out, 0, 2);  // comment
        put(out, 0, 2);  // disk
        put(out, 0, 2);  // internal attributes
        // The Unix mode sits in the upper half: 0644 becomes 0x01A40000.
        put(out, static_cast<uint64_t>(m.mode) << 16, 4);
        put(out, s.offset, 4);
        out += m.name;
        out += extra;
    }
    uint64_t cd_size = out.size() - cd_offset;
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, members.size(), 2);
    put(out, members.size(), 2);
    put(out, cd_size, 4);
    put(out, cd_offset, 4);
    put(out, 0, 2);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose writes out what is still buffered, so its result counts too, and it comes first to
    // close the file even after a short write.
    return fclose(f) == 0 && ok;
}

bool write_zip_with_minizip(const std::string& path, const std::vector<ZipMember>& members) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    for (const ZipMember& m : members) {
        zip_fileinfo zi{};
        zi.tmz_date.tm_year = 2020;
        zi.tmz_date.tm_mday = 1;
        zi.external_fa = static_cast<uLong>(m.mode) << 16;
        uLong made_by = m.host == 0 ? 0 : (static_cast<uLong>(m.host) << 8) | 30;
        // After one failure the remaining members are skipped, but the loop still reaches
        // zipClose, which releases the handle.
        ok = ok &&
             zipOpenNewFileInZip4_64(zf, m.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                     m.deflate ? Z_DEFLATED : 0, m.deflate ? 6 : 0, 0, -MAX_WBITS,
                                     8, Z_DEFAULT_STRATEGY, nullptr, 0, made_by, 0, 0) == ZIP_OK &&
             zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())) ==
                 ZIP_OK &&
             zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace zt
