// The build's identity, for a project team reading a volunteer's run log: the
// version (the tree's VERSION file), the platform it was built for, whether the
// C library is linked in, and the commit it was built from.
#ifndef ZELTA_LIB_VERSION_H
#define ZELTA_LIB_VERSION_H

#include <string>

// "1.4.0"
const char* zelta_version();

// "PROGRAM 1.4.0 (aarch64-unknown-linux-gnu, static, commit 1a2b3c4)"; the
// commit part is left out of a build made outside a git checkout.
std::string zelta_build_line(const char* program);

#endif
