/*
 * Forwards single-byte reads and pushbacks to a borrowed FILE, answering EOF while none is
 * attached.
 */
#include "lib/miofile.h"

MIOFILE::MIOFILE() : f(nullptr) {}

MIOFILE::~MIOFILE() {}

void MIOFILE::init_file(FILE* file) { f = file; }

int MIOFILE::_getc() {
    if (!f) return EOF;
    return fgetc(f);
}

int MIOFILE::_ungetc(int c) {
    if (!f) return EOF;
    return ungetc(c, f);
}
