/*
 * Reads a <global_preferences> element into a GLOBAL_PREFS record and notes in a mask which
 * preferences the input set. parse starts from the built-in defaults with a group of booleans
 * reset, then hands over to parse_override, which works on whatever values the record already
 * holds. An element is tried as a source string, mod_time and day_prefs, then against the
 * pref_rows table, whose rows give the field, the storing rule and the mask flag; what nobody
 * takes is skipped. A venue section named like host_venue restarts from the defaults and ends the
 * read at its </venue>.
 */
#include "lib/prefs.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"

// present is what separates a day given as 0 to 0 from a day that was not given at all.
void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) {
        d.present = false;
        d.start_hour = 0;
        d.end_hour = 0;
    }
}

void TIME_PREFS::clear() {
    present = false;
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK() { clear(); }

// Zeroing the raw bytes turns every flag off; this holds while the struct contains nothing but
// bool members.
void GLOBAL_PREFS_MASK::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

bool GLOBAL_PREFS_MASK::any() const {
    // The flags are walked as one array of NFLAGS entries from this member on, so run_on_batteries
    // must stay first and a new flag needs NFLAGS raised; the assertion below stops the build when
    // size and count disagree.
    const bool* flags = &run_on_batteries;
    static_assert(sizeof(GLOBAL_PREFS_MASK) == NFLAGS, "one byte per flag, nothing else");
    for (int i = 0; i < NFLAGS; i++) {
        if (flags[i]) return true;
    }
    return false;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();  // clears the time windows too
    // defaults() leaves these four fields alone, which lets a venue section restart the
    // preferences without losing them.
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
}

void GLOBAL_PREFS::defaults() {
    run_on_batteries = true;
    run_if_user_active = true;
    run_gpu_if_user_active = false;
    idle_time_to_run = 3;
    suspend_if_no_recent_input = 0;
    suspend_cpu_usage = 25;
    leave_apps_in_memory = false;
    confirm_before_connecting = true;
    hangup_if_dialed = false;
    dont_verify_images = false;
    cpu_times.clear();
    net_times.clear();
    work_buf_min_days = 0.1;
    work_buf_additional_days = 0.5;
    max_ncpus_pct = 0;
    max_cpus = 0;
    cpu_scheduling_period_minutes = 60;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    // Stored as fractions, while the XML elements give percentages: 0.75 here corresponds to 75 in
    // vm_max_used_pct.
    vm_max_used_frac = 0.75;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    max_bytes_sec_up = 0;
    max_bytes_sec_down = 0;
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    network_wifi_only = false;
}

namespace {

// A reset before reading: a boolean preference that the element does not
// mention is taken as off (network_wifi_only as on).
void reset_bool_prefs(GLOBAL_PREFS& p) {
    p.run_on_batteries = false;
    p.run_if_user_active = false;
    p.leave_apps_in_memory = false;
    p.confirm_before_connecting = false;
    p.hangup_if_dialed = false;
    p.dont_verify_images = false;
    p.network_wifi_only = true;
}

}  // namespace

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    *this = GLOBAL_PREFS();
    // Has to follow the assignment, whose defaults turn several of these flags on, and to precede
    // the read, which sets those the element gives.
    reset_bool_prefs(*this);
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// How a preference row stores the number it has read.
enum class Keep {
    as_read,
    not_negative,       // a negative value becomes 0
    zero_to_hundred,    // clamped into 0 to 100
    scheduling_period,  // a value below 0.0001 becomes 60
    fraction,           // the percentage divided by 100
    fraction_zero_all,  // as fraction, with exactly 0 counting as 100
    only_percent,       // stored only when above 0 and at most 100
    only_not_negative,  // stored only when not negative
};

// Applies the rule to a value just read; false when the value is dropped
// (the element is still consumed, the field and its mask flag stay).
bool keep_value(Keep keep, double& v) {
    switch (keep) {
        case Keep::as_read:
        case Keep::only_percent:
        case Keep::only_not_negative:
            break;
        case Keep::not_negative:
            if (v < 0) v = 0;
            break;
        case Keep::zero_to_hundred:
            if (v < 0) v = 0;
            if (v > 100) v = 100;
            break;
        case Keep::scheduling_period:
            if (v < 0.0001) v = 60;
            break;
        case Keep::fraction:
            v /= 100;
            break;
        case Keep::fraction_zero_all:
            // 0 becomes 100 and then 1.0, while 50 becomes 0.5. There is no clamp, so 150 gives
            // 1.5.
            if (v == 0) v = 100;
            v /= 100;
            break;
    }
    // A refused number keeps the earlier field value: 120 is dropped under this rule, where
    // zero_to_hundred would store 100.
    if (keep == Keep::only_percent) return v > 0 && v <= 100;
    if (keep == Keep::only_not_negative) return v >= 0;
    return true;
}

// Where a row's value goes: exactly one of the three is set, and it says
// which parse_* operation reads the element.
struct PrefField {
    bool* flag = nullptr;
    double* number = nullptr;
    int* whole_number = nullptr;

    // The implicit conversions let a row's function simply return a field by name; the field's
    // type then picks the pointer and with it the parse_* operation.
    PrefField(bool& b) : flag(&b) {}
    PrefField(double& d) : number(&d) {}
    PrefField(int& i) : whole_number(&i) {}
};

// One preference element of <global_preferences>.
struct PrefRow {
    const char* tag;
    // A function rather than a member pointer, because the fields differ in type and some lie
    // inside cpu_times or net_times.
    PrefField (*field)(GLOBAL_PREFS&);
    Keep keep;
    bool GLOBAL_PREFS_MASK::*mask_flag;  // set when the value is stored; null for none
};

using P = GLOBAL_PREFS;
using M = GLOBAL_PREFS_MASK;

// The preferences with a field of their own, in the order they are tried.
const PrefRow pref_rows[] = {
    {"run_on_batteries", [](P& p) -> PrefField { return p.run_on_batteries; }, Keep::as_read,
     &M::run_on_batteries},
    {"run_if_user_active", [](P& p) -> PrefField { return p.run_if_user_active; }, Keep::as_read,
     &M::run_if_user_active},
    {"run_gpu_if_user_active", [](P& p) -> PrefField { return p.run_gpu_if_user_active; },
     Keep::as_read, &M::run_gpu_if_user_active},
    {"idle_time_to_run", [](P& p) -> PrefField { return p.idle_time_to_run; }, Keep::as_read,
     &M::idle_time_to_run},
    {"suspend_if_no_recent_input", [](P& p) -> PrefField { return p.suspend_if_no_recent_input; },
     Keep::as_read, &M::suspend_if_no_recent_input},
    {"suspend_cpu_usage", [](P& p) -> PrefField { return p.suspend_cpu_usage; }, Keep::as_read,
     &M::suspend_cpu_usage},
    {"start_hour", [](P& p) -> PrefField { return p.cpu_times.start_hour; }, Keep::as_read,
     &M::start_hour},
    {"end_hour", [](P& p) -> PrefField { return p.cpu_times.end_hour; }, Keep::as_read,
     &M::end_hour},
    {"net_start_hour", [](P& p) -> PrefField { return p.net_times.start_hour; }, Keep::as_read,
     &M::net_start_hour},
    {"net_end_hour", [](P& p) -> PrefField { return p.net_times.end_hour; }, Keep::as_read,
     &M::net_end_hour},
    {"leave_apps_in_memory", [](P& p) -> PrefField { return p.leave_apps_in_memory; },
     Keep::as_read, &M::leave_apps_in_memory},
    {"confirm_before_connecting", [](P& p) -> PrefField { return p.confirm_before_connecting; },
     Keep::as_read, &M::confirm_before_connecting},
    {"hangup_if_dialed", [](P& p) -> PrefField { return p.hangup_if_dialed; }, Keep::as_read,
     &M::hangup_if_dialed},
    {"dont_verify_images", [](P& p) -> PrefField { return p.dont_verify_images; }, Keep::as_read,
     &M::dont_verify_images},
    {"work_buf_min_days", [](P& p) -> PrefField { return p.work_buf_min_days; }, Keep::not_negative,
     &M::work_buf_min_days},
    {"work_buf_additional_days", [](P& p) -> PrefField { return p.work_buf_additional_days; },
     Keep::not_negative, &M::work_buf_additional_days},
    {"max_ncpus_pct", [](P& p) -> PrefField { return p.max_ncpus_pct; }, Keep::zero_to_hundred,
     &M::max_ncpus_pct},
    {"max_cpus", [](P& p) -> PrefField { return p.max_cpus; }, Keep::not_negative, &M::max_cpus},
    {"disk_interval", [](P& p) -> PrefField { return p.disk_interval; }, Keep::not_negative,
     &M::disk_interval},
    {"cpu_scheduling_period_minutes",
     [](P& p) -> PrefField { return p.cpu_scheduling_period_minutes; }, Keep::scheduling_period,
     &M::cpu_scheduling_period_minutes},
    {"disk_max_used_gb", [](P& p) -> PrefField { return p.disk_max_used_gb; }, Keep::as_read,
     &M::disk_max_used_gb},
    {"disk_max_used_pct", [](P& p) -> PrefField { return p.disk_max_used_pct; }, Keep::as_read,
     &M::disk_max_used_pct},
    {"disk_min_free_gb", [](P& p) -> PrefField { return p.disk_min_free_gb; }, Keep::as_read,
     &M::disk_min_free_gb},
    {"vm_max_used_pct", [](P& p) -> PrefField { return p.vm_max_used_frac; }, Keep::fraction,
     &M::vm_max_used_pct},
    {"ram_max_used_busy_pct", [](P& p) -> PrefField { return p.ram_max_used_busy_frac; },
     Keep::fraction_zero_all, &M::ram_max_used_busy_pct},
    {"ram_max_used_idle_pct", [](P& p) -> PrefField { return p.ram_max_used_idle_frac; },
     Keep::fraction_zero_all, &M::ram_max_used_idle_pct},
    {"max_bytes_sec_up", [](P& p) -> PrefField { return p.max_bytes_sec_up; }, Keep::not_negative,
     &M::max_bytes_sec_up},
    {"max_bytes_sec_down", [](P& p) -> PrefField { return p.max_bytes_sec_down; },
     Keep::not_negative, &M::max_bytes_sec_down},
    {"cpu_usage_limit", [](P& p) -> PrefField { return p.cpu_usage_limit; }, Keep::only_percent,
     &M::cpu_usage_limit},
    {"daily_xfer_limit_mb", [](P& p) -> PrefField { return p.daily_xfer_limit_mb; },
     Keep::only_not_negative, &M::daily_xfer_limit_mb},
    {"daily_xfer_period_days", [](P& p) -> PrefField { return p.daily_xfer_period_days; },
     Keep::only_not_negative, &M::daily_xfer_period_days},
    {"network_wifi_only", [](P& p) -> PrefField { return p.network_wifi_only; }, Keep::as_read,
     nullptr},
    {"host_specific", [](P& p) -> PrefField { return p.host_specific; }, Keep::as_read, nullptr},
};

// Tries the row on the current item; true when it consumed the element.
// Every parse_* operation leaves its target alone when it refuses.
bool read_pref_row(XML_PARSER& xp, const PrefRow& row, GLOBAL_PREFS& prefs,
                   GLOBAL_PREFS_MASK& mask) {
    PrefField field = row.field(prefs);
    double value;
    if (field.flag) {
        // parse_bool writes the field itself, so keep has no effect on flag rows.
        if (!xp.parse_bool(row.tag, *field.flag)) return false;
    } else if (field.number) {
        if (!xp.parse_double(row.tag, value)) return false;
        // Reports the element as consumed although nothing was stored; false would make the caller
        // skip an element whose end tag is already gone.
        if (!keep_value(row.keep, value)) return true;
        *field.number = value;
    } else {
        int whole;
        if (!xp.parse_int(row.tag, whole)) return false;
        // An int fits a double exactly, so keep_value serves both kinds. The cast back drops
        // decimals, so a fraction rule on an int field would store 0 for 75.
        value = whole;
        if (!keep_value(row.keep, value)) return true;
        *field.whole_number = (int)value;
    }
    if (row.mask_flag) mask.*row.mask_flag = true;
    return true;
}

}  // namespace

