// What a <task> element says: the sandbox's flags in their text forms, and
// element names in the wrong case.
#include "wrapper/task_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_slot.h"
#include "wrapper/job.h"

namespace {

// One row: the text spliced into a one-task job.xml, and what the parsed task must then hold. The
// name ends up in a gtest test name, so it must be unique in the table and made of letters, digits
// or underscores.
struct FlagCase {
    const char* name;
    const char* elements;  // inside <task>, after <application>
    bool sandbox;
    bool network;
    // Matched as a substring, so a row may give the whole line or only the part that sets its case
    // apart. Never null: the test reads its first character.
    const char* warning;  // a part of the one warning line; "" for none
};

const FlagCase kFlagCases[] = {
    {"None", "", false, false, ""},
    {"Empty", "<sandbox/>", true, false, ""},
    {"EmptyWithBlank", "<sandbox />", true, false, ""},
    {"EmptyContent", "<sandbox></sandbox>", true, false, ""},
    {"True", "<sandbox>true</sandbox>", true, false, ""},
    {"YesWithBlanks", "<sandbox> YES </sandbox>", true, false, ""},
    {"OnMixedCase", "<sandbox>On</sandbox>", true, false, ""},
    {"One", "<sandbox>1</sandbox>", true, false, ""},
    {"False", "<sandbox>false</sandbox>", false, false, ""},
    {"No", "<sandbox>No</sandbox>", false, false, ""},
    {"OffWithBlanks", "<sandbox>\n OFF\t</sandbox>", false, false, ""},
    {"Zero", "<sandbox>0</sandbox>", false, false, ""},
    {"LastOneWins", "<sandbox/><sandbox>0</sandbox>", false, false, ""},
    // Fail safe: a sandbox element the reader cannot read as off confines.
    {"Maybe", "<sandbox>maybe</sandbox>", true, false,
     "job.xml warning: task 1: <sandbox> \"maybe\" is neither on (true, yes, on, 1) nor off "
     "(false, no, off, 0): read as on, so the task runs confined"},
    {"Two", "<sandbox>2</sandbox>", true, false, "<sandbox> \"2\" is neither"},
    {"Truer", "<sandbox>truer</sandbox>", true, false, "<sandbox> \"truer\" is neither"},
    {"RefusedContent", "<sandbox>1<!-- x -->0</sandbox>", true, false,
     "<sandbox> with content the reader refuses is neither"},
    {"MiscasedEmpty", "<Sandbox/>", true, false,
     "job.xml warning: task 1: <Sandbox>: element names are case-sensitive; read as <sandbox>, so "
     "the task runs confined unless its text says off"},
    {"MiscasedYes", "<SANDBOX>yes</SANDBOX>", true, false,
     "<SANDBOX>: element names are case-sensitive"},
    {"MiscasedNo", "<SandBox>no</SandBox>", false, false,
     "<SandBox>: element names are case-sensitive"},
    {"NetworkYes", "<sandbox/><sandbox_network>yes</sandbox_network>", true, true, ""},
    {"NetworkOff", "<sandbox/><sandbox_network>off</sandbox_network>", true, false, ""},
    {"NetworkWord", "<sandbox/><sandbox_network>tcp</sandbox_network>", true, true,
     "<sandbox_network> \"tcp\" is neither on (true, yes, on, 1) nor off (false, no, off, 0): "
     "read as on, so TCP stays allowed"},
    {"MiscasedNetworkIgnored", "<sandbox/><Sandbox_Network/>", true, false,
     "<Sandbox_Network>: element names are case-sensitive; ignored, not read as "
     "<sandbox_network>"},
};

// gtest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes, pointers included.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam: the fixture already brings testing::Test, and a
// second copy of that base would make the class ambiguous.
class SandboxFlags : public zt::InSlot, public testing::WithParamInterface<FlagCase> {};

TEST_P(SandboxFlags, ReadLikeBooleansAndFailSafe) {
    const FlagCase& c = GetParam();
    // The row's elements come after a complete <application>, so the task is otherwise well formed
    // and a message in the log can be put down to them.
    slot.write("job.xml", std::string("<job_desc><task><application>a</application>") + c.elements +
                              "</task></job_desc>");
    Job job;
    std::vector<LogLine> messages;
    ASSERT_EQ(0, parse_job_file("job.xml", job, messages));
    // Fatal on failure, because the checks below index tasks[0].
    ASSERT_EQ(1u, job.tasks.size());
    EXPECT_EQ(c.sandbox, job.tasks[0].sandbox);
    EXPECT_EQ(c.network, job.tasks[0].sandbox_network);
    std::string text = log_lines_text(messages);
    if (*c.warning) {
        EXPECT_NE(std::string::npos, text.find(c.warning)) << text;
        // One line for each reason, never a stray "unexpected" one.
        EXPECT_EQ(std::string::npos, text.find("unexpected")) << text;
    } else {
        // A row without a warning demands an empty log, so a valid spelling such as " YES " that
        // began to draw a message would fail here.
        EXPECT_EQ("", text);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, SandboxFlags, testing::ValuesIn(kFlagCases),
                         [](const testing::TestParamInfo<FlagCase>& i) {
                             return std::string(i.param.name);
                         });

// Another element in the wrong case is named and ignored; the exact names
// and unknown ones are not taken for mis-cased.
TEST(MiscasedTaskElement, NamesTheElementItStandsFor) {
    // The result is the correct spelling, compared as text and not as a pointer.
    EXPECT_STREQ("stdout_filename", miscased_task_element("Stdout_Filename"));
    EXPECT_STREQ("sandbox_read", miscased_task_element("SANDBOX_READ"));
    // An empty element's name may carry its trailing slash: it is set aside for the comparison and
    // is absent from the answer.
    EXPECT_STREQ("daemon", miscased_task_element("Daemon/"));
    EXPECT_EQ(nullptr, miscased_task_element("sandbox"));
    // With the slash set aside this is the exact name, so there is nothing to correct.
    EXPECT_EQ(nullptr, miscased_task_element("sandbox/"));
    // The whole name has to match; beginning with a known one is not enough.
    EXPECT_EQ(nullptr, miscased_task_element("sandboxes"));
    // Only a trailing slash is set aside: a leading one, as in a closing tag, matches nothing.
    EXPECT_EQ(nullptr, miscased_task_element("/Sandbox"));
    EXPECT_EQ(nullptr, miscased_task_element(""));
}

}  // namespace
