#include "common/utils/cryptutils/url.hpp"

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"

namespace nuv::cryptutils {
namespace {

TEST(URL, Parts)
{
    struct Case {
        std::string raw;
        URL want;
    };
    const Case cases[] = {
        {"file:///etc/nuv/online.pem", {.scheme = "file", .path = "/etc/nuv/online.pem"}},
        {"file:/etc/nuv/online.pem", {.scheme = "file", .path = "/etc/nuv/online.pem"}},
        {"FILE:///a%20b/c+d", {.scheme = "file", .path = "/a b/c+d"}},
        {"file:relative.pem", {.scheme = "file", .opaque = "relative.pem"}},
        {"pkcs11:token=nuv;object=online;id=%01?module-path=/usr/lib/p11.so&pin-value=1234",
            {.scheme = "pkcs11",
                .opaque = "token=nuv;object=online;id=%01",
                .rawQuery = "module-path=/usr/lib/p11.so&pin-value=1234"}},
        {"tpm:0x81000001", {.scheme = "tpm", .opaque = "0x81000001"}},
        {"https://user:p%40ss@host:8443/p/q?x=1#frag", {.scheme = "https",
                                                           .userinfo = "user:p@ss",
                                                           .host = "host:8443",
                                                           .path = "/p/q",
                                                           .rawQuery = "x=1",
                                                           .fragment = "frag"}},
        {"https://[::1]:9000", {.scheme = "https", .host = "[::1]:9000"}},
        {"/just/a/path", {.path = "/just/a/path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto u = ParseURL(c.raw);
        ASSERT_TRUE(u.has_value()) << u.error().Message();
        EXPECT_EQ(u->scheme, c.want.scheme);
        EXPECT_EQ(u->opaque, c.want.opaque);
        EXPECT_EQ(u->userinfo, c.want.userinfo);
        EXPECT_EQ(u->host, c.want.host);
        EXPECT_EQ(u->path, c.want.path);
        EXPECT_EQ(u->rawQuery, c.want.rawQuery);
        EXPECT_EQ(u->fragment, c.want.fragment);
    }
}

TEST(URL, HostAndPort)
{
    struct Case {
        std::string raw, hostname, port;
    };
    const Case cases[] = {
        {"https://host:8443/", "host", "8443"},
        {"https://host/", "host", ""},
        {"https://[::1]:9000/", "::1", "9000"},
        {"https://[fe80::1]/", "fe80::1", ""},
        {"tpm://tpmdevice/", "tpmdevice", ""},
        // Escapes in a host stand only for bytes beyond ASCII, and for the "%" of a zone.
        {"https://caf%C3%A9:8443/", "caf\xc3\xa9", "8443"},
        {"https://[fe80::1%25eth0]:80/", "fe80::1%eth0", "80"},
    };
    for (const auto& c : cases) {
        auto u = ParseURL(c.raw);
        ASSERT_TRUE(u.has_value()) << c.raw;
        EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
        EXPECT_EQ(u->Port(), c.port) << c.raw;
    }
}

TEST(URL, Refused)
{
    struct Case {
        std::string raw, error;
    };
    const Case cases[] = {
        {"file:///a%zz", "invalid URL escape \"%zz\""},
        {"file:///a%2", "invalid URL escape \"%2\""},
        {"https://host:port/", "invalid port \":port\" after host"},
        // Decoded, these would bring another port or a second host into the authority.
        {"https://host%3A1x/", "invalid URL escape \"%3A\" in host"},
        {"https://host%40other:1/", "invalid URL escape \"%40\" in host"},
        {"https://my host/", "invalid character \" \" in host name"},
        {"file:///a\nb", "invalid control character in URL"},
        {std::string("file:///a\0b", 11), "invalid control character in URL"},
        {":no-scheme", "missing protocol scheme"},
        {"a:b/c", ""}, // fine: scheme "a" with an opaque part
        {"1a:b", "first path segment in URL cannot contain colon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto u = ParseURL(c.raw);
        if (c.error.empty()) {
            EXPECT_TRUE(u.has_value());
            continue;
        }
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().Text(), c.error);
    }
}

TEST(URL, Query)
{
    auto u = ParseURL("pkcs11:x?a=1&a=2&b=x+y%2Bz&bad=%zz&&flag&e=");
    ASSERT_TRUE(u.has_value());
    std::vector<std::pair<std::string, std::string>> want {
        {"a", "1"}, {"a", "2"}, {"b", "x y+z"}, {"flag", ""}, {"e", ""}};
    EXPECT_EQ(u->Query(), want);
    EXPECT_EQ(u->QueryValue("a"), "1"); // the first one counts
    EXPECT_EQ(u->QueryValue("bad"), std::nullopt);
    EXPECT_EQ(u->QueryValue("missing"), std::nullopt);
}

TEST(URL, PKCS11)
{
    struct Case {
        std::string raw;
        PKCS11URL want;
    };
    const Case cases[] = {
        {"pkcs11:token=nuv;object=online;id=%01%02?module-path=/usr/lib/p11.so&pin-value=12%2034",
            {"/usr/lib/p11.so", "nuv", "online", "%01%02", "12 34"}},
        // The last repetition wins; text after a second "=" is dropped; attributes without "=" are ignored.
        {"pkcs11:token=a;token=b;object=x=y;junk;id=", {"", "b", "x", "", ""}},
        {"pkcs11:serial=1;model=m", {"", "", "", "", ""}},
        {"pkcs11:token=t?module-path=/first&module-path=/second&pin-value=1&pin-value=2", {"/first", "t", "", "", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto u = ParseURL(c.raw);
        ASSERT_TRUE(u.has_value());
        auto got = ParsePKCS11Url(*u);
        EXPECT_EQ(got.library, c.want.library);
        EXPECT_EQ(got.token, c.want.token);
        EXPECT_EQ(got.label, c.want.label);
        EXPECT_EQ(got.id, c.want.id);
        EXPECT_EQ(got.pin, c.want.pin);
    }
}

TEST(URL, TPMHandle)
{
    struct Case {
        std::string text;
        std::optional<uint32_t> want;
    };
    const Case cases[] = {
        {"0x81000001", 0x81000001},
        {"0X8100000A", 0x8100000A},
        {"2164260865", 2164260865},
        {"0o17", 15},
        {"017", 15},
        {"0b101", 5},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0x", std::nullopt},
        {"08", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = ParseTPMHandle(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(URL, EscapeHost)
{
    EXPECT_EQ(EscapeHost("sd.example.com"), "sd.example.com");
    EXPECT_EQ(EscapeHost("My Org/Unit"), "My%20Org%2FUnit");
    EXPECT_EQ(EscapeHost("[::1]"), "[::1]");
    EXPECT_EQ(EscapeHost("caf\xc3\xa9"), "caf%C3%A9");
}

} // namespace
} // namespace nuv::cryptutils
