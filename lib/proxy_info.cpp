/*
 * Reads proxy settings from XML into one flat record of flags, ports and fixed-size strings. The
 * parser wipes the record, then offers each tag to the typed readers in turn until one takes it.
 * Whether a server was named is worked out only at the closing tag.
 */
#include "lib/proxy_info.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"

// Zero bytes suit flags, ints and char arrays; a member such as std::string could not be wiped
// this way.
PROXY_INFO::PROXY_INFO() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

void PROXY_INFO::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;  // stray text is never an element
        if (xp.match_tag("/proxy_info")) {
            // The names alone decide: use_http_proxy with both names empty still leaves present
            // false.
            present = http_server_name[0] != '\0' || socks_server_name[0] != '\0';
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name)))
            continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) {
            continue;
        }
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // Anything else is dropped item by item.
    }
    // The closing tag was not reached, so present is false even if a server name was stored.
    return ERR_XML_PARSE;
}
