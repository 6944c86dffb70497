// Unpacking side of the archive facade (zelta_zip with any op but ZIP_PACK).
#ifndef ZELTA_ZIP_ZIP_UNPACK_H
#define ZELTA_ZIP_ZIP_UNPACK_H

#include <string>
#include <vector>

// Results of unpacking (0 is success).
constexpr int ZIP_UNPACK_MISSING = 2;       // the archive does not exist
constexpr int ZIP_UNPACK_DAMAGED = 3;       // a member is damaged: bad CRC, short data, bad header
constexpr int ZIP_UNPACK_UNSAFE = 4;        // a member would land outside the target directory
constexpr int ZIP_UNPACK_NOT_ZIP = 9;       // the file is not a ZIP archive
constexpr int ZIP_UNPACK_WRITE = 50;        // a file or directory could not be created or written
constexpr int ZIP_UNPACK_UNSUPPORTED = 81;  // compression method or encryption not supported
// The target's file system is full: the members' declared sizes exceed its
// free space (nothing is written then), or creating or writing a file, a
// directory or a link failed with ENOSPC or EDQUOT (what was unpacked
// before stays).
constexpr int ZIP_UNPACK_NO_SPACE = 52;
// The archive would unpack to more than it holds or than the disk can take:
// members whose data overlap (a zip bomb), or declared sizes beyond the
// size of the target's file system.
constexpr int ZIP_UNPACK_BOMB = -231;

// Does what zelta_zip(ZIP_UNPACK, zip_file, files) promises (zip/zelta_zip.h).
int unpack_archive(const std::string& zip_file, const std::vector<std::string>* files);

#endif
