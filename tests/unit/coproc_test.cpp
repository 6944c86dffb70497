// The host description and the coprocessor records.
#include "lib/coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/hostinfo.h"
#include "record_text.h"

namespace {

// Each reader is called with the parser right after its start tag.
template <typename RECORD>
int read_into(RECORD& r, const std::string& text) {
    zt::TextParser tp(text);
    return r.parse(tp.xp);
}

// With benchmarks_only the same text is parsed, but only the benchmark fields are stored.
int read_host(HOST_INFO& h, const std::string& text, bool benchmarks_only = false) {
    zt::TextParser tp(text);
    return h.parse(tp.xp, benchmarks_only);
}

// Parsing changes only the fields the text names, so os_name survives. Negative benchmark figures
// are stored as their magnitude, -3e9 as 3e9, and the feature list is put in lower case.
TEST(HostInfo, ReadsOnTopOfWhatItHolds) {
    HOST_INFO h;
    snprintf(h.os_name, sizeof h.os_name, "kept");
    ASSERT_EQ(0, read_host(h,
                           "<host_info><p_fpops>-3e9</p_fpops><p_iops>-2</p_iops>"
                           "<p_membw>5</p_membw><p_features>FPU SSE2 MMX</p_features>"
                           "<p_ncpus>4</p_ncpus><host_cpid>" +
                               std::string(70, 'c') +
                               "</host_cpid>"
                               "<extra><timezone>-3600</timezone></extra></host_info>"));
    EXPECT_EQ(3e9, h.p_fpops);
    EXPECT_EQ(2.0, h.p_iops);
    EXPECT_EQ(5.0, h.p_membw);
    EXPECT_STREQ("fpu sse2 mmx", h.p_features);
    EXPECT_EQ(4, h.p_ncpus);
    // 63 characters and the terminator remain of the 70 given.
    EXPECT_EQ(std::string(63, 'c'), h.host_cpid);  // cut to its field
    EXPECT_EQ(-3600, h.timezone);  // an unknown element's items are read at this level
    EXPECT_STREQ("kept", h.os_name);
    EXPECT_EQ(1, h.coprocs.n_entries);
}

TEST(HostInfo, BenchmarksOnlyTakesTheBenchmarkFields) {
    HOST_INFO h;
    ASSERT_EQ(0, read_host(h,
                           "<host_info><p_ncpus>4</p_ncpus><p_fpops>7</p_fpops>"
                           "<p_vm_extensions_disabled/><os_name>x</os_name>"
                           "<coprocs><coproc_cuda></coproc_cuda></coprocs></host_info>",
                           true));
    EXPECT_EQ(7.0, h.p_fpops);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(0, h.p_ncpus);
    EXPECT_STREQ("", h.os_name);
    // The coprocs element is passed over in this mode: its device adds nothing to the CPU entry.
    // In a full read it would make the count 2, as in the next test.
    EXPECT_EQ(1, h.coprocs.n_entries);
}

TEST(HostInfo, ClearKeepsTheCoprocessorSet) {
    HOST_INFO h;
    ASSERT_EQ(0, read_host(h,
                           "<host_info><p_ncpus>2</p_ncpus><coprocs><coproc_intel_gpu>"
                           "</coproc_intel_gpu></coprocs></host_info>"));
    h.clear_host_info();
    EXPECT_EQ(0, h.p_ncpus);
    // The CPU entry and the Intel device are still there although the host fields were cleared.
    EXPECT_EQ(2, h.coprocs.n_entries);
}

TEST(HostInfo, EndOfInputIsAnError) {
    // The first text ends inside host_info itself, the second two levels deeper, inside a device.
    // The nested error has to travel up through the coprocs reader to the host reader.
    for (const char* text :
         {"<host_info><p_ncpus>2</p_ncpus>", "<host_info><coprocs><coproc_ati><count>1</count>"}) {
        HOST_INFO h;
        EXPECT_EQ(ERR_XML_PARSE, read_host(h, text)) << text;
    }
}

TEST(Coprocs, StartsWithTheCpuEntryOnly) {
    COPROCS fresh;
    COPROCS read;
    // A false count, to show that reading a set first resets it to the CPU entry, unlike the host
    // record, which keeps what it holds.
    read.n_entries = 5;
    ASSERT_EQ(0, read_into(read, "<coprocs></coprocs>"));
    // A newly constructed set and one read from an empty element must look alike, so both go
    // through the same checks.
    for (const COPROCS* c : {&fresh, &read}) {
        EXPECT_EQ(1, c->n_entries);
        EXPECT_STREQ("CPU", c->entries[0].type);
        EXPECT_EQ(0.0, c->entries[0].estimated_delay);
        EXPECT_STREQ("NVIDIA", c->nvidia.type);
        EXPECT_EQ(-1.0, c->nvidia.estimated_delay);
        EXPECT_STREQ("ATI", c->ati.type);
        EXPECT_STREQ("intel_gpu", c->intel_gpu.type);
    }
}

TEST(Coprocs, AddRefusesDuplicatesAndAFullTable) {
    COPROCS c;
    COPROC gpu;
    // Counts from 1 because entry 0 is already the CPU, so MAX_COPROC_ENTRIES - 1 additions fill
    // the table.
    for (int i = 1; i < MAX_COPROC_ENTRIES; i++) {
        snprintf(gpu.type, sizeof gpu.type, "gpu%d", i);
        ASSERT_EQ(0, c.add(gpu));
    }
    // gpu still carries the last type added, so it is a duplicate as well. The full table has to
    // be reported first.
    EXPECT_EQ(ERR_TABLE_FULL, c.add(gpu));
    EXPECT_EQ(MAX_COPROC_ENTRIES, c.n_entries);

    COPROCS d;
    strcpy(gpu.type, "NVIDIA");
    EXPECT_EQ(0, d.add(gpu));
    EXPECT_EQ(ERR_DUPLICATE, d.add(gpu));
    strcpy(gpu.type, "CPU");  // entry 0 is not compared
    EXPECT_EQ(0, d.add(gpu));
    EXPECT_EQ(3, d.n_entries);
}

// Unlike add, the reader accepts several devices of one type: repeated NVIDIA elements each take
// an entry until the table is full. Further devices are still parsed into the record of their kind
// and the read succeeds, so a full table is no error here.
TEST(Coprocs, EveryDeviceElementGetsAnEntryUpToEight) {
    std::string text = "<coprocs>";
    for (int i = 1; i <= 9; i++) {
        text += "<coproc_cuda><count>" + std::to_string(i) + "</count></coproc_cuda>";
    }
    text += "<coproc_intel_gpu><count>42</count></coproc_intel_gpu></coprocs>";
    COPROCS c;
    ASSERT_EQ(0, read_into(c, text));
    EXPECT_EQ(MAX_COPROC_ENTRIES, c.n_entries);
    // Entry i holds the i-th element's count, so the entries are copies made in file order and
    // later elements do not alter them.
    for (int i = 1; i < MAX_COPROC_ENTRIES; i++) {
        EXPECT_STREQ("NVIDIA", c.entries[i].type);
        EXPECT_EQ(i, c.entries[i].count);
    }
    EXPECT_EQ(9, c.nvidia.count);  // the last element read, though not added
    EXPECT_EQ(42, c.intel_gpu.count);
}

TEST(Coprocs, DeviceCutOffIsNotAdded) {
    COPROCS c;
    EXPECT_EQ(ERR_XML_PARSE,
              read_into(c,
                        "<coprocs><coproc_ati></coproc_ati><coproc_cuda><count>3</count>"
                        "<coproc_opencl><name>x</name>"));
    // The CPU and the complete ATI device. A device read before the cut stays in the set even
    // though the call as a whole fails.
    EXPECT_EQ(2, c.n_entries);
    EXPECT_STREQ("ATI", c.entries[1].type);
    // The text gave a count of 3 and an OpenCL name before it broke off. Neither may remain in the
    // NVIDIA record, which is back at its starting values with its type set.
    EXPECT_EQ(0, c.nvidia.count);
    EXPECT_STREQ("", c.nvidia.opencl_prop.name);
    EXPECT_STREQ("NVIDIA", c.nvidia.type);
}

// Every kind reads the fields of the common part, and its own flag.
TEST(Coprocs, EveryKindReadsTheCommonFields) {
    // The peak speed and the available memory are given here, so the readers must keep them and
    // not derive their own.
    const std::string common =
        "<count>3</count><peak_flops>7e9</peak_flops><have_opencl/>"
        "<available_ram>2e9</available_ram><req_secs>1.5</req_secs>"
        "<req_instances>2.5</req_instances><estimated_delay>4</estimated_delay>";
    COPROC_NVIDIA nv;
    COPROC_ATI ati;
    COPROC_INTEL intel;
    ASSERT_EQ(0, read_into(nv, "<coproc_cuda>" + common + "<have_cuda/></coproc_cuda>"));
    ASSERT_EQ(0, read_into(ati, "<coproc_ati>" + common + "<have_cal/></coproc_ati>"));
    ASSERT_EQ(0, read_into(intel, "<coproc_intel_gpu>" + common + "</coproc_intel_gpu>"));
    // Goes through base pointers, since these fields belong to the part all three kinds share.
    for (const COPROC* c : {static_cast<const COPROC*>(&nv), static_cast<const COPROC*>(&ati),
                            static_cast<const COPROC*>(&intel)}) {
        EXPECT_EQ(3, c->count) << c->type;
        EXPECT_EQ(7e9, c->peak_flops) << c->type;
        EXPECT_TRUE(c->have_opencl) << c->type;
        EXPECT_EQ(2e9, c->available_ram) << c->type;
        EXPECT_EQ(1.5, c->req_secs) << c->type;
        EXPECT_EQ(2.5, c->req_instances) << c->type;
        EXPECT_EQ(4.0, c->estimated_delay) << c->type;
    }
    EXPECT_TRUE(nv.have_cuda);
    EXPECT_TRUE(ati.have_cal);
}

// The peak speed the readers derive when the file gives none (or 0).
TEST(Coprocs, PeakSpeedFormulas) {
    // The OpenCL fallback multiplies units by megahertz by a factor of the kind: 16 for NVIDIA, 8
    // for Intel, 80 for ATI. For Intel that makes 16 x 1000 x 8 x 1e6 = 1.28e11.
    const std::string cl16x1000 =
        "<coproc_opencl><max_compute_units>16</max_compute_units>"
        "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl>";
    // The clock is in kilohertz, so 1500000 x 1000 is 1.5e9 per second, times 2 processors. The
    // major and minor numbers choose the remaining factor: 1.x gives 8 x 3 and so 7.2e10, 2.0
    // gives 32 x 2, 2.1 gives 48 x 2 and so 2.88e11, and 3 or higher gives 192 x 2.
    const std::string nv =
        "<clockRate>1500000</clockRate><multiProcessorCount>2</multiProcessorCount>";
    // One device element and the speed expected for it. A speed in the file wins unless it is 0.
    // Otherwise the kind's own figures are tried, then the OpenCL ones, and when nothing usable
    // comes out a fixed default applies: 5e10 for NVIDIA and ATI, 4.5e10 for Intel.
    struct Case {
        const char* kind;
        std::string inner;
        double want;
    } cases[] = {
        {"coproc_cuda", nv + "<major>1</major>", 1500000.0 * 1000 * 2 * 8 * 3},
        {"coproc_cuda", nv + "<major>2</major><minor>0</minor>", 1500000.0 * 1000 * 2 * 32 * 2},
        {"coproc_cuda", nv + "<major>2</major><minor>1</minor>", 288000000000.0},
        {"coproc_cuda", nv + "<major>3</major>", 1500000.0 * 1000 * 2 * 192 * 2},
        {"coproc_cuda", nv + "<major>7</major><peak_flops>0</peak_flops>",
         1500000.0 * 1000 * 2 * 192 * 2},
        {"coproc_cuda", nv + "<peak_flops>1e12</peak_flops>", 1e12},
        {"coproc_cuda", "<clockRate>-5</clockRate><multiProcessorCount>2</multiProcessorCount>",
         5e10},
        {"coproc_cuda", "", 5e10},
        {"coproc_cuda", cl16x1000, 16 * 1000 * 16 * 1e6},
        {"coproc_intel_gpu", "", 4.5e10},
        {"coproc_intel_gpu", cl16x1000, 128000000000.0},
        // The OpenCL product wraps in 32 bits: 3000 x 200000 x 8 = 4.8e9.
        {"coproc_intel_gpu",
         "<coproc_opencl><max_compute_units>3000</max_compute_units>"
         "<max_clock_frequency>200000</max_clock_frequency></coproc_opencl>",
         (4800000000.0 - 4294967296.0) * 1e6},
        // A negative product is read as unsigned.
        {"coproc_intel_gpu",
         "<coproc_opencl><max_compute_units>-1</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl>",
         (4294967296.0 - 8000) * 1e6},
        {"coproc_ati",
         "<numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock>",
         20 * 64 * 850 * 5 * 1e6},
        {"coproc_ati",
         "<numberOfSIMD>1000</numberOfSIMD><wavefrontSize>1000</wavefrontSize>"
         "<engineClock>1000</engineClock>",
         (5e9 - 4294967296.0) * 1e6},
        {"coproc_ati", cl16x1000, 16 * 1000 * 80 * 1e6},
        {"coproc_ati", "<numberOfSIMD>20</numberOfSIMD>", 5e10},  // product 0
        {"coproc_ati", "", 5e10},
    };
    for (const Case& c : cases) {
        COPROCS set;
        std::string text =
            std::string("<coprocs><") + c.kind + ">" + c.inner + "</" + c.kind + "></coprocs>";
        ASSERT_EQ(0, read_into(set, text)) << text;
        // The CPU and the one device. The speed is then read from the table's entry, so the
        // derived value has to reach the entry and not just the record of the kind.
        ASSERT_EQ(2, set.n_entries) << text;
        // Exact comparison works because these values are whole numbers below 2^53, which a double
        // holds without rounding. The largest is 4294959296 x 1e6, about 4.3e15.
        EXPECT_EQ(c.want, set.entries[1].peak_flops) << text;
    }
}

TEST(Coprocs, AvailableMemoryIsDerivedWhenAbsent) {
    COPROC_NVIDIA nv;
    ASSERT_EQ(0, read_into(nv, "<coproc_cuda><totalGlobalMem>1e9</totalGlobalMem></coproc_cuda>"));
    EXPECT_EQ(1e9, nv.available_ram);
    // The memory given in the file wins over the total, even when it is far smaller.
    ASSERT_EQ(0, read_into(nv,
                           "<coproc_cuda><available_ram>5</available_ram>"
                           "<totalGlobalMem>1e9</totalGlobalMem></coproc_cuda>"));
    EXPECT_EQ(5.0, nv.available_ram);

    COPROC_ATI ati;
    ASSERT_EQ(0, read_into(ati, "<coproc_ati><localRAM>512</localRAM></coproc_ati>"));
    // localRAM counts megabytes: 512 x 1048576 = 536870912.
    EXPECT_EQ(536870912.0, ati.available_ram);
    // The same record is read again. The figure derived from the first text must not pass for one
    // given in the second, so it is worked out anew.
    ASSERT_EQ(0, read_into(ati, "<coproc_ati><localRAM>-1</localRAM></coproc_ati>"));
    EXPECT_EQ(4294967295.0 * 1048576, ati.available_ram);  // megabytes, unsigned

    COPROC_INTEL intel;
    ASSERT_EQ(0, read_into(intel,
                           "<coproc_intel_gpu><coproc_opencl><global_mem_size>"
                           "0x100000000</global_mem_size></coproc_opencl>"
                           "</coproc_intel_gpu>"));
    // Intel takes its memory from the OpenCL properties. The hexadecimal text is accepted, and
    // 0x100000000 is 2^32, one more than 32 bits can hold.
    EXPECT_EQ(4294967296.0, intel.available_ram);
}

// The three parts combine as major x 10000000 + minor x 10000 + the last part, so 1.4.1720 becomes
// 10000000 + 40000 + 1720 = 10041720. Fewer than three parts, or text in front of them, give 0.
TEST(Coprocs, AtiVersionNumber) {
    struct Case {
        const char* version;
        int want;
    } cases[] = {
        {"1.4.1720", 10041720},
        {"2.0.3", 20000003},
        {"1.4", 0},
        {"CAL 1.4.1720", 0},
        {"", 0},
        {"300.0.0", static_cast<int>(300u * 10000000u)},  // wraps in 32 bits
    };
    for (const Case& c : cases) {
        COPROC_ATI ati;
        ASSERT_EQ(0, read_into(ati, std::string("<coproc_ati><CALVersion>") + c.version +
                                        "</CALVersion><doublePrecision>5</doublePrecision>"
                                        "</coproc_ati>"));
        EXPECT_EQ(c.want, ati.version_num) << c.version;
        // The attribute was 5 in the text and is stored as 1.
        EXPECT_EQ(1, ati.attribs.doublePrecision);
    }
}

TEST(Coprocs, NvidiaDimensionsAndPciLocations) {
    std::string text =
        "<coproc_cuda><maxThreadsDim>1 2 3</maxThreadsDim><maxThreadsDim>512 512</maxThreadsDim>"
        "<maxGridSize>65535</maxGridSize>";
    // One location more than the record has room for. Each has its own bus number, so an
    // overwritten or shifted slot would show.
    for (int i = 0; i < 65; i++) {
        text += "<pci_info><bus_id>" + std::to_string(i) +
                "</bus_id><domain_id>7</domain_id></pci_info>";
    }
    text += "<count>2</count></coproc_cuda>";
    COPROC_NVIDIA nv;
    ASSERT_EQ(0, read_into(nv, text));
    // The second maxThreadsDim gives two integers, which replace the first two of 1 2 3.
    EXPECT_EQ(512, nv.prop.maxThreadsDim[0]);
    EXPECT_EQ(512, nv.prop.maxThreadsDim[1]);
    EXPECT_EQ(3, nv.prop.maxThreadsDim[2]);  // missing integers keep their value
    EXPECT_EQ(65535, nv.prop.maxGridSize[0]);
    EXPECT_EQ(0, nv.prop.maxGridSize[1]);
    EXPECT_EQ(63, nv.pci_infos[63].bus_id);  // the 65th is read and dropped
    EXPECT_EQ(7, nv.pci_infos[63].domain_id);
    EXPECT_EQ(0, nv.pci_infos[0].device_id);
    // The count follows the surplus location in the text, so reading has to go on normally after
    // one is dropped.
    EXPECT_EQ(2, nv.count);
}

// The text must begin with "OpenCL " followed directly by major.minor, and what comes after is
// ignored. The number is major x 100 + minor, so 1.2 becomes 102.
TEST(Coprocs, OpenClDeviceVersion) {
    struct Case {
        const char* text;
        int rc;
        int want;
    } cases[] = {
        {"OpenCL 1.2 (build 7)", 0, 102},    {"OpenCL 2.0", 0, 200},
        {"OpenCL C 1.2", ERR_NOT_FOUND, 55}, {"1.2", ERR_NOT_FOUND, 55},
        {"OpenCL 3", ERR_NOT_FOUND, 55},
    };
    for (const Case& c : cases) {
        OPENCL_DEVICE_PROP p;
        memset(&p, 0, sizeof p);
        // A marker that must survive a failed parse: the field is written only when the version
        // was understood.
        p.opencl_device_version_int = 55;
        snprintf(p.opencl_device_version, sizeof p.opencl_device_version, "%s", c.text);
        EXPECT_EQ(c.rc, p.get_device_version_int()) << c.text;
        EXPECT_EQ(c.want, p.opencl_device_version_int) << c.text;
    }
}

TEST(Coprocs, PciInfoStartsFromZero) {
    // All three fields start nonzero, so the two the text does not name prove that the reader
    // clears the record first.
    PCI_INFO p{4, 5, 6};
    ASSERT_EQ(0, read_into(p, "<pci_info><device_id>9</device_id></pci_info>"));
    EXPECT_EQ(0, p.bus_id);
    EXPECT_EQ(9, p.device_id);
    EXPECT_EQ(0, p.domain_id);
    // An element without its end tag is an error, even though its one field was complete.
    EXPECT_EQ(ERR_XML_PARSE, read_into(p, "<pci_info><bus_id>1</bus_id>"));
}

}  // namespace
