/*
 * Checks parse_init_data_file and the APP_INIT_DATA record it fills, by feeding it whole documents
 * as open files and comparing the return code, the text on standard error and the fields. Inline
 * documents go through parse_text, which makes a file and hands it to parse_file; the large
 * fixture is opened directly and given to parse_file. The big table test turns values of different
 * types into strings so that one loop can compare them. The other tests pin the edges: what is
 * cleared before a read, what survives a failed one, how odd values convert, who owns the project
 * preferences text, and that credentials stay out of messages.
 */
#include "runtime/init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "record_text.h"

namespace {

// The path is joined by adjacent string literals, so ZELTA_SOURCE_DIR has to expand to a quoted
// string, not a bare path.
const char* const FIXTURE = ZELTA_SOURCE_DIR "/tests/fixtures/init_data.xml";

// The credentials the fixture holds (fake values). Tests compare them with
// EXPECT_TRUE so that a failure never prints a credential.
const char* const FIXTURE_AUTHENTICATOR = "fake_authenticator_5f3c9a01";
const char* const FIXTURE_HTTP_PASSWD = "fake_http_passwd_91d2";
const char* const FIXTURE_SOCKS_PASSWD = "fake_socks_passwd_77aa";

// Return code and messages travel together because neither tells the whole outcome: stray text
// gives rc 0 with a message, and some cut-off documents give ERR_XML_PARSE with no message.
struct Result {
    int rc;
    std::string err;  // what the reader wrote to standard error
};

// The parse runs inside the capture, and the lambda writes rc by reference, so both halves of the
// Result come from the same call. The caller keeps ownership of f and closes it. The record is
// passed in, not created here, so a test can preset fields and see which of them the reader
// resets.
Result parse_file(FILE* f, APP_INIT_DATA& ai) {
    Result r{0, ""};
    r.err = zt::capture_stderr([&] { r.rc = parse_init_data_file(f, ai); });
    return r;
}

// Closes the file itself once the parse is over, so callers handle only text and record. The text
// goes in exactly as given, with no root element added; use doc() for that.
Result parse_text(const std::string& text, APP_INIT_DATA& ai) {
    FILE* f = zt::file_with(text);
    Result r = parse_file(f, ai);
    fclose(f);
    return r;
}

// The newline after the body matters. The reader consumes whatever follows </project_preferences>
// on the same line, so a body ending in that element would otherwise take </app_init_data> with it
// and the parse would fail for want of an end tag.
std::string doc(const std::string& body) {
    return "<app_init_data>\n" + body + "\n</app_init_data>\n";
}

// The overloads let FIELD and the case tables print a field by its own type. A bool gives "true"
// or "false" and so never matches an expected 1 or 0; write the expected value with the field's
// type.
std::string str(int v) { return std::to_string(v); }
std::string str(unsigned v) { return std::to_string(v); }
// Needed for the 64-bit OpenCL values: with only the other overloads, an unsigned long long
// argument would be ambiguous and the FIELD rows with ULL constants would not compile.
std::string str(unsigned long long v) { return std::to_string(v); }
std::string str(bool v) { return v ? "true" : "false"; }
// Without this overload a char array would decay to a pointer, convert to bool and print "true",
// so every name would compare equal. The argument must not be null, since a std::string is built
// from it.
std::string str(const char* v) { return v; }
// Seventeen significant digits are enough to tell any two different doubles apart, so comparing
// the texts is an exact comparison with no tolerance. For example 0.1 prints as
// 0.10000000000000001, while 5.0 prints as plain 5.
std::string str(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Holds both values already as text, which is what lets fields of different types share one
// vector. The field pointer refers to a string literal made by FIELD, so nothing has to free it.
struct Row {
    const char* field;
    std::string got;
    std::string want;
};
// The # operator keeps the source text of the expression, so a failing row names the field, such
// as gp.max_cpus. Both values pass through str(), each choosing its overload by its own type.
#define FIELD(expr, want) \
    Row { #expr, str(expr), str(want) }

TEST(InitDataFile, ReadsTheFixtureIntoEveryRecord) {
    FILE* f = fopen(FIXTURE, "r");
    // Stops here if the fixture can't be opened, so the reader and fclose are never handed a null
    // file.
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA ai;
    Result r = parse_file(f, ai);
    fclose(f);
    // Checked only after fclose, because a failed ASSERT returns from the test at once and would
    // otherwise leave the file open. With a failed parse the table below would only add noise.
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ("", r.err);  // a well-formed file draws no message
    // The table passes this pointer to str(), which would build a std::string from null if the
    // element had not been read, so the test has to end here first.
    ASSERT_NE(nullptr, ai.project_preferences);

    const GLOBAL_PREFS& gp = ai.global_prefs;
    const HOST_INFO& h = ai.host_info;
    const COPROCS& c = h.coprocs;
    const PROXY_INFO& p = ai.proxy_info;
    // Some expected values are derived from others. The NVIDIA peak_flops is a product that uses
    // clockRate 1058500 and the 8 multiprocessors listed further down, and comes to 3.251712e12.
    // The ATI available_ram is localRAM 1024 times 1048576. Version texts become numbers:
    // "1.4.1848" gives 1 * 10000000 + 4 * 10000 + 1848 = 10041848, and "OpenCL 1.2" gives 1 * 100
    // + 2 = 102. When the fixture changes, change the source value and the derived one together.
    const std::vector<Row> rows = {
        // The init data record itself.
        FIELD(ai.major_version, 7),
        FIELD(ai.minor_version, 2),
        FIELD(ai.release, 42),
        FIELD(ai.app_version, 713),
        FIELD(ai.app_name, "wrapper_job"),
        FIELD(ai.symstore, "http://symbols.example.org/demo/"),
        FIELD(ai.acct_mgr_url, ""),
        FIELD(ai.userid, 10025),
        FIELD(ai.teamid, 31),
        FIELD(ai.hostid, 998877),
        FIELD(ai.user_name, "Ann & Bob"),           // unescaped twice
        FIELD(ai.team_name, "Tom & Jerry <crew>"),  // CDATA, then the second unescape
        FIELD(ai.project_dir, "/var/lib/zelta/projects/example.org_demo"),
        FIELD(ai.zelta_dir, "/var/lib/zelta"),
        FIELD(ai.wu_name, "demo_wu_&amp;_17"),  // CDATA is kept as it stands
        FIELD(ai.result_name, "demo_wu_17_0"),
        FIELD(ai.shm_key, -1),
        FIELD(ai.slot, 3),
        FIELD(ai.client_pid, 4321),
        FIELD(ai.user_total_credit, 12345.5),
        FIELD(ai.user_expavg_credit, 67.25),
        FIELD(ai.host_total_credit, 2222.75),
        FIELD(ai.host_expavg_credit, 11.5),
        FIELD(ai.resource_share_fraction, 0.25),
        FIELD(ai.rsc_fpops_est, 1e13),
        FIELD(ai.rsc_fpops_bound, 1e15),
        FIELD(ai.rsc_memory_bound, 536870912.0),
        FIELD(ai.rsc_disk_bound, 1073741824.0),
        FIELD(ai.computation_deadline, 1767225600.5),
        FIELD(ai.wu_cpu_time, 125.5),
        FIELD(ai.starting_elapsed_time, 130.25),
        FIELD(ai.using_sandbox, true),
        FIELD(ai.checkpoint_period, 120.0),
        FIELD(ai.gpu_type, "NVIDIA"),
        FIELD(ai.gpu_device_num, 1),
        FIELD(ai.gpu_opencl_dev_index, 0),
        FIELD(ai.ncpus, 2.5),
        FIELD(ai.fraction_done_start, 0.1),
        FIELD(ai.fraction_done_end, 0.9),
        FIELD(ai.vbox_window, true),
        FIELD(ai.project_preferences,
              "<project_preferences>\n"
              "\n"
              "  <color_scheme>dark</color_scheme>\n"
              "  <max_frames_sec>30</max_frames_sec>\n"
              "</project_preferences>\n"),

        // Global preferences: the two named venues are not this host's and
        // are dropped; what follows them is read; clamps applied.
        FIELD(gp.source_project, "http://example.org/demo/"),
        FIELD(gp.source_scheduler, "http://example.org/demo_cgi/cgi"),
        FIELD(gp.mod_time, 1766400000.5),
        FIELD(gp.run_on_batteries, false),
        FIELD(gp.run_if_user_active, true),
        FIELD(gp.run_gpu_if_user_active, true),
        FIELD(gp.idle_time_to_run, 5.0),
        FIELD(gp.suspend_if_no_recent_input, 30.0),
        FIELD(gp.suspend_cpu_usage, 40.0),
        FIELD(gp.cpu_times.start_hour, 22.0),
        FIELD(gp.cpu_times.end_hour, 6.0),
        FIELD(gp.net_times.start_hour, 1.0),
        FIELD(gp.net_times.end_hour, 5.0),
        FIELD(gp.cpu_times.week.days[0].present, true),
        FIELD(gp.cpu_times.week.days[0].start_hour, 0.0),
        FIELD(gp.cpu_times.week.days[0].end_hour, 24.0),
        FIELD(gp.net_times.week.days[0].present, false),
        FIELD(gp.cpu_times.week.days[6].present, true),
        FIELD(gp.cpu_times.week.days[6].start_hour, 8.0),
        FIELD(gp.cpu_times.week.days[6].end_hour, 20.0),
        FIELD(gp.net_times.week.days[6].present, true),
        FIELD(gp.net_times.week.days[6].start_hour, 0.0),
        FIELD(gp.net_times.week.days[6].end_hour, 23.5),
        FIELD(gp.cpu_times.week.days[3].present, false),  // only in venue "work"
        FIELD(gp.leave_apps_in_memory, true),
        FIELD(gp.confirm_before_connecting, true),
        FIELD(gp.hangup_if_dialed, false),
        FIELD(gp.dont_verify_images, false),
        FIELD(gp.work_buf_min_days, 0.5),
        FIELD(gp.work_buf_additional_days, 0.0),
        FIELD(gp.max_ncpus_pct, 100.0),
        FIELD(gp.max_cpus, 8),
        FIELD(gp.cpu_scheduling_period_minutes, 30.0),
        FIELD(gp.disk_interval, 120.0),
        FIELD(gp.disk_max_used_gb, 20.0),
        FIELD(gp.disk_max_used_pct, 50.0),
        FIELD(gp.disk_min_free_gb, 2.0),
        FIELD(gp.vm_max_used_frac, 0.8),
        FIELD(gp.ram_max_used_busy_frac, 1.0),
        FIELD(gp.ram_max_used_idle_frac, 0.95),
        FIELD(gp.max_bytes_sec_up, 100000.0),
        FIELD(gp.max_bytes_sec_down, 250000.0),
        FIELD(gp.cpu_usage_limit, 75.0),
        FIELD(gp.daily_xfer_limit_mb, 500.0),
        FIELD(gp.daily_xfer_period_days, 7),
        FIELD(gp.network_wifi_only, false),
        FIELD(gp.host_specific, true),

        // Host description.
        FIELD(h.timezone, 3600),
        FIELD(h.domain_name, "volunteer-pc.example.net"),
        FIELD(h.ip_addr, "192.168.1.20"),
        FIELD(h.host_cpid, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
        FIELD(h.p_ncpus, 8),
        FIELD(h.p_vendor, "GenuineIntel"),
        FIELD(h.p_model, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz [Family 6 Model 60 Stepping 3]"),
        FIELD(h.p_features, "fpu vme de pse tsc msr sse sse2 sse4_1 avx2"),
        FIELD(h.p_fpops, 3512345678.5),
        FIELD(h.p_iops, 10987654321.5),
        FIELD(h.p_membw, 1e9),
        FIELD(h.p_calculated, 1766300000.25),
        FIELD(h.p_vm_extensions_disabled, false),
        FIELD(h.m_nbytes, 17179869184.0),
        FIELD(h.m_cache, 8388608.0),
        FIELD(h.m_swap, 4294967296.0),
        FIELD(h.d_total, 500107862016.0),
        FIELD(h.d_free, 123456789012.0),
        FIELD(h.os_name, "Darwin"),
        FIELD(h.os_version, "10.8.5"),
        FIELD(h.virtualbox_version, "4.3.12"),

        // Coprocessor entries, in file order after the CPU entry.
        FIELD(c.n_entries, 4),
        FIELD(c.entries[0].type, "CPU"),
        FIELD(c.entries[1].type, "NVIDIA"),
        FIELD(c.entries[1].count, 2),
        FIELD(c.entries[1].have_cuda, true),
        FIELD(c.entries[1].have_opencl, true),
        FIELD(c.entries[1].peak_flops, 1058500.0 * 1000 * 8 * 192 * 2),
        FIELD(c.entries[1].available_ram, 2147483648.0),
        FIELD(c.entries[1].req_secs, 3600.0),
        FIELD(c.entries[1].req_instances, 1.0),
        FIELD(c.entries[1].estimated_delay, -1.0),
        FIELD(c.entries[1].pci_infos[1].bus_id, 2),
        FIELD(c.entries[1].pci_infos[1].device_id, 5),
        FIELD(c.entries[1].pci_infos[1].domain_id, 1),
        FIELD(c.entries[2].type, "ATI"),
        FIELD(c.entries[2].count, 1),
        FIELD(c.entries[2].have_cal, true),
        FIELD(c.entries[2].have_opencl, true),
        FIELD(c.entries[2].peak_flops, 5.44e12),
        FIELD(c.entries[2].available_ram, 1024.0 * 1048576),
        FIELD(c.entries[3].type, "intel_gpu"),
        FIELD(c.entries[3].peak_flops, 2e11),
        FIELD(c.entries[3].available_ram, 1708759450.0),

        // The NVIDIA record.
        FIELD(c.nvidia.cudaVersion, 6050),
        FIELD(c.nvidia.drvVersion, 34052),
        FIELD(c.nvidia.prop.name, "GeForce GTX 680"),
        FIELD(c.nvidia.prop.totalGlobalMem, 2147483648.0),
        FIELD(c.nvidia.prop.sharedMemPerBlock, 49152.0),
        FIELD(c.nvidia.prop.regsPerBlock, 65536),
        FIELD(c.nvidia.prop.warpSize, 32),
        FIELD(c.nvidia.prop.memPitch, 2147483647.0),
        FIELD(c.nvidia.prop.maxThreadsPerBlock, 1024),
        FIELD(c.nvidia.prop.maxThreadsDim[0], 1024),
        FIELD(c.nvidia.prop.maxThreadsDim[1], 1024),
        FIELD(c.nvidia.prop.maxThreadsDim[2], 64),
        FIELD(c.nvidia.prop.maxGridSize[0], 2147483647),
        FIELD(c.nvidia.prop.maxGridSize[1], 65535),
        FIELD(c.nvidia.prop.maxGridSize[2], 65535),
        FIELD(c.nvidia.prop.clockRate, 1058500),
        FIELD(c.nvidia.prop.totalConstMem, 65536.0),
        FIELD(c.nvidia.prop.major, 3),
        FIELD(c.nvidia.prop.minor, 0),
        FIELD(c.nvidia.prop.textureAlignment, 512.0),
        FIELD(c.nvidia.prop.deviceOverlap, 1),
        FIELD(c.nvidia.prop.multiProcessorCount, 8),
        FIELD(c.nvidia.pci_infos[0].bus_id, 1),
        FIELD(c.nvidia.pci_infos[1].bus_id, 2),
        FIELD(c.nvidia.opencl_prop.name, "GeForce GTX 680"),
        FIELD(c.nvidia.opencl_prop.vendor, "NVIDIA Corporation"),
        FIELD(c.nvidia.opencl_prop.available, 1),
        FIELD(c.nvidia.opencl_prop.half_fp_config, 0ULL),
        FIELD(c.nvidia.opencl_prop.single_fp_config, 63ULL),
        FIELD(c.nvidia.opencl_prop.double_fp_config, 63ULL),
        FIELD(c.nvidia.opencl_prop.endian_little, 1),
        FIELD(c.nvidia.opencl_prop.execution_capabilities, 1ULL),
        FIELD(c.nvidia.opencl_prop.extensions,
              "cl_khr_fp64 cl_khr_global_int32_base_atomics cl_nv_pragma_unroll"),
        FIELD(c.nvidia.opencl_prop.global_mem_size, 2147483648ULL),
        FIELD(c.nvidia.opencl_prop.local_mem_size, 49152ULL),
        FIELD(c.nvidia.opencl_prop.max_clock_frequency, 1058),
        FIELD(c.nvidia.opencl_prop.max_compute_units, 8),
        FIELD(c.nvidia.opencl_prop.opencl_platform_version, "OpenCL 1.1 CUDA 6.5.12"),
        FIELD(c.nvidia.opencl_prop.opencl_device_version, "OpenCL 1.1 CUDA"),
        FIELD(c.nvidia.opencl_prop.opencl_device_version_int, 101),
        FIELD(c.nvidia.opencl_prop.opencl_driver_version, "343.01"),

        // The ATI record (its table has no pci_info: those items are dropped).
        FIELD(c.ati.name, "ATI Radeon HD 5800 series (Cypress)"),
        FIELD(c.ati.version, "1.4.1848"),
        FIELD(c.ati.version_num, 10041848),
        FIELD(c.ati.atirt_detected, true),
        FIELD(c.ati.amdrt_detected, false),
        FIELD(c.ati.attribs.target, 8),
        FIELD(c.ati.attribs.localRAM, 1024u),
        FIELD(c.ati.attribs.uncachedRemoteRAM, 2047),
        FIELD(c.ati.attribs.cachedRemoteRAM, 2047),
        FIELD(c.ati.attribs.engineClock, 850),
        FIELD(c.ati.attribs.memoryClock, 1200),
        FIELD(c.ati.attribs.wavefrontSize, 64),
        FIELD(c.ati.attribs.numberOfSIMD, 20),
        FIELD(c.ati.attribs.doublePrecision, 1),
        FIELD(c.ati.attribs.pitch_alignment, 256),
        FIELD(c.ati.attribs.surface_alignment, 4096),
        FIELD(c.ati.attribs.maxResource1DWidth, 16384),
        FIELD(c.ati.attribs.maxResource2DWidth, 16384),
        FIELD(c.ati.attribs.maxResource2DHeight, 16384),
        FIELD(c.ati.pci_infos[0].bus_id, 0),
        FIELD(c.ati.count, 1),
        FIELD(c.ati.opencl_prop.max_compute_units, 20),
        FIELD(c.ati.opencl_prop.opencl_device_version_int, 102),
        FIELD(c.ati.opencl_prop.opencl_driver_version, "1445.5 (VM)"),

        // The Intel record.
        FIELD(c.intel_gpu.name, "Intel(R) HD Graphics 4600"),
        FIELD(c.intel_gpu.version, "3.0"),
        FIELD(c.intel_gpu.have_opencl, true),
        FIELD(c.intel_gpu.opencl_prop.global_mem_size, 1708759450ULL),
        FIELD(c.intel_gpu.opencl_prop.opencl_device_version, "OpenCL 1.2"),
        FIELD(c.intel_gpu.opencl_prop.opencl_device_version_int, 102),

        // Proxy settings (the passwords are checked below).
        FIELD(p.present, true),
        FIELD(p.use_http_proxy, true),
        FIELD(p.use_socks_proxy, false),
        FIELD(p.use_http_auth, true),
        FIELD(p.http_server_name, "proxy.example.net"),
        FIELD(p.http_server_port, 3128),
        FIELD(p.http_user_name, "volunteer"),
        FIELD(p.socks_server_name, "socks.example.net"),
        FIELD(p.socks_server_port, 1080),
        FIELD(p.socks5_user_name, "sockuser"),
        FIELD(p.no_proxy, "localhost,.example.org"),
    };
    // EXPECT, not ASSERT, so one run lists every field that differs instead of stopping at the
    // first.
    for (const Row& row : rows) EXPECT_EQ(row.want, row.got) << row.field;

    // Kept out of the table because a failing row prints both of its strings. Here a failure shows
    // only the expression and the fixed message.
    EXPECT_TRUE(strcmp(ai.authenticator, FIXTURE_AUTHENTICATOR) == 0) << "authenticator differs";
    EXPECT_TRUE(strcmp(p.http_user_passwd, FIXTURE_HTTP_PASSWD) == 0) << "http password differs";
    EXPECT_TRUE(strcmp(p.socks5_user_passwd, FIXTURE_SOCKS_PASSWD) == 0)
        << "socks password differs";
}

TEST(InitDataFile, EmptyDocumentGivesTheClearedRecord) {
    APP_INIT_DATA ai;
    // As the runtime prepares it: the reader's own clear() undoes the 300 s.
    ai.checkpoint_period = 300;
    // Preset to a value the cleared record doesn't have, so the 0 checked below can only come from
    // the reader.
    ai.slot = 9;
    ai.host_info.coprocs.n_entries = 3;  // the coprocessor set survives clear()
    Result r = parse_text("<app_init_data></app_init_data>", ai);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, ai.slot);
    // A caller that wants another period for files without this element has to set it after the
    // parse, since a value set beforehand is lost.
    EXPECT_EQ(0.0, ai.checkpoint_period);
    EXPECT_EQ(0.0, ai.fraction_done_start);
    // The cleared range is 0 to 1, not 0 to 0, so a file that names no range stands for the whole
    // job.
    EXPECT_EQ(1.0, ai.fraction_done_end);
    // Both device numbers clear to -1 because 0 is a real value; the fixture itself uses 0 for
    // gpu_opencl_dev_index.
    EXPECT_EQ(-1, ai.gpu_device_num);
    EXPECT_EQ(-1, ai.gpu_opencl_dev_index);
    EXPECT_EQ(nullptr, ai.project_preferences);
    EXPECT_EQ(80, ai.proxy_info.http_server_port);  // no <proxy_info>: clear()'s ports
    EXPECT_EQ(80, ai.proxy_info.socks_server_port);
    EXPECT_TRUE(ai.global_prefs.run_on_batteries);  // defaults(), not the reset of a read
    EXPECT_EQ(100.0, ai.global_prefs.cpu_usage_limit);
    EXPECT_EQ(3, ai.host_info.coprocs.n_entries);
}

TEST(InitDataFile, WithoutTheStartTagLeavesTheRecordAlone) {
    // Blank input, a different root, text ahead of the root and a UTF-8 byte order mark all end
    // the same way. The mark counts as text before the root, so a file saved with one is rejected
    // even though its XML is otherwise complete.
    for (const char* text : {"", "   \n", "<init_data></init_data>", "text<app_init_data>",
                             "\xEF\xBB\xBF<app_init_data></app_init_data>"}) {
        APP_INIT_DATA ai;
        ai.slot = 7;
        Result r = parse_text(text, ai);
        EXPECT_EQ(ERR_XML_PARSE, r.rc) << text;
        EXPECT_EQ("no start tag in app init data\n", r.err) << text;
        // The 7 survives, which shows that the start tag is looked for before the record is
        // cleared. Clearing first would lose the caller's values on a file that isn't init data at
        // all.
        EXPECT_EQ(7, ai.slot) << text;
    }
}

// Reading the slot as 2 shows that the declaration and both comments are stepped over and that
// parsing then carries on inside the root, not merely that the call returns 0.
TEST(InitDataFile, PrologAndCommentsBeforeTheRootAreAccepted) {
    APP_INIT_DATA ai;
    Result r = parse_text(
        "<?xml version=\"1.0\"?>\n<!-- a -->\n<!-- b -->\n<app_init_data><slot>2</slot>"
        "</app_init_data>",
        ai);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(2, ai.slot);
}

TEST(InitDataFile, CutOffFileKeepsWhatWasRead) {
    APP_INIT_DATA ai;
    // The input stops inside a tag name. The two complete elements before it have already been
    // stored, and nothing is rolled back when the end turns out to be absent, so a caller has to
    // go by the return code and not by how full the record looks.
    Result r = parse_text("<app_init_data>\n<slot>4</slot>\n<wu_name>w1</wu_name>\n<ncp", ai);
    EXPECT_EQ(ERR_XML_PARSE, r.rc);
    EXPECT_EQ("parse_init_data_file: no end tag\n", r.err);
    EXPECT_EQ(4, ai.slot);
    EXPECT_STREQ("w1", ai.wu_name);
    // The cleared default is in place too, so a partly read record is a mix of values from the
    // file and defaults.
    EXPECT_EQ(1.0, ai.fraction_done_end);
}

// One scalar element and the field it must leave; the element that follows
// each case must still be read.
TEST(InitDataFile, ScalarConversions) {
    // Longer than the name field can take: app_name keeps the first 255 of the 300 characters and
    // gpu_type the first 63 of 64. The excess is cut without an error or a message.
    const std::string long_name(300, 'n');
    // Integers follow C prefixes, so 0x10 gives 16 and 017 gives 15. A number is taken whole or
    // not at all: 12abc gives 0, not 12, and 99999999999, too big for an int, also gives 0. A
    // repeated element keeps the last value. User and team names are unescaped twice and app_name
    // once, so the same input ends as "A & B" in one and "A &amp; B" in the other. The getter lets
    // one table reach fields of different types.
    struct Case {
        std::string body;
        std::function<std::string(const APP_INIT_DATA&)> get;
        std::string want;
    } cases[] = {
        {"<slot>0x10</slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "16"},
        {"<slot>017</slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "15"},
        {"<slot>ten</slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "0"},
        {"<slot>12abc</slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "0"},
        {"<slot></slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "0"},
        {"<slot>1</slot><slot>5</slot>", [](const APP_INIT_DATA& a) { return str(a.slot); }, "5"},
        {"<shm_key>99999999999</shm_key>", [](const APP_INIT_DATA& a) { return str(a.shm_key); },
         "0"},
        {"<ncpus>1e-3</ncpus>", [](const APP_INIT_DATA& a) { return str(a.ncpus); }, str(1e-3)},
        {"<user_name>A &amp;amp; B</user_name>",
         [](const APP_INIT_DATA& a) { return str(a.user_name); }, "A & B"},
        {"<team_name>&amp;lt;t&amp;gt;</team_name>",
         [](const APP_INIT_DATA& a) { return str(a.team_name); }, "<t>"},
        {"<app_name>A &amp;amp; B</app_name>",
         [](const APP_INIT_DATA& a) { return str(a.app_name); }, "A &amp; B"},
        {"<project_dir>  /x/y  </project_dir>",
         [](const APP_INIT_DATA& a) { return str(a.project_dir); }, "/x/y"},
        {"<project_dir/>", [](const APP_INIT_DATA& a) { return str(a.project_dir); }, ""},
        {"<app_name>" + long_name + "</app_name>",
         [](const APP_INIT_DATA& a) { return str(a.app_name); }, std::string(255, 'n')},
        {"<gpu_type>" + std::string(64, 'g') + "</gpu_type>",
         [](const APP_INIT_DATA& a) { return str(a.gpu_type); }, std::string(63, 'g')},
        {"<app_name>a<b/>c</app_name>", [](const APP_INIT_DATA& a) { return str(a.app_name); },
         "a"},
        {"<using_sandbox/>", [](const APP_INIT_DATA& a) { return str(a.using_sandbox); }, "true"},
        {"<using_sandbox>1</using_sandbox>",
         [](const APP_INIT_DATA& a) { return str(a.using_sandbox); }, "true"},
        {"<using_sandbox/><using_sandbox>0</using_sandbox>",
         [](const APP_INIT_DATA& a) { return str(a.using_sandbox); }, "false"},
        {"<using_sandbox>yes</using_sandbox>",
         [](const APP_INIT_DATA& a) { return str(a.using_sandbox); }, "false"},
        {"<unknown_record><inner><x>1</x></inner><slot>3</slot></unknown_record>",
         [](const APP_INIT_DATA& a) { return str(a.slot); }, "0"},
        {"<fraction_done_start>0.25</fraction_done_start>",
         [](const APP_INIT_DATA& a) { return str(a.fraction_done_start); }, str(0.25)},
    };
    for (const Case& c : cases) {
        // A new record for each case, so a value left by an earlier one can't make a later one
        // pass.
        APP_INIT_DATA ai;
        Result r = parse_text(doc(c.body + "\n<hostid>77</hostid>"), ai);
        EXPECT_EQ(0, r.rc) << c.body;
        // No message is expected even where input is dropped: the tail of a<b/>c, the cut end of a
        // long name, and the whole unknown_record, whose inner slot of 3 must not reach the
        // record.
        EXPECT_EQ("", r.err) << c.body;
        EXPECT_EQ(c.want, c.get(ai)) << c.body;
        EXPECT_EQ(77, ai.hostid) << c.body;
    }
}

TEST(InitDataFile, StrayTextIsReportedPerItem) {
    APP_INIT_DATA ai;
    Result r = parse_text(doc("hello<slot>1</slot>world"), ai);
    EXPECT_EQ(0, r.rc);
    // One message for each run of text, and rc stays 0 because stray text doesn't stop the parse.
    // The count is 5 for "hello" and for "world", so the newlines that doc() puts next to them are
    // not counted. The text itself is withheld because it could be a credential.
    EXPECT_EQ(
        "unexpected text in init_data.xml: [5 characters not shown]\n"
        "unexpected text in init_data.xml: [5 characters not shown]\n",
        r.err);
    EXPECT_EQ(1, ai.slot);
}

// Pins a difference between kinds of element: an empty pair around a number, as in <slot></slot>,
// reads as 0 and parsing goes on, but around a flag it uses up the input to its end. The slot
// after it therefore stays 0 and the root's end tag is never seen. A flag is written as
// <vbox_window/> or with a value inside.
TEST(InitDataFile, EmptyFlagElementSwallowsTheRestOfTheDocument) {
    APP_INIT_DATA ai;
    Result r = parse_text(doc("<vbox_window></vbox_window>\n<slot>3</slot>"), ai);
    EXPECT_EQ(ERR_XML_PARSE, r.rc);
    EXPECT_EQ("parse_init_data_file: no end tag\n", r.err);
    EXPECT_EQ(0, ai.slot);
}

TEST(InitDataFile, ProjectPreferencesAreCopiedLineByLine) {
    APP_INIT_DATA ai;
    Result r = parse_text(
        "<app_init_data>\n<project_preferences>\n<color>red</color>\n</project_preferences>\n"
        "<slot>5</slot>\n</app_init_data>\n",
        ai);
    ASSERT_EQ(0, r.rc);
    // The blank second line comes from the input. The reader writes the start tag and a newline of
    // its own, then copies what followed the tag on its line, which here is just another newline.
    EXPECT_STREQ("<project_preferences>\n\n<color>red</color>\n</project_preferences>\n",
                 ai.project_preferences);
    EXPECT_EQ(5, ai.slot);

    // Text after the end tag on its line is consumed with it; a second
    // element replaces the first text.
    APP_INIT_DATA b;
    r = parse_text(
        "<app_init_data><project_preferences>x</project_preferences><slot>1</slot>\n"
        "<project_preferences>\n<a/>\n  </project_preferences>\n</app_init_data>\n",
        b);
    ASSERT_EQ(0, r.rc);
    // The slot shares a line with the first end tag, so it is consumed with that line and keeps
    // the cleared 0.
    EXPECT_EQ(0, b.slot);
    // The two spaces before the second end tag are gone, since the closing line is written afresh
    // and not copied. Lines inside the element keep their indentation, as the fixture's text
    // shows.
    EXPECT_STREQ("<project_preferences>\n\n<a/>\n</project_preferences>\n", b.project_preferences);

    // Long lines arrive in pieces and are kept whole.
    const std::string line(700, 'p');
    APP_INIT_DATA c;
    r = parse_text(doc("<project_preferences>\n" + line + "\n</project_preferences>"), c);
    // Has to be an ASSERT, because the next check builds a std::string from the pointer and that
    // needs it not to be null.
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ("<project_preferences>\n\n" + line + "\n</project_preferences>\n",
              std::string(c.project_preferences));
}

TEST(InitDataFile, NestedReadersAtEndOfInput) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        // dup_element's code comes back, with no message of this reader.
        {"<app_init_data><project_preferences>\n<a>1</a>\n", ""},
        // the preferences reader's code comes back at once.
        {"<app_init_data><global_preferences><max_cpus>2</max_cpus>", ""},
        // host and proxy readers' codes are ignored; the missing end is reported.
        {"<app_init_data><host_info><p_ncpus>2</p_ncpus>", "parse_init_data_file: no end tag\n"},
        {"<app_init_data><proxy_info><no_proxy>x</no_proxy>", "parse_init_data_file: no end tag\n"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA ai;
        Result r = parse_text(c.text, ai);
        // All four cases return the same code, so only the text on standard error tells which path
        // ended the parse.
        EXPECT_EQ(ERR_XML_PARSE, r.rc) << c.text;
        EXPECT_EQ(c.err, r.err) << c.text;
        // In the first case a complete line had been read before the input ended, yet the pointer
        // stays null: unfinished preferences text is not handed to the record.
        EXPECT_EQ(nullptr, ai.project_preferences) << c.text;
    }
}

TEST(InitDataFile, RereadingReleasesTheEarlierProjectPreferences) {
    // Under the leak checker this fails if the first text is not released.
    APP_INIT_DATA ai;
    const std::string text = doc("<project_preferences>\n<a/>\n</project_preferences>");
    ASSERT_EQ(0, parse_text(text, ai).rc);
    // The second document has no preferences, so the pointer has to be cleared by the read itself
    // and not replaced by a new text.
    ASSERT_EQ(0, parse_text(doc("<slot>1</slot>"), ai).rc);
    EXPECT_EQ(nullptr, ai.project_preferences);
}

TEST(InitDataRecord, CopiesOwnTheirProjectPreferences) {
    // Allocated on the heap so that it can be destroyed before the copies are looked at. If a copy
    // merely shared the pointer, the checks after the delete would read freed memory.
    APP_INIT_DATA* src = new APP_INIT_DATA;
    // The newline after the end tag is needed: on the same line, user_name would be consumed with
    // the preferences and the later check for "u" would fail.
    ASSERT_EQ(0, parse_text(doc("<slot>6</slot><project_preferences>\n<a>1</a>\n"
                                "</project_preferences>\n<user_name>u</user_name>"),
                            *src)
                     .rc);
    APP_INIT_DATA copied(*src);
    APP_INIT_DATA assigned;
    // Gives the target a text of its own first, so the assignment below has something to release
    // and not just a null pointer to fill.
    ASSERT_EQ(
        0, parse_text(doc("<project_preferences>\n<old/>\n</project_preferences>"), assigned).rc);
    assigned = *src;  // releases the old text
    // These two compare addresses, not characters, and must come before the delete, while src can
    // still be read. The equal contents are checked afterwards.
    EXPECT_NE(src->project_preferences, copied.project_preferences);
    EXPECT_NE(src->project_preferences, assigned.project_preferences);
    delete src;

    const char* want = "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n";
    for (const APP_INIT_DATA* a : {&copied, &assigned}) {
        EXPECT_STREQ(want, a->project_preferences);
        EXPECT_EQ(6, a->slot);
        EXPECT_STREQ("u", a->user_name);
        EXPECT_EQ(1.0, a->fraction_done_end);
        EXPECT_EQ(1, a->host_info.coprocs.n_entries);
    }

    // Self-assignment and self-copy change nothing.
    char* before = copied.project_preferences;
    APP_INIT_DATA& same = copied;
    copied = same;
    // Called directly too, since copy() can be reached without the assignment operator and has to
    // cope with its own object as the source.
    copied.copy(same);
    EXPECT_EQ(before, copied.project_preferences);
    EXPECT_STREQ(want, copied.project_preferences);

    // A record without text copies as one without text.
    APP_INIT_DATA empty;
    // The target still holds text at this point, so the assignment must drop it and end at null,
    // not keep the old text because the source has none.
    copied = empty;
    EXPECT_EQ(nullptr, copied.project_preferences);
}

// The reader's only messages carry stray text; none of these malformed
// credentials may reach them.
TEST(InitDataFile, CredentialsNeverReachStandardError) {
    // Twelve characters long, which is the count the last message of this test expects. The text
    // has to be distinctive, as the search below looks for it anywhere in the output.
    const std::string secret = "s3cr3t-value";
    // The inputs break a credential in different ways: a damaged start tag, a wrong end tag, an
    // element, comment or CDATA section in the middle, a nested reader that stops early, and
    // fillers of 300 and 4100 characters ahead of the value. When a reader gains a new message or
    // a new credential field, add a case here.
    const std::string cases[] = {
        // Damaged start tags leave the value as stray text.
        "<authenticator/>" + secret + "</authenticator>",
        "authenticator>" + secret + "</authenticator>",
        "<proxy_info/><http_user_passwd/>" + secret + "</http_user_passwd>",
        "<proxy_info/><socks5_user_passwd />" + secret + "</socks5_user_passwd>",
        // The day windows' reader reports what it skips.
        "<global_preferences><day_prefs><day_of_week>1</day_of_week><foo><authenticator/>" +
            secret + "</foo></day_prefs></global_preferences>",
        "<global_preferences><day_prefs><foo><authenticator/>" + secret,
        "<authenticator>" + secret + "</authenticatorx>",
        "<authenticator>" + secret + "<b/>" + secret + "</authenticator>",
        "<authenticator>" + std::string(300, 'a') + secret + "</authenticator>",
        "<authenticator>a<!-- c -->" + secret + "</authenticator>",
        "<authenticator><![CDATA[" + secret + "]]>" + secret + "</authenticator>",
        "<proxy_info><http_user_passwd>" + secret + "</proxy_info>" + secret +
            "</http_user_passwd></proxy_info>",
        "<proxy_info><socks5_user_passwd>" + secret + "<x>" + secret + "</x>" +
            "</socks5_user_passwd></proxy_info>",
        "<proxy_info><http_user_passwd>" + std::string(4100, 'p') + secret +
            "</http_user_passwd></proxy_info>",
    };
    for (const std::string& body : cases) {
        // Each body runs twice, once in a complete document and once cut off right after the body,
        // so the paths that end at the end of input are covered as well.
        for (const std::string& text : {doc(body), "<app_init_data>" + body}) {
            APP_INIT_DATA ai;
            Result r = parse_text(text, ai);
            // The return code is left unchecked, because only the output matters here and the
            // bodies don't all end the same way. A failure prints the index of the case instead of
            // its text. The index is a pointer difference, so body has to stay a reference into
            // the array; a copy would make it meaningless.
            EXPECT_TRUE(r.err.find(secret) == std::string::npos)
                << "a credential reached stderr, case " << &body - cases;
        }
    }

    // The message still says what was found, and how much.
    APP_INIT_DATA ai;
    Result r = parse_text(doc("<authenticator/>" + secret + "</authenticator>"), ai);
    EXPECT_EQ(0, r.rc);
    // The start tag is already complete in itself, so the value after it counts as stray text and
    // the lone end tag draws no message of its own. This guards against meeting the rule above by
    // simply saying nothing.
    EXPECT_EQ("unexpected text in init_data.xml: [12 characters not shown]\n", r.err);
}

}  // namespace
