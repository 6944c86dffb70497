/*
 * Checks how GLOBAL_PREFS reads its settings from XML: what it stores, which mask flags it raises,
 * what it prints and where it leaves the parser. Nearly every test goes through read_prefs, which
 * runs one parse call over a text and gathers the outcome in a Read, while the settings land in
 * the caller's GLOBAL_PREFS. Two starting states matter throughout: the values a constructed
 * object has, and the different ones parse resets to before it applies any element. parse_override
 * skips that reset, so its test drives the parser directly.
 */
#include "lib/prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/error_numbers.h"
#include "record_text.h"
#include "slot.h"

namespace {

// Everything one parse call yields apart from the preferences themselves, which stay in the object
// the caller passed in.
struct Read {
    int rc;
    bool found_venue;
    // Tells an element that was given from a value that only comes from the reset, which the
    // stored number alone cannot show.
    GLOBAL_PREFS_MASK mask;
    std::string next_tag;  // the first tag left unread
    std::string err;
};

// Reads <global_preferences>inner</global_preferences> (plus what follows)
// with the parser positioned after the start tag, as the init data reader
// calls it.
Read read_prefs(GLOBAL_PREFS& gp, const std::string& text, const char* venue = "") {
    zt::TextParser tp(text);
    // found_venue starts false and the mask starts fresh, so what a test sees in them comes from
    // this read and not from an earlier one on the same object.
    Read r{0, false, GLOBAL_PREFS_MASK(), "", ""};
    // capture_stderr hands back the printed text, so the return code has to leave the lambda
    // through the captured r.
    r.err = zt::capture_stderr([&] { r.rc = gp.parse(tp.xp, venue, r.found_venue, r.mask); });
    // Must come after the parse: it reads on from the same parser and so shows where parse
    // stopped.
    r.next_tag = tp.next_tag();
    return r;
}

std::string element(const std::string& inner) {
    return "<global_preferences>" + inner + "</global_preferences>";
}

// These values hold only until the first parse. An empty element already turns run_on_batteries
// from true to false, as the next test shows.
TEST(GlobalPrefs, ConstructionGivesTheDefaults) {
    GLOBAL_PREFS gp;
    EXPECT_EQ(0.0, gp.mod_time);
    EXPECT_TRUE(gp.run_on_batteries);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_FALSE(gp.run_gpu_if_user_active);
    EXPECT_TRUE(gp.confirm_before_connecting);
    EXPECT_FALSE(gp.network_wifi_only);
    EXPECT_EQ(3.0, gp.idle_time_to_run);
    EXPECT_EQ(25.0, gp.suspend_cpu_usage);
    EXPECT_EQ(0.1, gp.work_buf_min_days);
    EXPECT_EQ(0.5, gp.work_buf_additional_days);
    EXPECT_EQ(60.0, gp.cpu_scheduling_period_minutes);
    EXPECT_EQ(60.0, gp.disk_interval);
    EXPECT_EQ(90.0, gp.disk_max_used_pct);
    EXPECT_EQ(0.1, gp.disk_min_free_gb);
    // Held as a fraction, although the matching XML element is a percentage: 50 in
    // ram_max_used_busy_pct is stored as 0.5.
    EXPECT_EQ(0.75, gp.vm_max_used_frac);
    EXPECT_EQ(0.5, gp.ram_max_used_busy_frac);
    EXPECT_EQ(0.9, gp.ram_max_used_idle_frac);
    EXPECT_EQ(100.0, gp.cpu_usage_limit);
    EXPECT_STREQ("", gp.source_project);
    EXPECT_FALSE(gp.host_specific);
    for (const TIME_PREFS* t : {&gp.cpu_times, &gp.net_times}) {
        EXPECT_EQ(0.0, t->start_hour);
        EXPECT_EQ(0.0, t->end_hour);
        for (const TIME_SPAN& d : t->week.days) EXPECT_FALSE(d.present);
    }
}

TEST(GlobalPrefs, EmptyElementResetsTheFlagsAndSetsNoMask) {
    GLOBAL_PREFS gp;
    // Values that differ from the expected result are planted first, so that a parse which left
    // these fields untouched would fail the checks below.
    gp.max_cpus = 5;
    gp.host_specific = true;
    snprintf(gp.source_project, sizeof gp.source_project, "old");
    gp.cpu_times.week.days[1].present = true;
    Read r = read_prefs(gp, element(""));
    EXPECT_EQ(0, r.rc);
    EXPECT_FALSE(r.found_venue);
    // The reset changes values but raises no flag; only elements that were read may do that.
    EXPECT_FALSE(r.mask.any());
    EXPECT_FALSE(gp.run_on_batteries);
    EXPECT_FALSE(gp.run_if_user_active);
    EXPECT_FALSE(gp.confirm_before_connecting);
    // The reset is not a return to the constructed state: this flag goes from false to true, while
    // run_on_batteries, run_if_user_active and confirm_before_connecting go from true to false.
    EXPECT_TRUE(gp.network_wifi_only);
    EXPECT_FALSE(gp.run_gpu_if_user_active);
    EXPECT_EQ(0, gp.max_cpus);
    EXPECT_FALSE(gp.host_specific);
    EXPECT_STREQ("", gp.source_project);
    EXPECT_FALSE(gp.cpu_times.week.days[1].present);
    EXPECT_EQ(100.0, gp.cpu_usage_limit);
}

// The cast to double lets bool, integer and floating fields share one column of the table; a true
// flag compares as 1.
#define PREF(f) [](const GLOBAL_PREFS& p) { return static_cast<double>(p.f); }
// Kept apart from PREF because the names can differ: the element vm_max_used_pct fills
// vm_max_used_frac but raises the flag vm_max_used_pct.
#define FLAG(f) [](const GLOBAL_PREFS_MASK& m) { return m.f; }

// One element, the value it leaves and whether it sets its mask flag; the
// element after it must still be read.
TEST(GlobalPrefs, ValuesAreClampedAsTheyAreStored) {
    // Value and flag are checked separately because a corrected value is not treated alike
    // everywhere. A max_ncpus_pct of 150 is stored as 100 and flagged, whereas a cpu_usage_limit
    // of 150 also ends as 100 but leaves its flag clear. Zero differs too: it stays 0 for
    // vm_max_used_pct, becomes 1.0 for the two ram percentages and 60 for
    // cpu_scheduling_period_minutes.
    struct Case {
        const char* xml;
        std::function<double(const GLOBAL_PREFS&)> get;
        double want;
        std::function<bool(const GLOBAL_PREFS_MASK&)> flag;
        bool want_flag;
    } cases[] = {
        {"<run_on_batteries/>", PREF(run_on_batteries), 1, FLAG(run_on_batteries), true},
        {"<run_on_batteries>0</run_on_batteries>", PREF(run_on_batteries), 0,
         FLAG(run_on_batteries), true},
        {"<run_gpu_if_user_active>1</run_gpu_if_user_active>", PREF(run_gpu_if_user_active), 1,
         FLAG(run_gpu_if_user_active), true},
        {"<idle_time_to_run>7</idle_time_to_run>", PREF(idle_time_to_run), 7,
         FLAG(idle_time_to_run), true},
        {"<start_hour>7.5</start_hour>", PREF(cpu_times.start_hour), 7.5, FLAG(start_hour), true},
        {"<net_end_hour>4</net_end_hour>", PREF(net_times.end_hour), 4, FLAG(net_end_hour), true},
        {"<max_ncpus_pct>150</max_ncpus_pct>", PREF(max_ncpus_pct), 100, FLAG(max_ncpus_pct), true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", PREF(max_ncpus_pct), 0, FLAG(max_ncpus_pct), true},
        {"<max_cpus>-3</max_cpus>", PREF(max_cpus), 0, FLAG(max_cpus), true},
        {"<max_cpus>abc</max_cpus>", PREF(max_cpus), 0, FLAG(max_cpus), false},
        {"<work_buf_min_days>-1</work_buf_min_days>", PREF(work_buf_min_days), 0,
         FLAG(work_buf_min_days), true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>", PREF(work_buf_additional_days),
         0, FLAG(work_buf_additional_days), true},
        {"<disk_interval>-1</disk_interval>", PREF(disk_interval), 0, FLAG(disk_interval), true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         PREF(cpu_scheduling_period_minutes), 60, FLAG(cpu_scheduling_period_minutes), true},
        {"<cpu_scheduling_period_minutes>0.5</cpu_scheduling_period_minutes>",
         PREF(cpu_scheduling_period_minutes), 0.5, FLAG(cpu_scheduling_period_minutes), true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", PREF(vm_max_used_frac), 0, FLAG(vm_max_used_pct),
         true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", PREF(ram_max_used_busy_frac), 1.0,
         FLAG(ram_max_used_busy_pct), true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>", PREF(ram_max_used_busy_frac), 0.5,
         FLAG(ram_max_used_busy_pct), true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", PREF(ram_max_used_idle_frac), 1.0,
         FLAG(ram_max_used_idle_pct), true},
        {"<max_bytes_sec_up>-5</max_bytes_sec_up>", PREF(max_bytes_sec_up), 0,
         FLAG(max_bytes_sec_up), true},
        {"<max_bytes_sec_down>-5</max_bytes_sec_down>", PREF(max_bytes_sec_down), 0,
         FLAG(max_bytes_sec_down), true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", PREF(cpu_usage_limit), 100, FLAG(cpu_usage_limit),
         false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", PREF(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), false},
        {"<cpu_usage_limit>50</cpu_usage_limit>", PREF(cpu_usage_limit), 50, FLAG(cpu_usage_limit),
         true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", PREF(daily_xfer_limit_mb), 0,
         FLAG(daily_xfer_limit_mb), false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", PREF(daily_xfer_limit_mb), 0,
         FLAG(daily_xfer_limit_mb), true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", PREF(daily_xfer_period_days), 0,
         FLAG(daily_xfer_period_days), false},
        {"<daily_xfer_period_days>3</daily_xfer_period_days>", PREF(daily_xfer_period_days), 3,
         FLAG(daily_xfer_period_days), true},
        // No flag for these two.
        {"<network_wifi_only>0</network_wifi_only>", PREF(network_wifi_only), 0,
         FLAG(network_wifi_only), false},
        {"<host_specific/>", PREF(host_specific), 1, FLAG(network_wifi_only), false},
        {"<unknown><max_cpus>4</max_cpus></unknown>", PREF(max_cpus), 0, FLAG(max_cpus), false},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no value carries over from the case before.
        GLOBAL_PREFS gp;
        Read r =
            read_prefs(gp, element(std::string(c.xml) + "<disk_max_used_gb>9</disk_max_used_gb>"));
        EXPECT_EQ(0, r.rc) << c.xml;
        EXPECT_EQ(c.want, c.get(gp)) << c.xml;
        EXPECT_EQ(c.want_flag, c.flag(r.mask)) << c.xml;
        // The trailing element proves that the one under test consumed exactly its own text, even
        // when its value was refused or its name unknown.
        EXPECT_EQ(9.0, gp.disk_max_used_gb) << c.xml;
        EXPECT_TRUE(r.mask.disk_max_used_gb) << c.xml;
        // Holds for the unknown element as well: at this level it is skipped silently, whereas
        // inside day_prefs it is reported.
        EXPECT_EQ("", r.err) << c.xml;
    }
}

TEST(GlobalPrefs, ModificationTimeIsNeverInTheFuture) {
    GLOBAL_PREFS gp;
    // Taken before the read, so a time replaced by the clock must lie between this value and a
    // second look at the clock afterwards.
    double before = zt::now();
    ASSERT_EQ(0, read_prefs(gp, element("<mod_time>4e12</mod_time>")).rc);
    EXPECT_GE(gp.mod_time, before);
    EXPECT_LE(gp.mod_time, zt::now());
    // A time already in the past is stored unchanged, fraction included.
    ASSERT_EQ(0, read_prefs(gp, element("<mod_time>1000.5</mod_time>")).rc);
    EXPECT_EQ(1000.5, gp.mod_time);
}

TEST(GlobalPrefs, DayPrefsSetTheWindowsTheyName) {
    GLOBAL_PREFS gp;
    Read r = read_prefs(
        gp, element("<day_prefs><day_of_week>2</day_of_week><start_hour>8</start_hour></day_prefs>"
                    "<day_prefs><day_of_week>4</day_of_week><net_end_hour>3</net_end_hour>"
                    "</day_prefs>"
                    "<day_prefs><day_of_week>7</day_of_week><start_hour>8</start_hour></day_prefs>"
                    "<day_prefs><start_hour>8</start_hour></day_prefs>"
                    "<max_cpus>3</max_cpus>"));
    EXPECT_EQ(0, r.rc);
    const TIME_SPAN& d2 = gp.cpu_times.week.days[2];
    EXPECT_TRUE(d2.present);
    EXPECT_EQ(8.0, d2.start_hour);
    // Only start_hour was given, so the end keeps its reset value although the day counts as
    // present.
    EXPECT_EQ(0.0, d2.end_hour);
    // A day is marked only in the set whose hours were named: start_hour touches cpu_times,
    // net_end_hour touches net_times.
    EXPECT_FALSE(gp.net_times.week.days[2].present);
    EXPECT_FALSE(gp.cpu_times.week.days[4].present);
    EXPECT_TRUE(gp.net_times.week.days[4].present);
    EXPECT_EQ(3.0, gp.net_times.week.days[4].end_hour);
    // Counts over both sets, so a window stored under a wrong day would show: day 2 of cpu_times
    // and day 4 of net_times make 2. Valid days run from 0 to 6.
    int present = 0;
    for (int i = 0; i < 7; i++)
        present += gp.cpu_times.week.days[i].present + gp.net_times.week.days[i].present;
    EXPECT_EQ(2, present);  // day 7 and the day without a number set nothing
    // Read after the two refused day_prefs, so a bad day does not stop the rest of the element.
    EXPECT_EQ(3, gp.max_cpus);
    EXPECT_EQ(0.0, gp.cpu_times.start_hour);  // day hours are not the every-day window
    EXPECT_FALSE(r.mask.start_hour);
}

TEST(GlobalPrefs, UnknownElementInDayPrefsIsReportedAndSkipped) {
    GLOBAL_PREFS gp;
    Read r = read_prefs(gp, element("<day_prefs><day_of_week>1</day_of_week><foo><bar>1</bar></foo>"
                                    "<end_hour>5</end_hour></day_prefs>"));
    EXPECT_EQ(0, r.rc);
    EXPECT_NE(std::string::npos, r.err.find("Unrecognized XML in GLOBAL_PREFS::parse_day: foo\n"));
    EXPECT_TRUE(gp.cpu_times.week.days[1].present);
    // end_hour follows foo, so foo was skipped together with its nested bar and the day was still
    // completed.
    EXPECT_EQ(5.0, gp.cpu_times.week.days[1].end_hour);
}

TEST(GlobalPrefs, OnlyTheHostsVenueIsApplied) {
    GLOBAL_PREFS gp;
    Read r = read_prefs(gp,
                        element("<venue name=\"work\"><max_cpus>1</max_cpus></venue>"
                                "<max_cpus>2</max_cpus>"),
                        "home");
    EXPECT_EQ(0, r.rc);
    // A section for another venue is passed over, and the general settings around it apply.
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(2, gp.max_cpus);

    // The host's section starts from a fresh reset and ends the read.
    r = read_prefs(gp,
                   element("<idle_time_to_run>9</idle_time_to_run><max_cpus>2</max_cpus>"
                           "<venue name=\"home\"><max_cpus>4</max_cpus></venue>"
                           "<max_cpus>8</max_cpus>"),
                   "home");
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(4, gp.max_cpus);
    // The 9 read before the venue section is lost: the section's reset puts back 3, and the mask
    // flag raised for it is cleared as well.
    EXPECT_EQ(3.0, gp.idle_time_to_run);
    EXPECT_TRUE(r.mask.max_cpus);
    EXPECT_FALSE(r.mask.idle_time_to_run);
    EXPECT_FALSE(gp.run_on_batteries);  // the venue's reset, as at the start of a read
    // parse returned at the end of the venue section, so the max_cpus of 8 behind it is still
    // unread.
    EXPECT_EQ("max_cpus", r.next_tag);

    // With no host venue, a section without a name is the host's.
    r = read_prefs(gp, element("<max_cpus>2</max_cpus><venue><max_cpus>6</max_cpus></venue>"));
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(6, gp.max_cpus);
}

TEST(GlobalPrefs, ParseOverrideKeepsWhatTheElementDoesNotName) {
    GLOBAL_PREFS gp;
    gp.max_cpus = 5;
    // read_prefs would call parse, whose reset wipes the 5 set above, so the parser is set up by
    // hand here.
    zt::TextParser tp(element("<idle_time_to_run>4</idle_time_to_run>"));
    bool found;
    GLOBAL_PREFS_MASK mask;
    // Raised beforehand to show that parse_override clears the mask, although it keeps the values.
    mask.max_cpus = true;
    EXPECT_EQ(0, gp.parse_override(tp.xp, "", found, mask));
    EXPECT_EQ(5, gp.max_cpus);
    EXPECT_EQ(4.0, gp.idle_time_to_run);
    EXPECT_FALSE(mask.max_cpus);  // the mask describes this read only
    // Still the constructed value; after a plain parse of the same text it would be false.
    EXPECT_TRUE(gp.run_on_batteries);
}

TEST(GlobalPrefs, ReadsFromBeforeTheStartTagToo) {
    GLOBAL_PREFS gp;
    // With root in front, parse meets the global_preferences start tag itself and has to accept it
    // instead of skipping it as an unknown element.
    Read r = read_prefs(gp, "<root>" + element("<max_cpus>2</max_cpus>") + "<after/></root>");
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(2, gp.max_cpus);
    // The read ends at the closing global_preferences tag and leaves its sibling alone.
    EXPECT_EQ("after/", r.next_tag);
}

TEST(GlobalPrefs, EndOfInputIsAnError) {
    for (const char* text :
         {"<global_preferences><max_cpus>2</max_cpus>",
          "<global_preferences><day_prefs><day_of_week>1</day_of_week>",
          "<global_preferences><venue name=\"x\"><max_cpus>1</max_cpus>",
          // an empty flag element is refused after its end tag; the skip
          // that follows runs to the end of the input
          "<global_preferences><host_specific></host_specific><max_cpus>2</max_cpus>"
          "</global_preferences>"}) {
        GLOBAL_PREFS gp;
        Read r = read_prefs(gp, text);
        // Running out of input must be an error at every depth: in the element itself, in
        // day_prefs, in a venue section and during a skip. Settings read before that point are not
        // checked.
        EXPECT_EQ(ERR_XML_PARSE, r.rc) << text;
    }
}

}  // namespace
