// The client's proxy settings, as the <proxy_info> element of init_data.xml
// carries them. The record is only read and kept for the application; the two
// password fields are credentials and must never be written to any output.
#ifndef ZELTA_LIB_PROXY_INFO_H
#define ZELTA_LIB_PROXY_INFO_H

struct XML_PARSER;

struct PROXY_INFO {
    bool present;  // derived: a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];  // secret
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];  // secret
    char no_proxy[256];            // hosts reached directly

    PROXY_INFO();  // everything zero, empty or false
    // Flags false, strings empty, both ports 80.
    void clear();
    // Called right after <proxy_info>; replaces every field (ports 0 unless the
    // element gives them). 0 after </proxy_info>, ERR_XML_PARSE at end of input
    // (the fields read so far stay stored).
    int parse(XML_PARSER& xp);
};

#endif
