// The proxy rules, natively: tables of input and expected result.
#include <gtest/gtest.h>
#include <string>

#include "rules/proxyRules.h"

namespace {

std::string joined(const ProxyList &list)
{
    std::string out;
    for (int i = 0; i < list.count; ++i)
        out += (i ? "|" : "") + std::string(list.entries[i][0] ? list.entries[i] : "DIRECT");
    return out;
}

TEST(proxyListParse, PacAnswersAndWinHttpLists)
{
    const struct {
        std::string text;
        bool https;
        const char *expected; // entries joined by '|'; null: nothing usable
    } rows[] = {
        {"PROXY a:1; PROXY b:2; DIRECT", true, "a:1|b:2|DIRECT"},
        {"  proxy a:1 ;;DIRECT ", true, "a:1|DIRECT"},
        {"DIRECT", true, "DIRECT"},
        {"SOCKS s:1; SOCKS5 t:2; HTTP h:3", true, "socks4://s:1|socks5://t:2|h:3"},
        {"HTTPS tls:443; PROXY a:1", true, "a:1"},
        {"HTTPS tls:443", true, nullptr},
        {"a:1;b:2", false, "a:1|b:2"},
        {"a:1 b:2\tDIRECT", false, "a:1|b:2|DIRECT"},
        {"http=h:80;https=s:443", true, "s:443"},
        {"http=h:80;https=s:443", false, "h:80"},
        {"ftp=f:21", true, nullptr},
        {"user:pw@a:1", true, "user:pw@a:1"},
        {"", true, nullptr},
        {" ; ", true, nullptr},
        {"PROXY", true, nullptr},
        {"a;b;c;d;e;f;g;h;i;j", true, "a|b|c|d|e|f|g|h"},
        {"PROXY " + std::string(PROXY_NAME_MAX, 'x') + "; DIRECT", true, "DIRECT"},
    };
    for (const auto &row : rows) {
        ProxyList list = {};
        list.count = -1;
        int ok = proxyListParse(row.text.c_str(), row.https, &list);
        if (!row.expected) {
            EXPECT_EQ(0, ok) << row.text;
            EXPECT_EQ(-1, list.count) << row.text; // untouched
        } else {
            EXPECT_EQ(1, ok) << row.text;
            EXPECT_EQ(row.expected, joined(list)) << row.text;
        }
    }
}

TEST(proxyBypassed, WinHttpBypassSyntax)
{
    const struct {
        const char *bypass, *host; // host as libcurl gives it, an IPv6 address without brackets
        unsigned port;
        bool expected;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", 443, true},
        {"127.0.0.*", "127.0.0.1", 443, true},
        {"127.*", "10.0.0.1", 443, false},
        {"*.corp.example", "dl.CORP.example", 443, true},
        {"*.corp.example", "corp.example", 443, false},
        {"a.example; *.corp.example", "x.corp.example", 80, true},
        {"a.example, b.example c.example", "c.example", 80, true},
        {"<local>", "intranet", 80, true},
        {"<local>", "intranet.corp", 80, false},
        {"https://dl.example", "dl.example", 443, true},
        {"dl.example:8443", "dl.example", 8443, true},
        {"dl.example:8443", "dl.example", 443, false},
        {"dl.example:x", "dl.example", 443, false},
        {"*", "anything", 1, true},
        {"d*l*.ex*", "download.example", 1, true},
        {"", "dl.example", 443, false},
        {"; ;", "dl.example", 443, false},
        {"dl.example", "dl.example.evil", 443, false},
        {"::1", "::1", 443, false}, // an IPv6 entry needs its brackets
        {"[::1]:443", "::1", 443, true},
        {"[::1]", "::1", 80, true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.expected, proxyBypassed(row.bypass, row.host, row.port))
            << row.bypass << " / " << row.host << ":" << row.port;
}

TEST(proxyShown, PasswordsMasked)
{
    // Longer than any one entry of a list: an administrator's ProxyServer.
    const std::string longPassword = "http=user:" + std::string(300, 's') + "@a:1";
    const struct {
        const char *proxy, *expected;
    } rows[] = {
        {"proxy:8080", "proxy:8080"},
        {"user:secret@proxy:8080", "user:***@proxy:8080"},
        {"user@proxy:8080", "user@proxy:8080"},
        {"http://user:secret@proxy:8080", "http://user:***@proxy:8080"},
        {"socks5://u:p@s:1", "socks5://u:***@s:1"},
        {"http=u:p@a:1;https=http://v:q@b:2", "http=u:***@a:1;https=http://v:***@b:2"},
        {longPassword.c_str(), "http=user:***@a:1"},
        {"", ""},
    };
    for (const auto &row : rows) {
        char out[64];
        proxyShown(row.proxy, out, sizeof out);
        EXPECT_STREQ(row.expected, out) << row.proxy;
    }
}

TEST(connectionSettingsDirect, OnlyAStoredDirectConnectionSkipsWinHttp)
{
    const struct {
        unsigned version, flags;
        size_t size;
        bool expected;
    } rows[] = {
        {0x46, 1, 12, true},  {0x3C, 1, 12, true},  {0x46, 0, 12, true},   {0x46, 1 | 2, 12, false},
        {0x46, 1 | 4, 12, false}, {0x46, 1 | 8, 12, false}, {0x46, 0x101, 12, false}, {0x45, 1, 12, false},
        {0x46, 1, 11, false},
    };
    for (const auto &row : rows) {
        unsigned char blob[12] = {(unsigned char)row.version, 0, 0, 0, 7, 0, 0, 0, (unsigned char)row.flags,
                                  (unsigned char)(row.flags >> 8), 0, 0};
        EXPECT_EQ(row.expected, connectionSettingsDirect(blob, row.size)) << row.version << " " << row.flags;
    }
}

} // namespace
