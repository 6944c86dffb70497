// The host description of init_data.xml (<host_info>): network identity,
// processor, benchmarks, memory and disk, operating system, and the
// coprocessor set. A plain, fixed-size record with no heap memory.
#ifndef ZELTA_LIB_HOSTINFO_H
#define ZELTA_LIB_HOSTINFO_H

#include "lib/coproc.h"

struct XML_PARSER;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;         // never negative
    double p_iops;          // never negative
    double p_membw;         // never negative
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROCS coprocs;

    HOST_INFO();  // every field cleared; coprocs holds the CPU entry
    // Every field except coprocs to zero, empty or false.
    void clear_host_info();
    // Called right after <host_info>; reads up to </host_info> without
    // clearing first. With benchmarks_only only the benchmark fields are taken.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
};

#endif
