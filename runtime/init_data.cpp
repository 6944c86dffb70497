/*
 * Holds the start-up settings of a job in one object and fills it from the XML text of an open
 * file. parse_init_data_file resets the object with clear, sets a default fraction range, and then
 * reads one element at a time until the closing tag. Besides plain values, fixed arrays and nested
 * structures, the object owns a heap block, project_preferences, which is duplicated on copying
 * and freed by the destructor. A field added to the class has to be handled in the constructor,
 * copy, clear and, if it is read from the file, the parser.
 */
#include "runtime/init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// A character field copied as a string: always terminated in the target.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    // Both arrays have the same size N, taken from their types. At most N - 1 characters are
    // copied, so a 256-byte source without a terminator still gives 255 characters and a
    // terminator in the last byte.
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// A null project_preferences is what lets copy and the destructor call free on a new object. The
// starting values are not quite those of clear, which sets the two GPU indexes to -1 instead of 0.
APP_INIT_DATA::APP_INIT_DATA()
    : major_version(0),
      minor_version(0),
      release(0),
      app_version(0),
      app_name(),
      symstore(),
      acct_mgr_url(),
      project_preferences(nullptr),
      userid(0),
      teamid(0),
      hostid(0),
      user_name(),
      team_name(),
      project_dir(),
      zelta_dir(),
      wu_name(),
      result_name(),
      authenticator(),
      slot(0),
      client_pid(0),
      user_total_credit(0),
      user_expavg_credit(0),
      host_total_credit(0),
      host_expavg_credit(0),
      resource_share_fraction(0),
      host_info(),
      proxy_info(),
      global_prefs(),
      starting_elapsed_time(0),
      using_sandbox(false),
      rsc_fpops_est(0),
      rsc_fpops_bound(0),
      rsc_memory_bound(0),
      rsc_disk_bound(0),
      computation_deadline(0),
      fraction_done_start(0),
      fraction_done_end(0),
      gpu_type(),
      gpu_device_num(0),
      gpu_opencl_dev_index(0),
      ncpus(0),
      vbox_window(false),
      checkpoint_period(0),
      shm_key(0),
      wu_cpu_time(0) {}

// Runs the default constructor first, because copy frees the project_preferences it finds; without
// that, it would free an uninitialised pointer.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : APP_INIT_DATA() { copy(a); }

// Assigning an object to itself is harmless: copy returns at once in that case.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    copy(a);
    return *this;
}

