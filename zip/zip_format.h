// The bits of the ZIP file format that both sides of the archive facade
// read or write themselves (beside what minizip does for them): record
// signatures, host codes, the extended timestamp field and little-endian
// numbers.
#ifndef ZELTA_ZIP_ZIP_FORMAT_H
#define ZELTA_ZIP_ZIP_FORMAT_H

#include <stdint.h>

// Record signatures, as their first four bytes read little-endian.
constexpr uint32_t SIG_LOCAL = 0x04034b50;          // local file header
constexpr uint32_t SIG_CENTRAL = 0x02014b50;        // central directory entry
constexpr uint32_t SIG_END = 0x06054b50;            // end of central directory
constexpr uint32_t SIG_ZIP64_END = 0x06064b50;      // ZIP64 end of central directory
constexpr uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;  // ZIP64 end locator

// Host system codes of the "version made by" field.
constexpr unsigned HOST_MSDOS = 0;
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned HOST_MACOS = 19;

// Extended timestamp extra field.
constexpr unsigned EXTRA_TIMESTAMP = 0x5455;

// The little-endian number of `bytes` bytes (at most 8) at p.
inline uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Writes v as a little-endian number of `bytes` bytes at p.
inline void put_le(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

#endif
