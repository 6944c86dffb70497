// A locale whose numbers have a decimal comma, for tests of readers and
// writers that must keep to the decimal point whatever the process's locale.
#ifndef ZELTA_TESTS_SUPPORT_COMMA_LOCALE_H
#define ZELTA_TESTS_SUPPORT_COMMA_LOCALE_H

#include <string>

namespace zt {

// The name of a locale for setlocale() in which printf("%.1f", 1.5) gives
// "1,5": de_DE.UTF-8 from the system, or else one generated once with
// localedef under the build tree (LOCPATH is then set to it in this process,
// and children inherit it). "" when neither works; why then says what failed.
std::string comma_locale(std::string& why);

}  // namespace zt

#endif
