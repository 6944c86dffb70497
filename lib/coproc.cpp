/*
 * Reads the coprocessor section of an XML host description into fixed-size records and fills in
 * what the text left out. COPROCS::parse walks the device elements and hands each to the record of
 * its kind, whose parse resets itself, reads up to its own end tag and then derives speed and
 * memory where they are still zero. The common part of the finished record is then copied into the
 * entries table, behind the CPU entry that clear puts first. All the parsers share one XML_PARSER
 * and its position, so a nested parser must run right after its start tag and consume its element
 * through the end tag.
 */
#include "lib/coproc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"

namespace {

// A product formed the way 32-bit integer arithmetic forms it (wrapping on
// overflow) and read as unsigned, as the peak speed formulas require.
// Unsigned arithmetic gives the same bits without the undefined behaviour of
// a signed overflow.
uint32_t product32(int a, int b, int c, int d = 1) {
    // Every factor is converted before the first multiplication, so no step is done in signed
    // arithmetic. The result is the product modulo 2^32: 65536 x 65536 x 1 gives 0, which the
    // speed setters treat as unknown.
    return static_cast<uint32_t>(a) * static_cast<uint32_t>(b) * static_cast<uint32_t>(c) *
           static_cast<uint32_t>(d);
}

// Peak speed from OpenCL properties: compute units x clock (MHz) x
// operations per clock and unit, or 0 when the unit count is unknown.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, int ops_per_clock) {
    // The 0 makes the calling set_peak_flops fall back to its fixed default.
    if (p.max_compute_units == 0) return 0;
    // 24 units at 1100 MHz with 8 operations give 211200, times 1e6 = 2.112e11. The multiplication
    // by 1e6 is done in double, after any wrapping.
    return product32(p.max_compute_units, p.max_clock_frequency, ops_per_clock) * 1e6;
}

// "1024 1024 64" into up to three integers; missing ones keep their value.
void split_dims(const char* text, int dims[3]) {
    // The first number is stored unconditionally, so text without a leading number sets it to 0.
    // "512 256" sets the first two and returns at the second search for a space, leaving dims[2]
    // alone.
    dims[0] = atoi(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    dims[1] = atoi(p + 1);
    p = strchr(p + 1, ' ');
    if (!p) return;
    dims[2] = atoi(p + 1);
}

}  // namespace

int PCI_INFO::parse(XML_PARSER& xp) {
    // The caller passes an uninitialized record, so an id that the element lacks must be set here.
    bus_id = device_id = domain_id = 0;
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp) {
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_opencl")) {
            // Derived at the end tag, when the version text has been read wherever it stood in the
            // element. The result is ignored on purpose of the flow: a text in another form leaves
            // the integer as it was, which is 0 after the owner's clear_common.
            get_device_version_int();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) {
            continue;
        }
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) {
            continue;
        }
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) {
            continue;
        }
    }
    return ERR_XML_PARSE;
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    // Both numbers must be present before either is used, since major and minor are uninitialized
    // until then. Text after them is ignored: "OpenCL 1.2 CUDA" gives 1 * 100 + 2 = 102.
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) return ERR_NOT_FOUND;
    opencl_device_version_int =
        static_cast<int>(static_cast<uint32_t>(major) * 100u + static_cast<uint32_t>(minor));
    return 0;
}

COPROC::COPROC() { clear_bare(); }

// sizeof(COPROC) covers the common part alone, so in a derived kind the fields it adds keep their
// values; the kind's own clear() resets those. Zeroing by bytes requires that the struct keep
// plain members and no virtual functions.
void COPROC::clear_bare() { memset(static_cast<void*>(this), 0, sizeof(COPROC)); }

void COPROC::clear_common(const char* kind_type) {
    snprintf(type, sizeof(type), "%s", kind_type);
    count = 0;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = -1;
    memset(&opencl_prop, 0, sizeof(opencl_prop));
}

