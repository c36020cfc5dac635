#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "TempFolder.h"
#include "policy/Policy.h"
#include "policy/ServerCheck.h"
#include "rules/baseURL.h"

namespace {

// Raw registry data as a value of the administrator key holds it.
struct Raw {
    const char *what;
    DWORD type;
    std::string data;
    unsigned expected; // with a fallback of 30
};

std::string dword(DWORD value) { return std::string((const char *)&value, sizeof value); }
std::string sz(const char *text) { return std::string(text) + '\0'; }

TEST(Policy, SecondsValuesFallBackUnlessAUsableDword)
{
    const Raw rows[] = {
        {"one second", REG_DWORD, dword(1), 1},
        {"one hour", REG_DWORD, dword(3600), 3600},
        {"zero", REG_DWORD, dword(0), 30},
        {"over an hour", REG_DWORD, dword(3601), 30},
        {"huge", REG_DWORD, dword(0xFFFFFFFF), 30},
        {"a string", REG_SZ, std::string("5\0\0\0", 4), 30},
        {"a QWORD", REG_QWORD, dword(5) + dword(0), 30},
        {"short data", REG_DWORD, std::string("\5\0", 2), 30},
        {"no data", REG_DWORD, "", 30},
        {"missing", REG_NONE, "", 30},
        {"big-endian type", REG_DWORD_BIG_ENDIAN, dword(5), 30},
    };
    for (const Raw &row : rows)
        EXPECT_EQ(row.expected, policyNumber(row.type, row.data.data(), (DWORD)row.data.size(), POLICY_MAX_SECONDS, 30)) << row.what;
}

std::string multi(std::initializer_list<const char *> entries)
{
    std::string data;
    for (const char *entry : entries)
        data += std::string(entry) + '\0';
    return data + '\0';
}

// The list form ('\0' after each entry) as text with '|' between entries.
std::string listText(const char *list)
{
    std::string text;
    for (const char *p = list; *p; p += strlen(p) + 1)
        text += (text.empty() ? "" : "|") + std::string(p);
    return text;
}

TEST(Policy, AllowedServersFromEitherStringType)
{
    const struct {
        const char *what;
        DWORD type;
        std::string data;
        const char *list; // null: unusable
    } rows[] = {
        {"one, REG_SZ", REG_SZ, sz("https://deploy.example.com:8443/"), "https://deploy.example.com:8443/"},
        {"two with blanks", REG_SZ, sz(" https://a.example/ ; http://10.0.0.1:80 ;"), "https://a.example/|http://10.0.0.1:80"},
        {"multi", REG_MULTI_SZ, multi({"https://a.example/", "https://[::1]:8443/"}), "https://a.example/|https://[::1]:8443/"},
        {"empty", REG_SZ, sz(""), ""},
        {"no terminator", REG_SZ, "https://a.example/", "https://a.example/"},
        {"a path", REG_SZ, sz("https://a.example/app/"), nullptr},
        {"another scheme", REG_SZ, sz("ftp://a.example/"), nullptr},
        {"no host", REG_SZ, sz("https://:8443/"), nullptr},
        {"bad port", REG_SZ, sz("https://a.example:84x3/"), nullptr},
        {"port too big", REG_SZ, sz("https://a.example:65536/"), nullptr},
        {"a DWORD", REG_DWORD, dword(1), nullptr},
        {"expandable", REG_EXPAND_SZ, sz("https://a.example/"), nullptr},
        {"too long", REG_SZ, sz(std::string(5000, 'a').insert(0, "https://").c_str()), nullptr},
    };
    for (const auto &row : rows) {
        char out[4096] = "x";
        int ok = policyServers(row.type, row.data.data(), (DWORD)row.data.size(), out, sizeof out);
        EXPECT_EQ(row.list != nullptr, ok == 1) << row.what;
        EXPECT_EQ(row.list ? row.list : "x", listText(out)) << row.what;
    }
}

TEST(Policy, PinsAreSha256HashesJoinedBySemicolons)
{
    const std::string a = "sha256//" + std::string(43, 'A') + "=", b = "sha256//" + std::string(42, '+') + "/=";
    const struct {
        const char *what;
        DWORD type;
        std::string data;
        std::string pins; // "!": unusable
    } rows[] = {
        {"one", REG_SZ, sz(a.c_str()), a},
        {"two, blanks", REG_SZ, sz((" " + a + " ;; " + b).c_str()), a + ";" + b},
        {"empty", REG_SZ, sz(""), ""},
        {"short hash", REG_SZ, sz(("sha256//" + std::string(42, 'A') + "=").c_str()), "!"},
        {"sha1", REG_SZ, sz(("sha1//" + std::string(43, 'A') + "=").c_str()), "!"},
        {"bad character", REG_SZ, sz(("sha256//" + std::string(42, 'A') + "-=").c_str()), "!"},
        {"multi", REG_MULTI_SZ, multi({a.c_str()}), "!"},
    };
    for (const auto &row : rows) {
        char out[2048] = "!";
        int ok = policyPins(row.type, row.data.data(), (DWORD)row.data.size(), out, sizeof out);
        EXPECT_EQ(row.pins != "!", ok == 1) << row.what;
        EXPECT_EQ(row.pins, out) << row.what;
    }
    EXPECT_EQ(1, policySwitch(REG_DWORD, dword(1).data(), 4));
    EXPECT_EQ(2, policySwitch(REG_DWORD, dword(2).data(), 4));
    EXPECT_EQ(1, policySwitch(REG_DWORD, dword(255).data(), 4));
    EXPECT_EQ(0, policySwitch(REG_DWORD, dword(0).data(), 4));
    EXPECT_EQ(-1, policySwitch(REG_SZ, "1\0", 2));
}

TEST(Policy, ManifestKeysAreIdsWithP256Keys)
{
    const std::string key = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEESw/g7tdUe632w+1t9HWE2c+O3XcZruxfxlDGabh5G7WfHo4xnhJrYCS"
                            "NUWFYOnPuNhHmvIlVuenfSLWCopo7Q==",
                      a = "old:" + key, b = "new-2027:" + key;
    const struct {
        const char *what;
        DWORD type;
        std::string data;
        bool taken; // as the list "old|new-2027"; otherwise unusable
    } rows[] = {
        {"multi", REG_MULTI_SZ, multi({a.c_str(), b.c_str()}), true},
        {"REG_SZ, blanks", REG_SZ, sz((" " + a + " ; " + b + ";").c_str()), true},
        {"no id", REG_SZ, sz(key.c_str()), false},
        {"not P-256", REG_SZ, sz("k:MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="), false},
        {"a DWORD", REG_DWORD, dword(1), false},
    };
    for (const auto &row : rows) {
        char out[4096] = "x";
        int ok = policyManifestKeys(row.type, row.data.data(), (DWORD)row.data.size(), out, sizeof out);
        EXPECT_EQ(row.taken, ok == 1) << row.what;
        EXPECT_EQ(row.taken ? a + "|" + b : "x", listText(out)) << row.what;
    }
}

TEST(Policy, JavaValuesTakenOnlyWhenUsable)
{
    const std::string url = "https://intranet.example/java?os=win&arch=x86";
    const struct {
        const char *what;
        DWORD type;
        std::string data;
        bool https;
        std::string expected; // "!": refused
    } rows[] = {
        {"home", REG_SZ, sz("C:\\Java\\jdk-17"), false, "C:\\Java\\jdk-17"},
        {"home without terminator", REG_SZ, "C:\\J", false, "C:\\J"},
        {"home of 259", REG_SZ, sz(std::string(259, 'h').c_str()), false, std::string(259, 'h')},
        {"home of 260", REG_SZ, sz(std::string(260, 'h').c_str()), false, "!"},
        {"empty home", REG_SZ, sz(""), false, "!"},
        {"home with a line feed", REG_SZ, sz("C:\\J\n"), false, "!"},
        {"home as expand", REG_EXPAND_SZ, sz("%ProgramFiles%\\J"), false, "!"},
        {"url with & kept", REG_SZ, sz(url.c_str()), true, url},
        {"url in capitals", REG_SZ, sz("HTTPS://J.example/"), true, "HTTPS://J.example/"},
        {"http url", REG_SZ, sz("http://j.example/"), true, "!"},
        {"scheme alone", REG_SZ, sz("https://"), true, "!"},
        {"url with a blank", REG_SZ, sz("https://j.example/a b"), true, "!"},
        {"not a url", REG_SZ, sz("C:\\page.html"), true, "!"},
        {"url as dword", REG_DWORD, dword(1), true, "!"},
    };
    for (const auto &row : rows) {
        char out[260] = "!";
        int ok = policyText(row.type, row.data.data(), (DWORD)row.data.size(), row.https, out, sizeof out);
        EXPECT_EQ(row.expected != "!", ok == 1) << row.what;
        EXPECT_EQ(row.expected, out) << row.what;
    }
    EXPECT_EQ(32, policyJavaBits(REG_DWORD, dword(32).data(), 4));
    EXPECT_EQ(64, policyJavaBits(REG_DWORD, dword(64).data(), 4));
    EXPECT_EQ(0, policyJavaBits(REG_DWORD, dword(86).data(), 4));
    EXPECT_EQ(0, policyJavaBits(REG_SZ, "64\0", 3));
}

// The launcher's reading of url with libcurl (curlRequestURL); false when it
// names no server.
bool curlRead(const char *url, ServerName *server)
{
    CURLU *handle = curl_url();
    char *text = NULL;
    bool named = curlRequestURL(handle, url, &text) == CURLUE_OK && curlServerName(handle, server);
    curl_free(text);
    curl_url_cleanup(handle);
    return named;
}

TEST(Policy, ServerComparison)
{
    const std::string list = multi({"https://Deploy.Example.com:8443/", "https://plain.example", "http://10.0.0.1:8080/"});
    const struct {
        const char *base;
        bool allowed;
    } rows[] = {
        {"https://deploy.example.com:8443/", true},
        {"HTTPS://DEPLOY.EXAMPLE.COM:8443/", true},
        {"https://deploy.example.com/", false},         // port differs
        {"http://deploy.example.com:8443/", false},     // scheme differs
        {"https://plain.example:443/", true},           // default port written out
        {"https://plain.example/", true},
        {"https://plain.example:/", true},
        {"https://plain.example:444/", false},
        {"http://10.0.0.1:8080/", true},
        {"http://10.0.0.1/", false},
        {"https://user:pw@plain.example/", true},       // user information is not the server
        {"https://plain.example@evil.example/", false}, // the host follows the '@'
        {"https://plain.example.evil.example/", false},
        {"https://plain.exampl/", false},
        {"https://", false},
    };
    // Each base as the launcher reads it; one it cannot read names no server.
    auto allowed = [](const char *servers, const char *base) {
        ServerName server;
        return curlRead(base, &server) && serverAllowed(servers, &server);
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.allowed, allowed(list.data(), row.base)) << row.base;
    EXPECT_FALSE(allowed("\0", "https://plain.example/"));
}

// libcurl's own reading of url: "host:port" (the scheme's default implied),
// "%zone" after it where there is one; empty where libcurl refuses url.
std::string curlVerdict(const char *url)
{
    CURLU *handle = curl_url();
    char *host = NULL, *port = NULL, *zone = NULL;
    std::string verdict;
    if (curl_url_set(handle, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        verdict = std::string(host) + ":" + port;
    if (curl_url_get(handle, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK)
        verdict += std::string("%") + zone;
    curl_free(host);
    curl_free(port);
    curl_free(zone);
    curl_url_cleanup(handle);
    return verdict;
}

// Tricky authorities, with the verdict of the launcher's libcurl, and whether
// the rule that reads AllowedServers entries takes them. What the rule takes,
// it must read as the launcher reads a base URL.
TEST(Policy, ServerRuleReadsAsLibcurlOrNotAtAll)
{
    const struct {
        const char *url, *curl;
        bool rule;
    } rows[] = {
        {"https://user:pw@good.example:8443/", "good.example:8443", true}, // user information
        {"https://@good.example/", "good.example:443", true},
        {"https://good.example@evil.example/", "evil.example:443", true}, // the host follows the first '@'
        {"https://good.example%2f@evil.example/", "evil.example:443", true},
        {"https://a@b@good.example/", "", false},
        {"https://127.0.0.1:8443?@good.example:8443/", "127.0.0.1:8443", false}, // the host ends at '?' or '#'
        {"https://127.0.0.1:8443#@good.example:8443/", "127.0.0.1:8443", false},
        {"https://good.example\\@evil.example/", "evil.example:443", false}, // a browser reads good.example
        {"https://good.example/@evil.example/", "good.example:443", false},   // '@' in the path
        {"https://[::1]:8443/", "[::1]:8443", true},                         // IPv6 literals
        {"https://[0:0:0:0:0:0:0:1]/", "[::1]:443", true},
        {"https://[::FFFF:127.0.0.1]/", "[::FFFF:127.0.0.1]:443", true},
        {"https://[fe80::1%25eth0]/", "[fe80::1]:443%eth0", false},
        {"https://[::1/", "", false},
        {"https://good.example./", "good.example.:443", true}, // trailing dots
        {"https://127.0.0.1./", "127.0.0.1.:443", true},
        {"https://%67ood.example/", "good.example:443", false}, // percent-encoding
        {"https://%31%32%37.1/", "127.1:443", false},
        {"https://good.example:443/", "good.example:443", true}, // an explicit default port
        {"https://good.example:/", "good.example:443", true},
        {"https://good.example:00443/", "good.example:443", true},
        {"https://good.example:0/", "good.example:0", false},
        {"https://good.example:65536/", "", false},
        {"HTTPS://Good.Example/", "Good.Example:443", true},
        {"https://0x7f.1/", "127.0.0.1:443", true}, // IPv4 in libcurl's forms, or a name
        {"https://2130706433:8443/", "127.0.0.1:8443", true},
        {"https://1.2.3.256/", "1.2.3.256:443", true},
        {"https://good .example/", "", false},
        {"https://good.ex\xc3\xa4mple/", "good.ex\xc3\xa4mple:443", false},
        {"https:/good.example/", "good.example:443", false},
        {"https://good.example:8443/app/", "good.example:8443", false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.curl, curlVerdict(row.url)) << row.url;
        ServerName rule, curl;
        bool taken = parseServerURL(row.url, strlen(row.url), &rule) == 1;
        EXPECT_EQ(row.rule, taken) << row.url;
        if (taken) {
            EXPECT_TRUE(curlRead(row.url, &curl) && rule.https == curl.https && rule.port == curl.port &&
                        std::string(rule.host) == curl.host)
                << row.url;
        }
    }
}

// Requests start with libcurl's text of the base URL, and the reading of that
// text is what is checked.
TEST(Policy, RequestBaseIsTheTextWhoseServerWasChecked)
{
    const std::string listed = multi({"https://good.example:8443/", "https://127.0.0.1:8443/", "https://[::1]:8443/"});
    const struct {
        const char *base;
        bool checked;       // against listed, else no list
        std::string result; // the request base, or the refusal's line
    } rows[] = {
        {"https://Good.Example:8443", true, "https://Good.Example:8443/"},
        {"https://%67ood.example:8443/", true, "https://good.example:8443/"},
        {"https://%31%32%37.1:8443/", true, "https://127.1:8443/"}, // read again as 127.0.0.1
        {"https://[0::1]:8443/", true, "https://[::1]:8443/"},
        {"https://[::1%25eth0]:8443/", true, "Error: server not in AllowedServers, refused: https://[::1%25eth0]:8443/"},
        {"https://127.0.0.1:8443?@good.example:8443/", false,
         "Error: base URL holds '?', refused: https://127.0.0.1:8443?@good.example:8443/"},
        {"https://good.example\\@evil.example:8443/", true,
         "Error: base URL holds '\\', refused: https://good.example\\@evil.example:8443/"},
        {"https://good.example :8443/", false, "Error: base URL holds a blank, refused: https://good.example :8443/"},
        {"https:/good.example/app/", false, "https://good.example/app/"},
        {"httpx://good.example/", false, "Error: base URL not understood (Unsupported URL scheme), refused: httpx://good.example/"},
    };
    for (const auto &row : rows) {
        TempFolder temp;
        char out[64] = "untouched";
        int taken = serverRequestBase(row.base, row.checked ? listed.data() : "", out, sizeof out);
        std::vector<std::string> lines = logLines(temp.logText());
        EXPECT_EQ(row.result, taken ? out : lines.empty() ? "" : lines.back()) << row.base;
        if (!taken) {
            EXPECT_STREQ("untouched", out) << row.base;
        }
    }
}

class PolicyKey : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, POLICY_KEY); }
    void TearDown() override { SetUp(); }
    static void set(const char *name, DWORD type, const std::string &data)
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, POLICY_KEY, 0, NULL, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_32KEY, NULL, &key, NULL));
        RegSetValueExA(key, name, 0, type, (const BYTE *)data.data(), (DWORD)data.size());
        RegCloseKey(key);
    }
    static Policy read()
    {
        Policy policy = defaultPolicy();
        ReadPolicy(&policy);
        return policy;
    }
};

