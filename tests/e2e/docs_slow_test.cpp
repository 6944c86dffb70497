// The documents' commands: every fenced block marked "sh runnable" in
// README.md and docs/*.md runs, the blocks of one document one after another
// in one scratch directory (with build/ on PATH, and build and examples
// linked into the directory), and ends with the status it is marked with
// (status=N, else 0). needs=PROGRAM skips a block where the program is
// missing; later=FEATURE skips it until the feature is built; timeout=S
// bounds it. Every other sh block must at least parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "slot.h"

namespace {

struct Block {
    int line = 0;  // of the opening fence
    std::string language;
    bool runnable = false;
    int status = 0;
    double timeout = 120;
    std::vector<std::string> needs;
    std::string later;
    std::string text;
};

// The fenced blocks of a document; an unclosed one is a block with line -1.
std::vector<Block> fenced_blocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool inside = false;
    for (int n = 1; std::getline(in, line); n++) {
        if (line.rfind("```", 0) != 0) {
            if (inside) blocks.back().text += line + "\n";
            continue;
        }
        if (inside) {
            inside = false;
            continue;
        }
        inside = true;
        Block b;
        b.line = n;
        std::istringstream words(line.substr(3));
        std::string w;
        words >> b.language;
        while (words >> w) {
            if (w == "runnable") b.runnable = true;
            if (w.rfind("status=", 0) == 0) b.status = atoi(w.c_str() + 7);
            if (w.rfind("timeout=", 0) == 0) b.timeout = atof(w.c_str() + 8);
            if (w.rfind("needs=", 0) == 0) b.needs.push_back(w.substr(6));
            if (w.rfind("later=", 0) == 0) b.later = w.substr(6);
        }
        blocks.push_back(b);
    }
    if (inside) blocks.back().line = -1;
    return blocks;
}

bool have_program(const std::string& name) {
    return zt::sh("/", "command -v '" + name + "' >/dev/null 2>&1") == 0;
}

class Document : public testing::TestWithParam<const char*> {};

TEST_P(Document, RunnableBlocksRunAndEveryShellBlockParses) {
    std::string name = GetParam();
    std::string text = zt::read_file(std::string(ZELTA_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    std::vector<Block> blocks = fenced_blocks(text);
    // A fence left open swallows the rest of the document, runnable blocks included.
    ASSERT_TRUE(blocks.empty() || blocks.back().line != -1) << name << ": a block is not closed";

    zt::TempDir dir("zelta-docs");
    ASSERT_EQ(0, symlink(ZELTA_BINARY_DIR, dir.path("build").c_str()));
    ASSERT_EQ(0, symlink(ZELTA_SOURCE_DIR "/examples", dir.path("examples").c_str()));
    const char* path = getenv("PATH");
    std::string env_path = std::string(ZELTA_BINARY_DIR) + ":" + (path ? path : "/usr/bin:/bin");

    int ran = 0;
    std::vector<std::string> skipped;
    for (size_t i = 0; i < blocks.size(); i++) {
        const Block& b = blocks[i];
        if (b.language != "sh") continue;
        std::string where = name + ":" + std::to_string(b.line);
        std::string script = dir.path("block-" + std::to_string(i) + ".sh");
        zt::write_file(script, b.text);
        std::string out;
        EXPECT_EQ(0, zt::sh(dir.dir, "bash -n '" + script + "' 2>&1", &out))
            << where << ": the block does not parse\n"
            << out << b.text;
        if (!b.runnable) continue;
        if (!b.later.empty()) {
            skipped.push_back(where + " (needs " + b.later + ", not built yet)");
            continue;
        }
        std::string missing;
        for (const std::string& p : b.needs) {
            if (!have_program(p)) missing = p;
        }
        if (!missing.empty()) {
            skipped.push_back(where + " (no " + missing + " here)");
            continue;
        }
        int status = zt::sh(
            dir.dir,
            "PATH='" + env_path + "'; export PATH; bash -e -o pipefail '" + script + "' 2>&1", &out,
            b.timeout);
        EXPECT_EQ(b.status, status) << where << ": the block ended with " << status << "\n"
                                    << b.text << "--- its output:\n"
                                    << out;
        ran++;
    }
    for (const std::string& s : skipped) std::cout << "skipped " << s << "\n";
    // The front page and the guide show commands that work.
    if (name == "README.md" || name == "docs/guide.md") {
        EXPECT_GT(ran, 0) << name;
    }
}

// The anchor GitHub gives a heading: lower case, spaces to dashes, other
// punctuation dropped.
std::string anchor_of(const std::string& heading) {
    std::string a;
    for (char c : heading) {
        if (isalnum((unsigned char)c) || c == '-' || c == '_') {
            a += (char)tolower((unsigned char)c);
        } else if (c == ' ') {
            a += '-';
        }
    }
    return a;
}

std::vector<std::string> anchors_of(const std::string& markdown) {
    std::vector<std::string> anchors;
    std::istringstream in(markdown);
    std::string line;
    bool fenced = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#') continue;
        size_t start = line.find_first_not_of('#');
        if (start == std::string::npos || line[start] != ' ') continue;
        anchors.push_back(anchor_of(line.substr(start + 1)));
    }
    return anchors;
}

// Every link to another document, or to a heading, leads somewhere.
TEST_P(Document, LinksLeadToDocumentsAndHeadings) {
    std::string name = GetParam();
    std::string base = std::string(ZELTA_SOURCE_DIR) + "/" + name;
    std::string dir = base.substr(0, base.rfind('/'));
    std::string text = zt::read_file(base);
    size_t pos = 0;
    while ((pos = text.find("](", pos)) != std::string::npos) {
        size_t end = text.find(')', pos);
        if (end == std::string::npos) break;
        std::string target = text.substr(pos + 2, end - pos - 2);
        pos = end;
        if (target.find("://") != std::string::npos || target.empty()) continue;
        size_t hash = target.find('#');
        std::string file = hash == std::string::npos ? target : target.substr(0, hash);
        std::string path = file.empty() ? base : dir + "/" + file;
        EXPECT_TRUE(zt::file_exists(path)) << name << ": link to " << target;
        if (hash == std::string::npos || !zt::file_exists(path)) continue;
        std::vector<std::string> anchors = anchors_of(zt::read_file(path));
        std::string anchor = target.substr(hash + 1);
        EXPECT_NE(anchors.end(), std::find(anchors.begin(), anchors.end(), anchor))
            << name << ": no heading for " << target;
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, Document,
                         testing::Values("README.md", "docs/guide.md", "docs/reference.md",
                                         "docs/internals.md"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (char& c : n) {
                                 if (!isalnum((unsigned char)c)) c = '_';
                             }
                             return n;
                         });

}  // namespace