// The block must come from the malloc family, as those of strdup do, or be null.
APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// Replaces the whole content of this object, field by field. Afterwards the two objects share no
// project_preferences block, so either can be changed or destroyed first.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test, copying an object to itself would free the preferences and then read them
    // for the duplicate.
    if (&a == this) return;
    // Releases the old block before the pointer is replaced; nothing else refers to it.
    free(project_preferences);
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;

    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    // The character fields go through copy_field, which stops at the terminator: bytes after it
    // are not carried over.
    copy_field(app_name, a.app_name);
    copy_field(symstore, a.symstore);
    copy_field(acct_mgr_url, a.acct_mgr_url);
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_field(user_name, a.user_name);
    copy_field(team_name, a.team_name);
    copy_field(project_dir, a.project_dir);
    copy_field(zelta_dir, a.zelta_dir);
    copy_field(wu_name, a.wu_name);
    copy_field(result_name, a.result_name);
    copy_field(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    // These three are structures and are copied by their own assignment operators.
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_prefs = a.global_prefs;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_field(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

// Resets an object for reuse. It overwrites the project_preferences pointer without freeing the
// block, so the caller has to release it first, as parse_init_data_file does.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = '\0';
    symstore[0] = '\0';
    acct_mgr_url[0] = '\0';
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = '\0';
    team_name[0] = '\0';
    project_dir[0] = '\0';
    zelta_dir[0] = '\0';
    wu_name[0] = '\0';
    result_name[0] = '\0';
    memset(authenticator, 0, sizeof(authenticator));  // leave no credential behind
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    // The nested structures reset themselves. The preferences go back to their defaults, which
    // need not be zero.
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = '\0';
    // Since 0 is a usable index, -1 stands for "not given": after parsing, a file without the
    // element can be told from one that names device 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Returns 0 only once the closing tag has been read. On an error inside the element, ai keeps
// whatever was parsed up to that point, so its content should be used only after a return of 0.
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    // Checked before ai is touched: input without the start tag leaves the object's previous
    // content in place.
    if (!xp.parse_start("app_init_data")) {
        zelta_log_plain("no start tag in app init data");
        return ERR_XML_PARSE;
    }
    // Has to come before clear, which drops the pointer and would lose the block.
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    ai.fraction_done_start = 0;
    // Without the two range elements, the job covers the full range from 0 to 1. This must follow
    // clear, which sets the end to 0.
    ai.fraction_done_end = 1.0;

    // get_item returns true when there is nothing more to read, so the loop ends by itself only if
    // the closing tag never came.
    while (!xp.get_item()) {
        if (!xp.item_is_tag) {
            // Stray text may be a credential whose start tag is damaged
            // (<authenticator/>SECRET): only its length is shown.
            zelta_log_plain("unexpected text in init_data.xml: [%zu characters not shown]",
                            strlen(xp.item_buf));
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // Read verbatim from f: the parser holds nothing read ahead after a tag.
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            // The new text goes into a local pointer first, so after a failure ai still holds its
            // earlier pointer, valid or null.
            if (retval) return retval;
            // If the element occurs twice, the first text is released here and the last one is
            // kept.
            free(ai.project_preferences);
            ai.project_preferences = text;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int retval = ai.global_prefs.parse(xp, "", found_venue, mask);
            // An error in the global preferences ends the whole parse, whereas the results of the
            // host_info and proxy_info parsers are not looked at.
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            ai.host_info.parse(xp, false);  // end of input inside it is reported below
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        // From here on, each call tests the current tag against one name and returns true when it
        // has taken the element. The continue then fetches the next item. As the names are all
        // different, the order of these lines does not affect the result; an element that is
        // missing keeps the value set before the loop.
        if (xp.parse_int("major_version", ai.major_version)) continue;
        if (xp.parse_int("minor_version", ai.minor_version)) continue;
        if (xp.parse_int("release", ai.release)) continue;
        if (xp.parse_int("app_version", ai.app_version)) continue;
        // The size passed is that of the whole array, so it must stay a sizeof of the same field
        // if an array is resized.
        if (xp.parse_str("app_name", ai.app_name, sizeof(ai.app_name))) continue;
        if (xp.parse_str("symstore", ai.symstore, sizeof(ai.symstore))) continue;
        if (xp.parse_str("acct_mgr_url", ai.acct_mgr_url, sizeof(ai.acct_mgr_url))) continue;
        if (xp.parse_int("userid", ai.userid)) continue;
        if (xp.parse_int("teamid", ai.teamid)) continue;
        if (xp.parse_int("hostid", ai.hostid)) continue;
        if (xp.parse_str("user_name", ai.user_name, sizeof(ai.user_name))) {
            // The user and team names are unescaped in place; the other strings of this function
            // are stored just as parse_str delivers them.
            xml_unescape(ai.user_name);
            continue;
        }
        if (xp.parse_str("team_name", ai.team_name, sizeof(ai.team_name))) {
            xml_unescape(ai.team_name);
            continue;
        }
        if (xp.parse_str("project_dir", ai.project_dir, sizeof(ai.project_dir))) continue;
        if (xp.parse_str("zelta_dir", ai.zelta_dir, sizeof(ai.zelta_dir))) continue;
        if (xp.parse_str("authenticator", ai.authenticator, sizeof(ai.authenticator))) continue;
        if (xp.parse_str("wu_name", ai.wu_name, sizeof(ai.wu_name))) continue;
        if (xp.parse_str("result_name", ai.result_name, sizeof(ai.result_name))) continue;
        // A key of -1 stands for the memory-mapped file in the slot directory; other keys name a
        // System V segment.
        if (xp.parse_int("shm_key", ai.shm_key)) continue;
        if (xp.parse_int("slot", ai.slot)) continue;
        if (xp.parse_int("client_pid", ai.client_pid)) continue;
        if (xp.parse_double("user_total_credit", ai.user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", ai.user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", ai.host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", ai.host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", ai.resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", ai.rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", ai.rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", ai.rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", ai.rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", ai.computation_deadline)) continue;
        if (xp.parse_double("wu_cpu_time", ai.wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", ai.starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", ai.using_sandbox)) continue;
        if (xp.parse_double("checkpoint_period", ai.checkpoint_period)) continue;
        if (xp.parse_str("gpu_type", ai.gpu_type, sizeof(ai.gpu_type))) continue;
        if (xp.parse_int("gpu_device_num", ai.gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", ai.gpu_opencl_dev_index)) continue;
        if (xp.parse_double("ncpus", ai.ncpus)) continue;
        // Replaces the default start of 0, as the next line does the default end of 1.0. Each can
        // be given without the other: a file with only a start of 0.5 yields the range 0.5 to 1.0.
        if (xp.parse_double("fraction_done_start", ai.fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", ai.fraction_done_end)) continue;
        if (xp.parse_bool("vbox_window", ai.vbox_window)) continue;
        // An unknown element is skipped and does not fail the parse. This call has to stay last in
        // the loop, since it would also skip known elements not yet tested for.
        xp.skip_unexpected(xp.item_buf, false, "parse_init_data_file");
    }
    // Reached when the input ends early, for example in a file cut off in the middle. It counts as
    // an error even if every element before the cut was read.
    zelta_log_plain("parse_init_data_file: no end tag");
    return ERR_XML_PARSE;
}