TEST_F(PolicyKey, SecondsValuesReplaceTheDefaultsOneByOne)
{
    Policy policy = read(); // no key at all
    EXPECT_EQ(30u, policy.connectTimeoutSeconds);
    EXPECT_EQ(60u, policy.stallTimeoutSeconds);
    EXPECT_EQ(300u, policy.lockWaitSeconds);
    EXPECT_STREQ("", policy.unusable);
    char controls[128];
    describeControls(&policy, controls, sizeof controls);
    EXPECT_STREQ("none, the server is not verified", controls);

    set("ConnectTimeoutSeconds", REG_DWORD, dword(2));
    set("StallTimeoutSeconds", REG_SZ, std::string("3\0", 2));
    set("LockWaitSeconds", REG_DWORD, dword(4));
    policy = read();
    EXPECT_EQ(2u, policy.connectTimeoutSeconds);
    EXPECT_EQ(60u, policy.stallTimeoutSeconds);
    EXPECT_EQ(4u, policy.lockWaitSeconds);
    EXPECT_STREQ("", policy.unusable);
}

TEST_F(PolicyKey, JavaValuesReplaceTheDefaultsAndBadOnesAreIgnored)
{
    Policy policy = read();
    EXPECT_STREQ("", policy.javaHome);
    EXPECT_STREQ("https://www.java.com/es/download/", policy.javaDownloadURL);
    EXPECT_EQ(0, policy.preferredJavaBits);
    set("JavaHome", REG_SZ, sz("C:\\Shipped\\jre"));
    set("JavaDownloadURL", REG_SZ, sz("https://j.example/?a=1&b=2"));
    set("PreferredJavaBits", REG_DWORD, dword(64));
    policy = read();
    EXPECT_STREQ("C:\\Shipped\\jre", policy.javaHome);
    EXPECT_STREQ("https://j.example/?a=1&b=2", policy.javaDownloadURL);
    EXPECT_EQ(64, policy.preferredJavaBits);
    EXPECT_STREQ("", policy.unusable);
    set("JavaDownloadURL", REG_SZ, sz("http://j.example/"));
    EXPECT_STREQ("https://www.java.com/es/download/", read().javaDownloadURL);
}

