// The archive facade: packing in zip/zip_pack.cpp, unpacking in
// zip/zip_unpack.cpp.
//
// Packing follows what "zip -j9q" does; unpacking what "unzip -oq" does, but
// an input archive is outside input: every member is checked before anything
// is written, and every path is walked one component at a time with
// O_NOFOLLOW below a descriptor of the target directory, so that nothing
// outside it can be reached.
#include "zip/zelta_zip.h"

#include "zip/zip_unpack.h"

int zelta_zip(int op, const std::string& zip_file, const std::vector<std::string>* files) {
    if (op == ZIP_PACK) return zelta_zip_pack(zip_file, files, PackOptions());
    return unpack_archive(zip_file, files);
}
