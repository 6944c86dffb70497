// The archive facade: creates and extracts standard ZIP archives (Deflate).
#ifndef ZELTA_ZIP_ZELTA_ZIP_H
#define ZELTA_ZIP_ZELTA_ZIP_H

#include <stddef.h>

#include <string>
#include <vector>

constexpr int ZIP_UNPACK = 0;  // extract an archive (every value other than ZIP_PACK unpacks)
constexpr int ZIP_PACK = 1;    // create an archive from a list of files

// Results of unpacking (0 is success). Packing returns 0 or does not return.
constexpr int ZIP_UNPACK_MISSING = 2;       // the archive does not exist
constexpr int ZIP_UNPACK_DAMAGED = 3;       // a member is damaged: bad CRC, short data, bad header
constexpr int ZIP_UNPACK_UNSAFE = 4;        // a member would land outside the target directory
constexpr int ZIP_UNPACK_NOT_ZIP = 9;       // the file is not a ZIP archive
constexpr int ZIP_UNPACK_WRITE = 50;        // a file or directory could not be created or written
constexpr int ZIP_UNPACK_UNSUPPORTED = 81;  // compression method or encryption not supported
// The archive would unpack to more than it holds or than the disk can take:
// members whose data overlap (a zip bomb), or declared sizes beyond the free
// space of the target's file system.
constexpr int ZIP_UNPACK_BOMB = -231;

// Exit statuses with which packing ends the process.
constexpr int ZIP_EXIT_MEMORY = 4;          // memory for compressing could not be had
constexpr int ZIP_EXIT_READ = 11;           // reading a file of the list failed
constexpr int ZIP_EXIT_NOTHING_TO_DO = 12;  // no file of the list could be packed
constexpr int ZIP_EXIT_WRITE = 14;          // writing the archive failed
constexpr int ZIP_EXIT_CREATE = 15;         // the archive could not be created
constexpr int ZIP_EXIT_BAD_ARGS = 16;       // two files with the same bare name
constexpr int ZIP_EXIT_OPEN = 18;           // a file of the list could not be read

// op == ZIP_PACK: delete `zip_file` if it exists and create it new from the
// files of `files` (may be null), each stored under its bare name (no
// directory part), deflated with an effort chosen by its data (stored when
// it does not compress), with its Unix permission bits and modification
// time. Directories and names that do not exist are
// passed over with a warning on standard error. Returns 0. On an error it
// does not return: it writes "\nzip error: <text> (<zip_file>)\n" to standard
// output, removes the partial archive and ends the process at once with one
// of the ZIP_EXIT_ statuses; with nothing to pack the text is "Nothing to do!"
// and the status 12.
//
// Any other op: extract every member of `zip_file`, with its stored path,
// into the current directory, or into files[0] when `files` holds exactly one
// entry (created if missing). Existing files are overwritten; directories are
// created; Unix permission bits (without set-id bits) and modification times
// are restored, those of directories after their contents; every member's
// size and CRC are checked. In names from MS-DOS and Windows archives (host
// 0) a backslash separates directories as '/' does. An archive whose members
// share data, or whose declared sizes exceed the free space of the target's
// file system, is refused before anything is written (ZIP_UNPACK_BOMB). A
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

// What packing may use beyond what zelta_zip's arguments say.
struct PackOptions {
    // Threads that compress members; below 1 counts as 1 (at most 64 are
    // used). With 1 everything runs on the calling thread. The archive's
    // bytes do not depend on it.
    int threads = 1;
    // Members are compressed in pieces of this many bytes (0: 1 MiB; 1 KiB
    // to 256 MiB) that join into one Deflate stream per member. The
    // archive's bytes depend on it; tests make it small to get many joins.
    size_t piece_size = 0;
};

// What one packing did, for the run log.
struct PackStats {
    uint64_t members = 0;        // files packed
    uint64_t bytes_in = 0;       // their bytes, as read
    uint64_t bytes_out = 0;      // their data in the archive, compressed or stored
    uint64_t archive_bytes = 0;  // the archive's size, headers included
};

// Packing as zelta_zip(ZIP_PACK, zip_file, files) describes, with `options`;
// zelta_zip(ZIP_PACK, ...) is this with the default options. On success
// *stats (if not null) tells what was packed.
//
// The effort follows each piece's bytes (and nothing else, so the archive is
// the same at any thread count): a fast first pass (libdeflate's level 1)
// measures the piece; one that it cannot shrink at all is stored, and the
// others are compressed at the level that the ratio it reached calls for
// (zip/zip_pack.cpp, choose_level). A file that is one stored piece, or
// empty, is a stored member; names that are UTF-8 and not plain ASCII carry
// the UTF-8 flag. A file that grows while it is packed is packed as it was
// when opened, with a warning naming it on standard error; one that shrinks
// ends packing with ZIP_EXIT_READ (what was read could mix old and new
// content).
//
// Memory is bounded whatever the size of the files: each thread holds one
// piece's input, its worst-case compressed form and the libdeflate
// compressors of the levels it used (9.4 MiB for all three, 8.6 of them for
// level 10), and the compressed pieces waiting to be written come from at
// most 2 x threads + 1 pieces' worth of input; with 1 MiB pieces at most
// about 14 MiB per thread.
int zelta_zip_pack(const std::string& zip_file, const std::vector<std::string>* files,
                   const PackOptions& options, PackStats* stats = nullptr);

#endif
