/*
 * Resets a host description to zeros and fills it from an XML stream, one element per turn of a
 * loop. The constructor does the reset; parsing does not, so an element absent from the input
 * leaves its field as it was. The caller's parser holds the read position, which moves on through
 * the host element to its closing tag.
 */
#include "lib/hostinfo.h"

#include <cctype>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"

HOST_INFO::HOST_INFO() { clear_host_info(); }

void HOST_INFO::clear_host_info() {
    timezone = 0;
    memset(domain_name, 0, sizeof(domain_name));
    memset(ip_addr, 0, sizeof(ip_addr));
    memset(host_cpid, 0, sizeof(host_cpid));
    p_ncpus = 0;
    memset(p_vendor, 0, sizeof(p_vendor));
    memset(p_model, 0, sizeof(p_model));
    memset(p_features, 0, sizeof(p_features));
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    memset(os_name, 0, sizeof(os_name));
    memset(os_version, 0, sizeof(os_version));
    memset(virtualbox_version, 0, sizeof(virtualbox_version));
}

// Returns 0 only on reaching the closing tag. A tag that matches no name below is passed over, so
// unknown elements do no harm.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // The sign is dropped, so -1500 is stored as 1500; the next two rates are treated
            // alike.
            if (p_fpops < 0) p_fpops = -p_fpops;
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            if (p_iops < 0) p_iops = -p_iops;
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            if (p_membw < 0) p_membw = -p_membw;
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        // The remaining fields keep their values in this mode, but the loop still reads on to the
        // closing tag.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // Lower-cased in place; the cast to unsigned char matters because tolower is undefined
            // for negative values other than EOF.
            for (char* p = p_features; *p; p++) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
            continue;
        }
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);  // end of input inside it is reported by the next read
            continue;
        }
    }
    // Input ended or failed before the closing tag; fields already read keep their new values.
    return ERR_XML_PARSE;
}
