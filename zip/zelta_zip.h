// The archive facade: creates and extracts standard ZIP archives (Deflate).
//
// Its results are those of the tools it stands in for, not the codes of
// lib/error_numbers.h: 0 is success, and the ZIP_EXIT_ statuses of packing
// (zip/zip_pack.h) and the ZIP_UNPACK_ codes of unpacking (zip/zip_unpack.h)
// are positive, so none equals one of those negative codes. ZIP_UNPACK_BOMB
// alone is negative, a number lib/error_numbers.h leaves free. Packing's
// statuses are exit statuses the caller ends the process with; unpacking's
// codes are reported, and the caller chooses its own status.
#ifndef ZELTA_ZIP_ZELTA_ZIP_H
#define ZELTA_ZIP_ZELTA_ZIP_H

#include <stddef.h>

#include <string>
#include <vector>

#include "zip/zip_pack.h"
#include "zip/zip_unpack.h"

constexpr int ZIP_UNPACK = 0;  // extract an archive (every value other than ZIP_PACK unpacks)
constexpr int ZIP_PACK = 1;    // create an archive from a list of files

// op == ZIP_PACK: delete `zip_file` if it exists and create it new from the
// files of `files` (may be null), each stored under its bare name (no
// directory part), deflated with an effort chosen by its data (stored when
// it does not compress), with its Unix permission bits and modification
// time. Directories and names that do not exist are
// passed over with a warning on standard error. Returns 0. On an error it
// writes "\nzip error: <text> (<zip_file>)\n" to standard output, removes the
// partial archive and returns one of the ZIP_EXIT_ statuses, with which the
// caller ends the process at once; with nothing to pack the text is "Nothing
// to do!" and the status 12.
//
// Any other op: extract every member of `zip_file`, with its stored path,
// into the current directory, or into files[0] when `files` holds exactly one
// entry (created if missing). Existing files are overwritten; directories are
// created; Unix permission bits (without set-id bits) and modification times
// are restored, those of directories after their contents; every member's
// size and CRC are checked. In names from MS-DOS and Windows archives (host
// 0) a backslash separates directories as '/' does. An archive whose members
// share data, or whose declared sizes exceed the size of the target's file
// system, is refused before anything is written (ZIP_UNPACK_BOMB); one whose
// sizes exceed only its free space, likewise (ZIP_UNPACK_NO_SPACE). A
// member with an absolute path or a ".." component, or whose path passes
// through a symbolic link (already on disk or held by the archive), is
// refused, as is a link member whose target leaves the target directory:
// nothing outside the target directory is created, followed or written. A
// file that replaces one already there is written under a temporary name and
// renamed into place; a new one is removed again when its data are bad: a
// failed unpack leaves no half-written file under a member's name. Returns 0,
// or one of the ZIP_UNPACK_ codes above after a message on standard error.
//
// Packing streams members through a fixed buffer. Unpacking inflates a
// member of at most 16 MiB (compressed and unpacked) whole, larger ones in
// fixed buffers: it holds at most about 34 MiB, whatever sizes the archive
// declares. Archives over 4 GiB or with more than 65535 members are written
// and read as ZIP64.
int zelta_zip(int op, const std::string& zip_file, const std::vector<std::string>* files);

#endif
