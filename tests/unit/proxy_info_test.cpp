/*
 * Checks how proxy settings are reset by clear and filled by parse from XML text. Most tests wrap
 * a fragment in a proxy_info element, parse it into a PROXY_INFO and compare the fields. The two
 * ways of resetting differ: clear sets both ports to 80, while parse starts them from 0. Input
 * that ends too early gives an error but does not undo fields already read.
 */
#include "lib/proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "record_text.h"

namespace {

// With closed false the end tag is left out, so the parser runs into the end of the input.
int read_proxy(PROXY_INFO& p, const std::string& inner, bool closed = true) {
    zt::TextParser tp("<proxy_info>" + inner + (closed ? "</proxy_info>" : ""));
    return p.parse(tp.xp);
}

TEST(ProxyInfo, ClearGivesDefaultPorts) {
    PROXY_INFO p;
    p.clear();
    EXPECT_EQ(80, p.http_server_port);
    EXPECT_EQ(80, p.socks_server_port);
    EXPECT_FALSE(p.present);
    EXPECT_STREQ("", p.http_server_name);
}

TEST(ProxyInfo, ReadReplacesEverything) {
    // Naming a server makes present true; a use flag or a port alone does not. A port that is no
    // number reads as 0, and 0x50 is read as hexadecimal, 5 * 16 = 80, even inside an unknown
    // element.
    struct Case {
        std::string inner;
        bool present, use_http, use_socks;
        int http_port;
        const char* http_name;
        const char* socks_name;
    } cases[] = {
        {"", false, false, false, 0, "", ""},
        {"<http_server_name>p1</http_server_name>", true, false, false, 0, "p1", ""},
        {"<use_http_proxy/><http_server_port>3128</http_server_port>", false, true, false, 3128, "",
         ""},
        {"<socks_server_name>  s1  </socks_server_name><use_socks_proxy>1</use_socks_proxy>", true,
         false, true, 0, "", "s1"},
        {"<http_server_port>x</http_server_port><http_server_name>h</http_server_name>", true,
         false, false, 0, "h", ""},
        {"<other><http_server_port>0x50</http_server_port></other>", false, false, false, 80, "",
         ""},
    };
    for (const Case& c : cases) {
        PROXY_INFO p;
        // The ports are 80 and no_proxy is filled before parsing, so the zeros and empty strings
        // expected below can only come from parse itself.
        p.clear();
        snprintf(p.no_proxy, sizeof p.no_proxy, "stale");
        ASSERT_EQ(0, read_proxy(p, c.inner)) << c.inner;
        EXPECT_EQ(c.present, p.present) << c.inner;
        EXPECT_EQ(c.use_http, p.use_http_proxy) << c.inner;
        EXPECT_EQ(c.use_socks, p.use_socks_proxy) << c.inner;
        EXPECT_EQ(c.http_port, p.http_server_port) << c.inner;
        EXPECT_EQ(0, p.socks_server_port) << c.inner;
        EXPECT_STREQ(c.http_name, p.http_server_name) << c.inner;
        EXPECT_STREQ(c.socks_name, p.socks_server_name) << c.inner;
        EXPECT_STREQ("", p.no_proxy) << c.inner;
    }
}

TEST(ProxyInfo, ReadsCredentials) {
    PROXY_INFO p;
    // Entities are decoded in ordinary text, so &amp; becomes &, but a CDATA section is kept
    // literally, with its &amp; intact.
    ASSERT_EQ(0, read_proxy(p,
                            "<http_user_name>u &amp; v</http_user_name>"
                            "<http_user_passwd>fake-pw-1</http_user_passwd>"
                            "<socks5_user_name>s</socks5_user_name>"
                            "<socks5_user_passwd><![CDATA[fake&amp;pw]]></socks5_user_passwd>"
                            "<use_http_auth>1</use_http_auth><no_proxy>a,b</no_proxy>"));
    EXPECT_STREQ("u & v", p.http_user_name);
    EXPECT_STREQ("s", p.socks5_user_name);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ("a,b", p.no_proxy);
    // Credentials are compared without printing them.
    EXPECT_TRUE(strcmp(p.http_user_passwd, "fake-pw-1") == 0);
    EXPECT_TRUE(strcmp(p.socks5_user_passwd, "fake&amp;pw") == 0);
}

TEST(ProxyInfo, EndOfInputKeepsWhatWasRead) {
    PROXY_INFO p;
    // An error therefore does not mean that the object is unchanged.
    EXPECT_EQ(ERR_XML_PARSE, read_proxy(p, "<http_server_port>8080</http_server_port>", false));
    EXPECT_EQ(8080, p.http_server_port);
}

}  // namespace
