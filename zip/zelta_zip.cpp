// The archive facade: packing in zip/zip_pack.cpp, unpacking in
// zip/zip_unpack.cpp.
//
// Packing follows what "zip -j9q" does; unpacking what "unzip -oq" does, but
// an input archive is outside input: every member is checked before anything
// is written, and every path is walked one component at a time with
// O_NOFOLLOW below a descriptor of the target directory, so that nothing
// outside it can be reached.
#include "zip/zelta_zip.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lib/error_numbers.h"
#include "zip/zip_unpack.h"

int zelta_zip(int op, const std::string& zip_file, const std::vector<std::string>* files) {
    if (op != ZIP_PACK) return unpack_archive(zip_file, files);
    int r = zelta_zip_pack(zip_file, files, PackOptions());
    if (r == ERR_NO_SPACE) {
        // The kit's zip has no status of its own for a full disk.
        fprintf(stdout, "\nzip error: write error on the archive: %s (%s)\n", strerror(ENOSPC),
                zip_file.c_str());
        fflush(nullptr);
        r = ZIP_EXIT_WRITE;
    }
    return r;
}
