// Packing side of the archive facade (zelta_zip with ZIP_PACK): its options,
// its figures and its exit statuses.
#ifndef ZELTA_ZIP_ZIP_PACK_H
#define ZELTA_ZIP_ZIP_PACK_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// Results of packing above 0: the exit statuses of the kit's zip, with
// which the caller ends the process at once (without the runtime's finish
// steps), after packing has written its message and removed the partial
// archive. zelta_zip_pack also returns two negative codes of
// lib/error_numbers.h, after which nothing is written and the caller says
// what happened: ERR_NO_SPACE and ERR_JOB_STOPPED.
constexpr int ZIP_EXIT_MEMORY = 4;          // memory for compressing could not be had
constexpr int ZIP_EXIT_READ = 11;           // reading a file of the list failed
constexpr int ZIP_EXIT_NOTHING_TO_DO = 12;  // no file of the list could be packed
constexpr int ZIP_EXIT_WRITE = 14;          // writing the archive failed
constexpr int ZIP_EXIT_CREATE = 15;         // the archive could not be created
constexpr int ZIP_EXIT_BAD_ARGS = 16;       // two files with the same bare name
constexpr int ZIP_EXIT_OPEN = 18;           // a file of the list could not be read

// What the control of a packing answers (PackOptions::control).
enum class PackControl {
    RUN,    // go on
    PAUSE,  // hold every thread (asked again until the answer changes)
    STOP,   // end packing: ERR_JOB_STOPPED, no archive left
};

// What packing may use beyond what zelta_zip's arguments say.
struct PackOptions {
    // Threads that compress members; below 1 counts as 1 (at most 64 are
    // used). With 1 and no control everything runs on the calling thread.
    // The archive's bytes do not depend on it.
    int threads = 1;
    // Members are compressed in pieces of this many bytes (0: 1 MiB; 1 KiB
    // to 256 MiB) that join into one Deflate stream per member. The
    // archive's bytes depend on it; tests make it small to get many joins.
    size_t piece_size = 0;
    // When set, asked on the calling thread at least every 0.05 s while
    // members are read, compressed and written: between pieces and while it
    // waits for the workers (the compressing then runs on worker threads
    // even with `threads` 1, so that no piece holds the calling thread).
    // PAUSE lets each worker end the piece it holds and then wait, the
    // calling thread writes nothing, and the control is asked again every
    // 0.05 s; so while paused packing uses no CPU beyond those calls. A
    // pause holds every thread within one piece's time: some 0.05 to 0.25 s
    // for a 1 MiB piece of text on a current core. The archive's bytes do
    // not depend on pauses. Opening the archive, listing the files and the
    // archive's end are not interrupted.
    std::function<PackControl()> control;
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
// *stats (if not null) tells what was packed. Results: 0; a ZIP_EXIT_
// status after its message; ERR_NO_SPACE when the archive's file system is
// full (creating or writing it failed with ENOSPC or EDQUOT); ERR_JOB_STOPPED
// when options.control answered STOP. The last two write no message and,
// like every failure, leave no partial archive.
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
