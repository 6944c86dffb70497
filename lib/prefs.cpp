#include "lib/prefs.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"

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

void GLOBAL_PREFS_MASK::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

bool GLOBAL_PREFS_MASK::any() const {
    const bool* flags = &run_on_batteries;
    static_assert(sizeof(GLOBAL_PREFS_MASK) == NFLAGS, "one byte per flag, nothing else");
    for (int i = 0; i < NFLAGS; i++) {
        if (flags[i]) return true;
    }
    return false;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();  // clears the time windows too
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
    reset_bool_prefs(*this);
    return parse_override(xp, host_venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    found_venue = false;
    mask.clear();
    bool in_venue = false;
    bool in_host_venue = false;
    char attr_buf[256];
    char venue_name[256];
    double dtemp;
    int itemp;

    while (!xp.get_item(attr_buf, sizeof(attr_buf))) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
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
        if (xp.parse_double("mod_time", dtemp)) {
            double now = dtime();
            mod_time = dtemp > now ? now : dtemp;
            continue;
        }
        if (xp.parse_bool("run_on_batteries", run_on_batteries)) {
            mask.run_on_batteries = true;
            continue;
        }
        if (xp.parse_bool("run_if_user_active", run_if_user_active)) {
            mask.run_if_user_active = true;
            continue;
        }
        if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
            mask.run_gpu_if_user_active = true;
            continue;
        }
        if (xp.parse_double("idle_time_to_run", idle_time_to_run)) {
            mask.idle_time_to_run = true;
            continue;
        }
        if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
            mask.suspend_if_no_recent_input = true;
            continue;
        }
        if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) {
            mask.suspend_cpu_usage = true;
            continue;
        }
        if (xp.parse_double("start_hour", cpu_times.start_hour)) {
            mask.start_hour = true;
            continue;
        }
        if (xp.parse_double("end_hour", cpu_times.end_hour)) {
            mask.end_hour = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_times.start_hour)) {
            mask.net_start_hour = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_times.end_hour)) {
            mask.net_end_hour = true;
            continue;
        }
        if (xp.match_tag("day_prefs")) {
            parse_day(xp);  // end of input inside it is reported by the next read
            continue;
        }
        if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) {
            mask.leave_apps_in_memory = true;
            continue;
        }
        if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) {
            mask.confirm_before_connecting = true;
            continue;
        }
        if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) {
            mask.hangup_if_dialed = true;
            continue;
        }
        if (xp.parse_bool("dont_verify_images", dont_verify_images)) {
            mask.dont_verify_images = true;
            continue;
        }
        if (xp.parse_double("work_buf_min_days", work_buf_min_days)) {
            if (work_buf_min_days < 0) work_buf_min_days = 0;
            mask.work_buf_min_days = true;
            continue;
        }
        if (xp.parse_double("work_buf_additional_days", work_buf_additional_days)) {
            if (work_buf_additional_days < 0) work_buf_additional_days = 0;
            mask.work_buf_additional_days = true;
            continue;
        }
        if (xp.parse_double("max_ncpus_pct", max_ncpus_pct)) {
            if (max_ncpus_pct < 0) max_ncpus_pct = 0;
            if (max_ncpus_pct > 100) max_ncpus_pct = 100;
            mask.max_ncpus_pct = true;
            continue;
        }
        if (xp.parse_int("max_cpus", max_cpus)) {
            if (max_cpus < 0) max_cpus = 0;
            mask.max_cpus = true;
            continue;
        }
        if (xp.parse_double("disk_interval", disk_interval)) {
            if (disk_interval < 0) disk_interval = 0;
            mask.disk_interval = true;
            continue;
        }
        if (xp.parse_double("cpu_scheduling_period_minutes", cpu_scheduling_period_minutes)) {
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            mask.cpu_scheduling_period_minutes = true;
            continue;
        }
        if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) {
            mask.disk_max_used_gb = true;
            continue;
        }
        if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) {
            mask.disk_max_used_pct = true;
            continue;
        }
        if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) {
            mask.disk_min_free_gb = true;
            continue;
        }
        if (xp.parse_double("vm_max_used_pct", dtemp)) {
            vm_max_used_frac = dtemp / 100;
            mask.vm_max_used_pct = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_busy_pct", dtemp)) {
            if (dtemp == 0) dtemp = 100;
            ram_max_used_busy_frac = dtemp / 100;
            mask.ram_max_used_busy_pct = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_idle_pct", dtemp)) {
            if (dtemp == 0) dtemp = 100;
            ram_max_used_idle_frac = dtemp / 100;
            mask.ram_max_used_idle_pct = true;
            continue;
        }
        if (xp.parse_double("max_bytes_sec_up", max_bytes_sec_up)) {
            if (max_bytes_sec_up < 0) max_bytes_sec_up = 0;
            mask.max_bytes_sec_up = true;
            continue;
        }
        if (xp.parse_double("max_bytes_sec_down", max_bytes_sec_down)) {
            if (max_bytes_sec_down < 0) max_bytes_sec_down = 0;
            mask.max_bytes_sec_down = true;
            continue;
        }
        if (xp.parse_double("cpu_usage_limit", dtemp)) {
            if (dtemp > 0 && dtemp <= 100) {
                cpu_usage_limit = dtemp;
                mask.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
            if (dtemp >= 0) {
                daily_xfer_limit_mb = dtemp;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.parse_int("daily_xfer_period_days", itemp)) {
            if (itemp >= 0) {
                daily_xfer_period_days = itemp;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        if (xp.parse_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        xp.skip_unexpected(xp.item_buf, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool have_cpu = false, have_net = false;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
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
        xp.skip_unexpected(xp.item_buf, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}
