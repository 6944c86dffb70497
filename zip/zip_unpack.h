// Unpacking side of the archive facade (zelta_zip with any op but ZIP_PACK).
#ifndef ZELTA_ZIP_ZIP_UNPACK_H
#define ZELTA_ZIP_ZIP_UNPACK_H

#include <string>
#include <vector>

// Does what zelta_zip(ZIP_UNPACK, zip_file, files) promises (zip/zelta_zip.h).
int unpack_archive(const std::string& zip_file, const std::vector<std::string>* files);

#endif