// Without a matching venue, fields the input does not mention keep their previous values, and the
// mask tells the caller which were set. Changes made before an ERR_XML_PARSE stay in place.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    found_venue = false;
    mask.clear();
    bool in_venue = false;
    bool in_host_venue = false;
    char attr_buf[256];
    char venue_name[256];

    while (!xp.get_item(attr_buf, sizeof(attr_buf))) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The matching section has the last word: reading stops here, and what follows it,
                // </global_preferences> included, stays in the stream.
                if (in_host_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_host_venue) continue;  // another host's section: dropped item by item
        } else if (strstr(xp.item_buf, "venue")) {
            parse_attr(attr_buf, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            if (!strcmp(venue_name, host_venue)) {
                in_host_venue = true;
                // Drops the general preferences read so far, day windows included, so the section
                // does not build on them. mod_time, the two source strings and host_specific
                // survive, and the cleared mask then speaks for the section alone.
                defaults();
                reset_bool_prefs(*this);
                mask.clear();
                found_venue = true;
            }
            continue;
        }

        if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) {
            continue;
        }
        double stamp;
        if (xp.parse_double("mod_time", stamp)) {
            double now = dtime();
            // A stamp from the future is pulled back to the present: with now at 1000, 5000 is
            // stored as 1000 and 900 stays 900.
            mod_time = stamp > now ? now : stamp;
            continue;
        }
        // The result is ignored: a day_prefs with a bad day number changes nothing, and reading
        // goes on behind its end tag.
        if (xp.match_tag("day_prefs")) {
            parse_day(xp);  // end of input inside it is reported by the next read
            continue;
        }
        bool consumed = false;
        for (const PrefRow& row : pref_rows) {
            if ((consumed = read_pref_row(xp, row, *this, mask))) break;
        }
        // Also reached by a known number element with an unusable value. For
        // <disk_interval>abc</disk_interval> the text is consumed, no other row matches the name,
        // and the skip ends at the waiting end tag.
        if (!consumed) xp.skip_unexpected(xp.item_buf, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    // Collected in locals and stored at </day_prefs>, because day_of_week may come after the
    // hours.
    double start = 0, end = 0, net_start = 0, net_end = 0;
    // One hour of a pair is enough to mark it as given; the other stays 0. Day 3 with only
    // start_hour 9 is stored as 9 to 0.
    bool have_cpu = false, have_net = false;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            // Nothing has been written to the week yet, so a missing day or one outside 0 to 6
            // leaves both windows untouched.
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            if (have_cpu) {
                TIME_SPAN& d = cpu_times.week.days[day];
                d.present = true;
                d.start_hour = start;
                d.end_hour = end;
            }
            if (have_net) {
                TIME_SPAN& d = net_times.week.days[day];
                d.present = true;
                d.start_hour = net_start;
                d.end_hour = net_end;
            }
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", start)) {
            have_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", end)) {
            have_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start)) {
            have_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end)) {
            have_net = true;
            continue;
        }
        // Verbose here, unlike in parse_override, so an unknown element inside a day leaves a line
        // in the log.
        xp.skip_unexpected(xp.item_buf, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}
