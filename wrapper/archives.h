// Input archives, the initial file list and the output archive of a job.
//
// The driver calls parse_unzip_input / parse_zip_output while reading
// job.xml, do_unzip_inputs right after, get_initial_file_list on the job's
// first start (when zip_filename is set) and, after the last task,
// do_zip_outputs through pack_job_outputs (wrapper/packing.h). All names are
// plain file names relative to the slot directory (the working directory);
// none is resolved as a logical name.
//
// A full file system (ENOSPC, EDQUOT) is not the job's failure: the steps
// below that meet one say so in a line "no space left on the slot's file
// system while ..." and return ERR_NO_SPACE, leaving the slot so that a
// later start does the step again.
#ifndef ZELTA_WRAPPER_ARCHIVES_H
#define ZELTA_WRAPPER_ARCHIVES_H

#include <string>
#include <vector>

#include "zip/zip_pack.h"

struct XML_PARSER;
struct tag_regexp;

// The archive settings of job.xml: filled while it is read, then only read.
// Main thread.
struct ArchiveSettings {
    // Names of the input archives, in document order.
    std::vector<std::string> unzip_filenames;
    // Name of the output archive; empty means none.
    std::string zip_filename;
    // Compiled selection patterns, in document order; the wrapper keeps them
    // for the whole process and never frees them.
    std::vector<tag_regexp*> zip_patterns;
};

// Read one <unzip_input> element, called right after its start tag: every
// <zipfilename> is appended to unzip_filenames. Returns 0 at </unzip_input>,
// ERR_XML_PARSE at end of input. Other items get an "unexpected tag" message.
int parse_unzip_input(XML_PARSER& xp, ArchiveSettings& archives);

// Read one <zip_output> element, called right after its start tag:
// <zipfilename> sets zip_filename (a later one wins), every <filename> is
// compiled at once and appended to zip_patterns. Returns 0, ERR_XML_PARSE,
// or ERR_ENDS_WRAPPER after a pattern that does not compile.
int parse_zip_output(XML_PARSER& xp, ArchiveSettings& archives);

// Unpack every input archive that exists into the slot directory and delete
// it. 0, or ERR_ENDS_WRAPPER after an archive that cannot be unpacked, or
// one whose name holds no regular file (a FIFO, a device, a directory);
// ERR_NO_SPACE ("... while unpacking NAME") when the file system has no
// room for it (its members' sizes exceed the free space, or a write failed
// with ENOSPC or EDQUOT): that archive and what was unpacked of it stay.
int do_unzip_inputs(const ArchiveSettings& archives);

// Write "initial_file_list" (one name a line) from the slot directory's
// current names, through "initial_file_list_temp" (write_file_atomically).
// 0, or ERR_ENDS_WRAPPER, after its message, when the list cannot be written
// or moved to its name; ERR_NO_SPACE ("... while recording the initial file
// list") when it could not be created or written for a full file system
// (nothing is left under either name).
int get_initial_file_list();

// Append the names of "initial_file_list" to `names` (whitespace stripped,
// each cut to 255 characters). 0, also when the file is missing; ERR_SLOT_FILE,
// after its line, when something else has its name (a link, a FIFO, a file
// with other hard links, more than a wrapper writes): nothing is appended.
int read_initial_file_list(std::vector<std::string>& names);

// Append to `files` every name of the slot directory that is not in the
// initial list and matches one of zip_patterns. 0, or the ERR_SLOT_FILE of
// read_initial_file_list (nothing appended).
int get_zip_inputs(const ArchiveSettings& archives, std::vector<std::string>& files);

// Build the output archive zip_filename (through "temp.zip") unless there is
// none configured or it exists already (a regular file of one link, reached
// through no link), packing with `options` (threads, control). Packing
// leaves out the names that are not regular files, each with a line; a
// complete archive gets the line "packed N members into NAME: B bytes in, A
// bytes out, S s, C s of CPU" (S of wall time). 0; after a failure of
// packing its positive ZIP_EXIT_ status (12 when nothing matched; the
// process is to end with it at once); ERR_NO_SPACE, after its line ("...
// while packing NAME"), when the archive could not be written for a full
// file system; ERR_JOB_STOPPED, without a line, when options.control
// stopped it; ERR_ENDS_WRAPPER after another failure, reported, or after the
// line of a damaged slot (something else of the archive's name, a refused
// initial file list). After a failure neither temp.zip nor the archive's
// name holds a partial archive. *packing_cpu (when not null) is set to the
// process's CPU time (user and system, every thread) the call took,
// whatever its result; to 0 when there was no archive to make (none
// configured, or an earlier run's there).
int do_zip_outputs(const ArchiveSettings& archives, const PackOptions& options,
                   double* packing_cpu = nullptr);
// The same with `threads` threads and no control.
int do_zip_outputs(const ArchiveSettings& archives, int threads);

// True when some entry of `list` equals `s` exactly.
bool in_vector(const std::string& s, const std::vector<std::string>& list);

#endif
