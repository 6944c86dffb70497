// Archives for the tests: written byte by byte, for cases no archiver makes
// (entries that share data, sizes that lie, names from other hosts), or
// made by minizip.
#ifndef ZELTA_TESTS_SUPPORT_ZIP_WRITER_H
#define ZELTA_TESTS_SUPPORT_ZIP_WRITER_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace zt {

struct ZipMember {
    std::string name;
    std::string data;                // the content; a link member's target
    unsigned mode = S_IFREG | 0644;  // Unix type and permission bits; 0 for none
    unsigned host = 3;               // "version made by" host: 0 MS-DOS, 3 Unix
    bool deflate = true;             // else stored
    int data_of = -1;                // >= 0: no data of its own; the central entry points
                                     // at that earlier member's local header and data
    uint64_t declared_size = 0;      // nonzero: recorded as the size instead (ZIP64
                                     // beyond 32 bits)
    uint64_t skip = 0;               // with data_of: the entry points this many bytes past
                                     // that member's local header, where `data`, stored,
                                     // must lie under a local header of its own
};

// The local header and data of m, as write_zip writes them.
std::string local_record(const ZipMember& m);

// Writes a standard archive of `members` (dated 2020-01-01) to path.
bool write_zip(const std::string& path, const std::vector<ZipMember>& members);

// The same archive made by minizip itself, as a real archiver makes one:
// each member's name, data, mode, host (0 records no "version made by") and
// method; data_of, declared_size and skip are not used.
bool write_zip_with_minizip(const std::string& path, const std::vector<ZipMember>& members);

}  // namespace zt

#endif
