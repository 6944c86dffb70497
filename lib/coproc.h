// The coprocessor records of a host description: the set of GPUs the client
// found (NVIDIA through CUDA, ATI through CAL, Intel GPUs), each optionally
// with its OpenCL properties and PCI locations. Every record is plain and
// fixed-size (bytewise copyable, no heap memory). Each parse() is called right
// after its start tag and returns 0 after its end tag or ERR_XML_PARSE at end
// of input; items it does not know are read and dropped one by one.
#ifndef ZELTA_LIB_COPROC_H
#define ZELTA_LIB_COPROC_H

struct XML_PARSER;

constexpr int MAX_COPROC_ENTRIES = 8;  // the CPU entry and up to 7 GPU records
constexpr int MAX_COPROC_INSTANCES = 64;

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    int parse(XML_PARSER& xp);  // zeroes the three ids first; reads up to </pci_info>
};

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;  // bytes
    unsigned long long local_mem_size;   // bytes
    int max_clock_frequency;             // MHz
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int opencl_device_version_int;  // derived: major * 100 + minor
    char opencl_driver_version[32];

    // Reads up to </coproc_opencl> without clearing first, then derives
    // opencl_device_version_int.
    int parse(XML_PARSER& xp);
    // From "OpenCL <major>.<minor>...": 0, or ERR_NOT_FOUND leaving the value.
    int get_device_version_int();
};

// The part common to every kind, and the whole of an entry of COPROCS.
struct COPROC {
    char type[256];  // "CPU", "NVIDIA", "ATI", "intel_gpu"; empty when bare
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC();  // the bare state: empty type, everything zero
    // Back to the bare state.
    void clear_bare();
    // What every kind's clear() does to the common part: type set to
    // kind_type, numbers zero, estimated_delay -1, OpenCL properties zero;
    // pci_infos are left alone.
    void clear_common(const char* kind_type);
    // For a kind's parse: reads the element that the parser's current tag
    // starts when it is one of the common fields every kind's element holds
    // (count, peak_flops, have_opencl, available_ram, req_secs,
    // req_instances, estimated_delay). True when the value was stored; false
    // for any other tag, which is left unread.
    bool parse_common(XML_PARSER& xp);
};

struct CudaDeviceProp {
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
};

struct COPROC_NVIDIA : COPROC {
    int cudaVersion;
    int drvVersion;  // display driver version
    CudaDeviceProp prop;

    void clear();
    // Reads up to </coproc_cuda>; then derives peak_flops (when 0) and
    // available_ram (when 0, from prop.totalGlobalMem).
    int parse(XML_PARSER& xp);
    void set_peak_flops();
};

// The CAL device attributes that are read.
struct CalAttribs {
    int target;
    unsigned int localRAM;  // megabytes
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
};

struct COPROC_ATI : COPROC {
    char name[256];
    char version[50];  // element CALVersion
    int version_num;   // derived from version "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    CalAttribs attribs;

    void clear();
    // Reads up to </coproc_ati>; then derives version_num, peak_flops (when 0)
    // and available_ram (when 0, from localRAM).
    int parse(XML_PARSER& xp);
    void set_peak_flops();
};

struct COPROC_INTEL : COPROC {
    char name[256];
    char version[50];

    void clear();
    // Reads up to </coproc_intel_gpu>; then derives peak_flops (when 0) and
    // available_ram (when 0, from the OpenCL global memory size).
    int parse(XML_PARSER& xp);
    void set_peak_flops();
};

struct COPROCS {
    int n_entries;
    COPROC entries[MAX_COPROC_ENTRIES];  // entry 0 is the CPU entry
    COPROC_NVIDIA nvidia;                // the last NVIDIA element read
    COPROC_ATI ati;                      // the last ATI element read
    COPROC_INTEL intel_gpu;              // the last Intel GPU element read

    COPROCS();  // one entry: the CPU entry
    void clear();
    // ERR_TABLE_FULL when 8 entries are used, ERR_DUPLICATE when a GPU entry
    // of the same type exists; else appends a copy of c.
    int add(COPROC& c);
    // Called right after <coprocs>: clears the set, then adds the common part
    // of every device element read whole (at most 8 entries in all).
    int parse(XML_PARSER& xp);
};

#endif
