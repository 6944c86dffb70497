// MIOFILE: the byte stream under the XML reader.
//
// The only back end is an open standard I/O stream. The stream does not own
// it: the caller opens the FILE, attaches it with init_file, and closes it
// after the last read. One thread at a time.
#ifndef ZELTA_LIB_MIOFILE_H
#define ZELTA_LIB_MIOFILE_H

#include <cstdio>

class MIOFILE {
   public:
    MIOFILE();
    ~MIOFILE();  // does not close the FILE

    // Attaches the stream to f (not owned; must stay open while in use).
    void init_file(FILE* f);

    // The next byte as 0..255, or -1 at end of file, on error, or when no
    // FILE is attached.
    int _getc();

    // Pushes c back so that the next _getc returns it. At most one byte is
    // pushed back at a time. Returns c, or -1 when it cannot be pushed back.
    int _ungetc(int c);

    FILE* f;
};

#endif
