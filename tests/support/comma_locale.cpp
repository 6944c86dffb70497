#include "comma_locale.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "slot.h"

// glibc keeps the data of a locale it has loaded for the life of the
// process; the path list it builds from LOCPATH while looking one up is
// never freed either, which LeakSanitizer reports once per test program.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\nleak:_nl_find_locale\n";
}

namespace zt {

namespace {

const char* const NAME = "de_DE.UTF-8";

// True when the locale of that name exists and writes 1.5 as "1,5".
bool writes_comma() {
    locale_t loc = newlocale(LC_NUMERIC_MASK, NAME, (locale_t)0);
    if (!loc) return false;
    locale_t old = uselocale(loc);
    char buf[16];
    snprintf(buf, sizeof buf, "%.1f", 1.5);
    uselocale(old);
    freelocale(loc);
    return std::string(buf) == "1,5";
}

}  // namespace

std::string comma_locale(std::string& why) {
    if (writes_comma()) return NAME;
    // Generated into a fresh directory and renamed into place, so that tests
    // running side by side never see half a locale.
    std::string dir = std::string(ZELTA_BINARY_DIR) + "/tests/locales";
    std::string target = dir + "/" + NAME;
    if (!file_exists(target + "/LC_NUMERIC")) {
        mkdir(dir.c_str(), 0777);
        std::string tmp = dir + "/tmp." + std::to_string(getpid());
        remove_tree(tmp);
        mkdir(tmp.c_str(), 0777);
        std::string out = tmp + "/" + NAME;
        std::string command = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
        RunResult r = run({"/bin/sh", "-c", command}, ".", 60);
        if (!(r.exited && r.exit_code == 0)) {
            remove_tree(tmp);
            why = "no de_DE.UTF-8 locale, and localedef could not make one (package locales)";
            return "";
        }
        if (rename(out.c_str(), target.c_str()) != 0 && !file_exists(target + "/LC_NUMERIC")) {
            remove_tree(tmp);
            why = "could not place the generated locale in " + dir;
            return "";
        }
        remove_tree(tmp);
    }
    setenv("LOCPATH", dir.c_str(), 1);
    if (writes_comma()) return NAME;
    why = "the generated de_DE.UTF-8 locale does not write a decimal comma";
    return "";
}

}  // namespace zt