TEST_F(PolicyKey, UnusableTrustValueIsNamed)
{
    const std::string pin = "sha256//" + std::string(43, 'A') + "=";
    set("AllowedServers", REG_MULTI_SZ, multi({"https://a.example/", "https://b.example/"}));
    set("PinnedPublicKeys", REG_SZ, sz((pin + ";" + pin).c_str()));
    set("VerifyDigests", REG_DWORD, dword(1));
    Policy policy = read();
    EXPECT_STREQ("", policy.unusable);
    char controls[128];
    describeControls(&policy, controls, sizeof controls);
    EXPECT_STREQ("allowed servers: 2, pinned public keys: 2, verified digests: on", controls);
    const std::string key = "k:MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEESw/g7tdUe632w+1t9HWE2c+O3XcZruxfxlDGabh5G7WfHo4xnhJ"
                            "rYCSNUWFYOnPuNhHmvIlVuenfSLWCopo7Q==";
    SetUp();
    set("ManifestPublicKeys", REG_MULTI_SZ, multi({key.c_str(), key.c_str()}));
    policy = read();
    describeControls(&policy, controls, sizeof controls);
    EXPECT_STREQ("allowed servers: 0, pinned public keys: 0, verified digests: off, signed manifests: 2 keys",
                 controls);
    SetUp();

    const struct {
        const char *name;
        DWORD type;
        std::string data;
    } rows[] = {
        {"AllowedServers", REG_DWORD, dword(1)},
        {"AllowedServers", REG_SZ, std::string(9000, 'h')}, // larger than any usable value
        {"PinnedPublicKeys", REG_SZ, sz("sha256//short=")},
        {"VerifyDigests", REG_SZ, sz("1")},
        {"VerifyServerCertificate", REG_SZ, sz("1")},
        // Present but naming nothing: not the absence of the control.
        {"AllowedServers", REG_SZ, sz("")},
        {"AllowedServers", REG_MULTI_SZ, multi({" "})},
        {"PinnedPublicKeys", REG_SZ, sz(" ; ")},
        {"ManifestPublicKeys", REG_SZ, sz("k1:AAAA")},
        {"ManifestPublicKeys", REG_MULTI_SZ, multi({" "})},
    };
    for (const auto &row : rows) {
        SetUp();
        set(row.name, row.type, row.data);
        policy = read();
        EXPECT_STREQ(row.name, policy.unusable) << row.data.size();
    }
}