bool COPROC::parse_common(XML_PARSER& xp) {
    // The || chain stops at the first field that matches, so one call consumes at most one
    // element. have_cuda and have_cal are not in it; the NVIDIA and ATI parsers read those
    // themselves.
    return xp.parse_int("count", count) || xp.parse_double("peak_flops", peak_flops) ||
           xp.parse_bool("have_opencl", have_opencl) ||
           xp.parse_double("available_ram", available_ram) ||
           xp.parse_double("req_secs", req_secs) ||
           xp.parse_double("req_instances", req_instances) ||
           xp.parse_double("estimated_delay", estimated_delay);
}

void COPROC_NVIDIA::clear() {
    clear_common("NVIDIA");
    cudaVersion = 0;
    drvVersion = 0;
    memset(&prop, 0, sizeof(prop));
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    // The same record is reused for each element of this kind in a set, so values from an earlier
    // one must not show through where this one has none.
    clear();
    int npci = 0;
    char dims[256];
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // The fallbacks wait for the end tag because they depend on fields that may come in
            // any order. A nonzero value from the text is kept.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = prop.totalGlobalMem;
            return 0;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", prop.name, sizeof(prop.name))) continue;
        if (xp.parse_double("totalGlobalMem", prop.totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", prop.sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", prop.regsPerBlock)) continue;
        if (xp.parse_int("warpSize", prop.warpSize)) continue;
        if (xp.parse_double("memPitch", prop.memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", prop.maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", dims, sizeof(dims))) {
            // Goes through a text buffer because one element carries three numbers. After clear()
            // the dimensions it omits are 0.
            split_dims(dims, prop.maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", dims, sizeof(dims))) {
            split_dims(dims, prop.maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", prop.clockRate)) continue;
        if (xp.parse_double("totalConstMem", prop.totalConstMem)) continue;
        if (xp.parse_int("major", prop.major)) continue;
        if (xp.parse_int("minor", prop.minor)) continue;
        if (xp.parse_double("textureAlignment", prop.textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", prop.deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", prop.multiProcessorCount)) continue;
        if (xp.match_tag("pci_info")) {
            // End of input inside it is reported by the next read.
            PCI_INFO pci;
            pci.parse(xp);
            // Elements past the 64th are still parsed, which moves the reader beyond them, but are
            // not stored.
            if (npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pci;
            continue;
        }
        // Must be handed to the nested parser: the OpenCL element has a "name" of its own, which
        // this loop would otherwise store in prop.name.
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_prop.parse(xp);
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (prop.clockRate) {
        int cores_per_proc, flops_per_clock;
        // Cores and operations per clock follow the compute capability. A missing major is 0 and
        // takes the default branch, like 3 and above.
        switch (prop.major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                cores_per_proc = prop.minor == 0 ? 32 : 48;
                flops_per_clock = 2;
                break;
            default:
                cores_per_proc = 192;
                flops_per_clock = 2;
                break;
        }
        // The clock is in kHz, hence the 1000. Starting from a double keeps the whole product out
        // of 32-bit arithmetic. Capability 2.0 at 1150000 kHz with 14 processors gives 1.15e9 * 14
        // * 32 * 2 = 1.0304e12.
        x = static_cast<double>(prop.clockRate) * 1000.0 * prop.multiProcessorCount *
            cores_per_proc * flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // Also reached with 0 when the clock is known but the processor count is missing; the OpenCL
    // figures are not tried in that case.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::clear() {
    clear_common("ATI");
    memset(name, 0, sizeof(name));
    memset(version, 0, sizeof(version));
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    memset(&attribs, 0, sizeof(attribs));
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            int major, minor, rel;
            // All three parts are needed: "1.4.1607" becomes 10000000 + 40000 + 1607 = 10041607,
            // while "1.4" leaves version_num at 0.
            if (version[0] && sscanf(version, "%d.%d.%d", &major, &minor, &rel) == 3) {
                version_num = static_cast<int>(static_cast<uint32_t>(major) * 10000000u +
                                               static_cast<uint32_t>(minor) * 10000u +
                                               static_cast<uint32_t>(rel));
            }
            if (peak_flops == 0) set_peak_flops();
            // Megabytes to bytes: a localRAM of 1024 gives 1073741824. The double factor avoids
            // overflow in unsigned int.
            if (available_ram == 0) available_ram = attribs.localRAM * 1048576.0;
            return 0;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", version, sizeof(version))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", attribs.target)) continue;
        // Read through a signed temporary because parse_int fills an int and the field is
        // unsigned.
        int local_ram;
        if (xp.parse_int("localRAM", local_ram)) {
            attribs.localRAM = static_cast<unsigned int>(local_ram);
            continue;
        }
        if (xp.parse_int("uncachedRemoteRAM", attribs.uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", attribs.cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", attribs.engineClock)) continue;
        if (xp.parse_int("memoryClock", attribs.memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", attribs.wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", attribs.numberOfSIMD)) continue;
        int double_precision;
        if (xp.parse_int("doublePrecision", double_precision)) {
            // Any nonzero value is stored as 1, to keep the field's 0 or 1 range.
            attribs.doublePrecision = double_precision ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", attribs.pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", attribs.surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", attribs.maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", attribs.maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", attribs.maxResource2DHeight)) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_prop.parse(xp);
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::set_peak_flops() {
    double x;
    if (attribs.numberOfSIMD) {
        // 20 SIMD units x 64 x 850 MHz x 5 = 5440000, times 1e6 = 5.44e12. A missing wavefront
        // size or clock makes the product 0 and selects the default below.
        x = product32(attribs.numberOfSIMD, attribs.wavefrontSize, attribs.engineClock, 5) * 1e6;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_INTEL::clear() {
    clear_common("intel_gpu");
    memset(name, 0, sizeof(name));
    memset(version, 0, sizeof(version));
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            // This kind has no memory field of its own, so the size comes from the nested OpenCL
            // element and stays 0 without one.
            if (available_ram == 0)
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (parse_common(xp)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_prop.parse(xp);
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::set_peak_flops() {
    // Unlike the other kinds there are no native attributes to compute from; without OpenCL unit
    // count or clock the default applies.
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : 45e9;
}

// The entries and kind records are constructed bare; clear() gives the
// kinds their types and adds the CPU entry.
COPROCS::COPROCS() : n_entries(0) { clear(); }

void COPROCS::clear() {
    // The count must be reset before add(), which appends at n_entries; that is what puts the CPU
    // at index 0. With the table empty, add() cannot fail here, so its result is not checked.
    n_entries = 0;
    for (COPROC& e : entries) e.clear_bare();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    COPROC cpu;
    strcpy(cpu.type, "CPU");
    add(cpu);
}

int COPROCS::add(COPROC& c) {
    // Tested before the duplicate search, so a repeated type in a full table reports
    // ERR_TABLE_FULL.
    if (n_entries >= MAX_COPROC_ENTRIES) return ERR_TABLE_FULL;
    // Starts at 1 because entry 0 is the CPU entry and is not compared.
    for (int i = 1; i < n_entries; i++) {
        if (!strcmp(c.type, entries[i].type)) return ERR_DUPLICATE;
    }
    entries[n_entries++] = c;
    return 0;
}

namespace {

// Reads one device element into its kind record and appends the record's
// common part; a record cut short is cleared and not added, and one beyond
// the eighth entry is read but not added.
template <typename KIND>
void read_device(XML_PARSER& xp, KIND& kind, COPROCS& set) {
    // Clearing drops the half-read values, including those of an earlier complete element of this
    // kind; that element's copy in entries remains. The caller's next read then meets the end of
    // input and reports the error.
    if (kind.parse(xp)) {
        kind.clear();
        return;
    }
    // The assignment copies just the COPROC base of the kind, after parse has derived its values.
    // It does not go through add(), so two elements of one kind give two entries with the same
    // type, while the kind record holds the later one.
    if (set.n_entries < MAX_COPROC_ENTRIES) set.entries[set.n_entries++] = kind;
}

}  // namespace

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            read_device(xp, nvidia, *this);
        } else if (xp.match_tag("coproc_ati")) {
            read_device(xp, ati, *this);
        } else if (xp.match_tag("coproc_intel_gpu")) {
            read_device(xp, intel_gpu, *this);
        }
    }
    // Input ended before </coprocs>. Devices read whole up to then stay in the set, so a caller
    // must go by the return value to tell a partial set.
    return ERR_XML_PARSE;
}