TEST_F(PolicyKey, ProxyValuesAndTheWindowsStore)
{
    set("ProxyServer", REG_SZ, sz("  proxy.corp:8080 "));
    set("ProxyBypass", REG_SZ, sz("*.corp;<local>"));
    set("ProxyAutoConfigURL", REG_DWORD, dword(1)); // not text: left out
    set("VerifyServerCertificate", REG_DWORD, dword(1));
    Policy policy = read();
    EXPECT_STREQ("proxy.corp:8080", policy.proxyServer);
    EXPECT_STREQ("*.corp;<local>", policy.proxyBypass);
    EXPECT_STREQ("", policy.proxyAutoConfigURL);
    EXPECT_STREQ("", policy.unusable);
    char controls[160];
    describeControls(&policy, controls, sizeof controls);
    EXPECT_STREQ("allowed servers: 0, pinned public keys: 0, verified digests: off, server certificate: verified "
                 "by Windows",
                 controls);

    set("VerifyServerCertificate", REG_DWORD, dword(0));
    set("ProxyServer", REG_SZ, std::string(600, 'p') + '\0'); // longer than the field: left out
    policy = read();
    EXPECT_STREQ("", policy.proxyServer);
    describeControls(&policy, controls, sizeof controls);
    EXPECT_STREQ("none, the server is not verified", controls);
}

} // namespace

TEST_F(PolicyKey, ShowProgressIsOnUnlessADwordOfZero)
{
    EXPECT_TRUE(read().showProgress); // no key at all
    const struct {
        const char *what;
        DWORD type;
        std::string data;
        bool shown;
    } rows[] = {
        {"zero", REG_DWORD, dword(0), false},
        {"one", REG_DWORD, dword(1), true},
        {"any other number", REG_DWORD, dword(7), true},
        {"a string of 0", REG_SZ, sz("0"), true},
        {"short data", REG_DWORD, std::string("\0\0", 2), true},
    };
    for (const auto &row : rows) {
        set("ShowProgress", row.type, row.data);
        Policy policy = read();
        EXPECT_EQ(row.shown, policy.showProgress) << row.what;
        // Not a trust control: never a refused run.
        EXPECT_STREQ("", policy.unusable) << row.what;
    }
}
