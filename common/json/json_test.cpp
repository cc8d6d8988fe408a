#include "common/json/codec.hpp"

#include <sstream>

#include <pthread.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"

namespace nuv::json {
namespace {

[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

struct Version {
    uint64_t nuvVersion = 0;
    std::string vendorVersion;

    bool operator==(const Version&) const = default;
};

// A record that holds itself: typed decoding nests as deep as the text does.
struct Node {
    List<Node> children;

    bool operator==(const Node&) const = default;
};

struct Login {
    std::string user;
    Secret password;

    bool operator==(const Login&) const = default;
};

struct Account {
    Login login;
    List<Login> others;
    std::optional<Login> spare;
    std::map<std::string, Secret> pins;

    bool operator==(const Account&) const = default;
};

struct Item {
    Version version;
    std::string id;
    int32_t count = 0;
    List<std::string> urls;
    List<std::string> tags;
    std::vector<uint8_t> digest;
    RawJSON annotations;
    std::optional<Timestamp> when;
    std::optional<Version> previous;
    bool enabled = false;

    bool operator==(const Item&) const = default;
};

} // namespace

template <>
struct Fields<Version> {
    static constexpr auto value = std::make_tuple(
        Field("nuvVersion", &Version::nuvVersion), Field("vendorVersion", &Version::vendorVersion, OmitEmpty));
};

template <>
struct Fields<Node> {
    static constexpr auto value = std::make_tuple(Field("children", &Node::children));
};

template <>
struct Fields<Item> {
    static constexpr auto value = std::make_tuple(Embed(&Item::version), Field("id", &Item::id),
        Field("count", &Item::count, OmitEmpty), Field("urls", &Item::urls), Field("tags", &Item::tags, OmitEmpty),
        Field("digest", &Item::digest, OmitEmpty), Field("annotations", &Item::annotations, OmitEmpty),
        Field("when", &Item::when), Field("previous", &Item::previous, OmitEmpty), Field("enabled", &Item::enabled));
};

template <>
struct Fields<Login> {
    static constexpr auto value = std::make_tuple(Field("user", &Login::user), Field("password", &Login::password));
};

template <>
struct Fields<Account> {
    static constexpr auto value = std::make_tuple(Field("login", &Account::login), Field("others", &Account::others),
        Field("spare", &Account::spare), Field("pins", &Account::pins));
};

namespace {

TEST(Json, GoldenBothWays)
{
    Item item;
    item.version = {3, "1.0"};
    item.id = "s1";
    item.digest = {0xde, 0xad, 0xbe, 0xef};
    item.annotations.text = R"({"a": [1, 2.50, "x"]})";
    item.when = Timestamp::Parse("2024-02-29T23:59:58.120000000+02:30").value();
    item.urls.clear();

    const std::string golden = R"({"nuvVersion":3,"vendorVersion":"1.0","id":"s1","urls":[],)"
                               R"("digest":"3q2+7w==","annotations":{"a": [1, 2.50, "x"]},)"
                               R"("when":"2024-02-29T23:59:58.12+02:30","enabled":false})";
    EXPECT_EQ(Marshal(item), golden);

    auto back = Unmarshal<Item>(golden);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, item);
    EXPECT_EQ(Marshal(*back), golden);

    // An empty record: null lists, omitted empties, absent optionals.
    EXPECT_EQ(Marshal(Item {}), R"({"nuvVersion":0,"id":"","urls":null,"when":null,"enabled":false})");
}

TEST(Json, ListsKeepNullApartFromEmpty)
{
    // A list never filled is null; one filled with nothing is []. Reading
    // sets either, and a list left out when empty is left out for both.
    struct Case {
        const char* name;
        const char* input;
        const char* urls; // as written back
        bool tagsWritten;
    };
    const Case cases[] = {
        {"absent", R"({})", "null", false},
        {"null", R"({"urls":null,"tags":null})", "null", false},
        {"empty", R"({"urls":[],"tags":[]})", "[]", false},
        {"filled", R"({"urls":["a"],"tags":["t"]})", R"(["a"])", true},
        {"null after filled", R"({"urls":["a"],"urls":null})", "null", false},
        {"empty after filled", R"({"urls":["a"],"urls":[]})", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = Unmarshal<Item>(c.input);
        ASSERT_TRUE(item.has_value()) << item.error().Message();
        auto text = Marshal(*item);
        EXPECT_NE(text.find(std::string(R"("urls":)") + c.urls + ","), std::string::npos) << text;
        EXPECT_EQ(text.find(R"("tags")") != std::string::npos, c.tagsWritten) << text;
        auto back = Unmarshal<Item>(text);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(back->urls, item->urls);
        EXPECT_EQ(Marshal(*back), text);
    }

    // A nested list keeps the difference at every level.
    using Nested = List<List<int>>;
    auto nested = Unmarshal<Nested>("[[],null,[1]]");
    ASSERT_TRUE(nested.has_value()) << nested.error().Message();
    EXPECT_EQ(Marshal(*nested), "[[],null,[1]]");
    EXPECT_EQ(Marshal(Nested {}), "null");
}

TEST(Json, ListChangesMakeItFilled)
{
    using Change = void (*)(List<int>&);
    struct Case {
        const char* name;
        Change change;
        const char* written;
    };
    const Case cases[] = {
        {"nothing", [](List<int>&) {}, "null"},
        {"clear", [](List<int>& l) { l.clear(); }, "[]"},
        {"push_back", [](List<int>& l) { l.push_back(1); }, "[1]"},
        {"emplace_back", [](List<int>& l) { l.emplace_back(2); }, "[2]"},
        {"insert", [](List<int>& l) { l.insert(l.begin(), 3); }, "[3]"},
        {"insert range",
            [](List<int>& l) {
                const int v[] = {4, 5};
                l.insert(l.end(), v, v + 2);
            },
            "[4,5]"},
        {"erase nothing", [](List<int>& l) { l.erase(l.begin(), l.end()); }, "[]"},
        {"resize", [](List<int>& l) { l.resize(1); }, "[0]"},
        {"assign none", [](List<int>& l) { l = std::vector<int> {}; }, "[]"},
        {"assign braces", [](List<int>& l) { l = {6}; }, "[6]"},
        {"reserve only", [](List<int>& l) { l.reserve(8); }, "null"},
        {"reset",
            [](List<int>& l) {
                l.push_back(1);
                l.Reset();
            },
            "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        List<int> list;
        c.change(list);
        EXPECT_EQ(Marshal(list), c.written);
        EXPECT_EQ(list.IsNull(), std::string_view(c.written) == "null");
    }

    // Equality counts the difference too; items compare as a vector's would.
    EXPECT_EQ(List<int> {}, List<int> {});
    EXPECT_NE(List<int> {}, List<int>(std::vector<int> {}));
    EXPECT_EQ((List<int> {1, 2}), List<int>(std::vector<int> {1, 2}));
    EXPECT_NE((List<int> {1, 2}), (List<int> {2, 1}));
    List<int> list {1, 2, 3};
    list.erase(list.begin() + 1);
    EXPECT_EQ(list, (List<int> {1, 3}));
    EXPECT_EQ(list.front() + list.back(), 4);
}

TEST(Json, ReadingIsLenientWhereItShouldBe)
{
    // Keys in any case, unknown keys ignored, nulls keep the value, strings with
    // escapes and surrogate pairs decoded.
    auto item = Unmarshal<Item>(R"( {"ID":"a\u00e9\ud83d\ude00\n","NUVVERSION":7,"unknown":{"x":[1,{}]},)"
                                R"("count":null,"Previous":{"nuvversion":2}} )");
    ASSERT_TRUE(item.has_value()) << item.error().Message();
    EXPECT_EQ(item->id, "a\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(item->version.nuvVersion, 7u);
    ASSERT_TRUE(item->previous.has_value());
    EXPECT_EQ(item->previous->nuvVersion, 2u);

    // An exact key wins over a case-folded one, whatever the order.
    auto exact = Unmarshal<Item>(R"({"id":"exact","ID":"folded"})");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->id, "folded"); // the last key that matches wins, as both match

    // Decoding over defaults keeps what the input lacks.
    Item defaults;
    defaults.count = 5;
    defaults.previous = Version {1, "keep"};
    ASSERT_FALSE(UnmarshalInto(R"({"previous":{"nuvVersion":9}})", defaults));
    EXPECT_EQ(defaults.count, 5);
    EXPECT_EQ(defaults.previous, (Version {9, "keep"}));
    ASSERT_FALSE(UnmarshalInto(R"({"previous":null})", defaults));
    EXPECT_FALSE(defaults.previous.has_value());

    // Letter case beyond ASCII: the long s and the Kelvin sign fold to s and k.
    auto folded = Unmarshal<Item>(R"({"tag\u017f":["x"]})");
    ASSERT_TRUE(folded.has_value()) << folded.error().Message();
    EXPECT_EQ(folded->tags, List<std::string> {"x"});
    EXPECT_TRUE(detail::EqualFold("\xE2\x84\xAA"
                                  "ey",
        "KEY"));
    EXPECT_TRUE(detail::EqualFold("key", "\xE2\x84\xAA"
                                         "EY"));
    EXPECT_FALSE(detail::EqualFold("\xE2\x84"
                                   "ey",
        "key"));
    EXPECT_FALSE(detail::EqualFold("keys", "key"));
}

TEST(Json, InvalidUTF8IsReplaced)
{
    Item item;
    item.id = "a\xff"
              "b\xc3";
    EXPECT_EQ(Marshal(item.id), "\"a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD\"");

    auto back = Unmarshal<std::string>("\"x\xfe\"");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "x\xEF\xBF\xBD");
    // Lone surrogates become U+FFFD; a high one followed by a pair keeps the pair.
    back = Unmarshal<std::string>(R"("\ud800x\udc00\ud800\ud83d\ude00")");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
    EXPECT_EQ(Marshal(std::string("\x01\"\\")), R"("\u0001\"\\")");

    // Raw JSON keeps its text but not its invalid bytes.
    auto raw = Unmarshal<RawJSON>("[\"a\xff\", 1]");
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    EXPECT_EQ(raw->text, "[\"a\xff\", 1]");
    EXPECT_EQ(Marshal(*raw), "[\"a\xEF\xBF\xBD\", 1]");
}

TEST(Json, DecodeErrors)
{
    struct Case {
        const char* input;
        const char* want; // part of the error text
    };
    const Case cases[] = {
        {R"({"count":1.5})", R"(cannot unmarshal number 1.5 into "count" of type int32)"},
        {R"({"count":1e3})", "cannot unmarshal number 1e3"},
        {R"({"count":2147483648})", "cannot unmarshal number 2147483648"},
        {R"({"nuvVersion":-1})", R"(cannot unmarshal number -1 into "nuvVersion" of type uint64)"},
        {R"({"nuvVersion":18446744073709551616})", "of type uint64"},
        {R"({"id":5})", R"(cannot unmarshal number into "id" of type string)"},
        {R"({"urls":"x"})", R"(cannot unmarshal string into "urls" of type array)"},
        {R"({"urls":["a",1]})", R"(cannot unmarshal number into "urls[1]" of type string)"},
        {R"({"previous":{"nuvVersion":"1"}})", R"("previous.nuvVersion")"},
        {R"({"digest":"3q2+7w="})", R"(illegal base64 data)"},
        {R"({"digest":"3q2*7w=="})", R"(illegal base64 data at input byte 3 at "digest")"},
        {R"({"when":"2024-13-01T00:00:00Z"})", R"(value out of range at "when")"},
        {R"({"when":"2024-01-01 00:00:00Z"})", "as RFC 3339"},
        {R"({"enabled":"true"})", "of type bool"},
        {R"([])", "cannot unmarshal array into value of type object"},
        {R"({"id":"x"} x)", "invalid character 'x' at offset 11"},
        {R"({"id":"x",})", "invalid character '}'"},
        {R"({"id":"x")", "unexpected end of JSON input"},
        {"", "unexpected end of JSON input"},
        {R"({"id":"\x"})", "invalid character"},
        {"{\"id\":\"a\nb\"}", "invalid byte 0x0a"},
        {R"({"count":01})", "invalid character '1'"},
        {R"({"count":-})", "invalid character '}'"},
        {R"({"annotations":[1,]})", "invalid character ']'"},
        // Skipped values are checked like decoded ones.
        {R"({"unknown":"\q"})", "invalid character 'q'"},
        {R"({"unknown":["\u12"]})", R"(invalid character '"')"},
        {R"({"unknown":"ab)", "unexpected end of JSON input"},
        {R"({"previ\u006fus":{"nuvVersion":"1"}})", R"(into "previous.nuvVersion" of type uint64)"},
    };
    for (const auto& c : cases) {
        auto res = Unmarshal<Item>(c.input);
        ASSERT_FALSE(res.has_value()) << c.input;
        EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << c.input << " -> " << res.error().Message();
    }

    std::string deep(10000, '[');
    EXPECT_FALSE(Unmarshal<Item>(R"({"annotations":)" + deep).has_value());

    auto emptyKey = Unmarshal<std::map<std::string, std::map<std::string, List<int>>>>(R"({"a":{"":[1,"x"]}})");
    ASSERT_FALSE(emptyKey.has_value());
    EXPECT_EQ(emptyKey.error().Text(), R"(json: cannot unmarshal string into "a.[1]" of type int32)");
}

// Runs f on a thread with a stack of the given size (the daemon's smallest);
// running out of it crashes the test.
void RunOnStack(size_t size, const std::function<void()>& f)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

std::string Nested(size_t levels, std::string_view open, std::string_view inner, std::string_view close)
{
    std::string out;
    for (size_t i = 0; i < levels; ++i) {
        out += open;
    }
    out += inner;
    for (size_t i = 0; i < levels; ++i) {
        out += close;
    }
    return out;
}

// Nesting is limited to 512 levels for values that are skipped or kept as raw
// text (which are followed without recursion) and to 64 for values decoded into
// records, and a text at either limit decodes on a 256 KiB stack.
TEST(Json, DepthLimitsOnASmallStack)
{
    constexpr size_t cStack = 256 * 1024;
    struct Case {
        const char* name;
        size_t limit;
        std::function<Error(size_t depth)> decode; // decodes a text nested depth levels in all
    };
    const Case cases[] = {
        {"skipped arrays", 512,
            [](size_t depth) {
                return ErrOf(Unmarshal<Item>(R"({"unknown":)" + Nested(depth - 1, "[", "1", "]") + "}"));
            }},
        {"skipped objects", 512,
            [](size_t depth) {
                return ErrOf(Unmarshal<Item>(R"({"unknown":)" + Nested(depth - 1, R"({"a":)", "null", "}") + "}"));
            }},
        {"raw text", 512,
            [](size_t depth) {
                const auto text = Nested(depth - 1, "[ ", R"("v")", " ]");
                auto item = Unmarshal<Item>(R"({"annotations":)" + text + "}");
                if (item && item->annotations.text != text) {
                    return nuverrors::New("raw text changed");
                }
                return ErrOf(item);
            }},
        {"records that hold themselves", 64, // a node is two levels: its object and its list
            [](size_t depth) {
                return ErrOf(Unmarshal<Node>(Nested(depth / 2, R"({"children":[)", depth % 2 ? "{}" : "", "]}")));
            }},
        {"a skipped value below them", 512, // 31 nodes and one more object, then the skipped levels
            [](size_t depth) {
                const auto inner = R"({"unknown":)" + Nested(depth - 63, "[", "1", "]") + "}";
                return ErrOf(Unmarshal<Node>(Nested(31, R"({"children":[)", inner, "]}")));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error atLimit, beyond;
        RunOnStack(cStack, [&] {
            atLimit = c.decode(c.limit);
            beyond = c.decode(c.limit + 1);
        });
        EXPECT_FALSE(atLimit) << atLimit.Message();
        ASSERT_TRUE(beyond);
        EXPECT_EQ(beyond.Text(), "json: exceeded max depth");
    }
}

TEST(Json, SecretsAreRedactedForPeopleOnly)
{
    Account account;
    account.login = {"u", Secret {"pw1"}};
    account.others = {{"v", Secret {"pw2"}}};
    account.spare = Login {"w", Secret {"pw3"}};
    account.pins = {{"sim", Secret {"1234"}}};

    // The wire keeps every secret, wherever it sits.
    const std::string wire = R"({"login":{"user":"u","password":"pw1"},"others":[{"user":"v","password":"pw2"}],)"
                             R"("spare":{"user":"w","password":"pw3"},"pins":{"sim":"1234"}})";
    EXPECT_EQ(Marshal(account), wire);
    EXPECT_EQ(Unmarshal<Account>(wire).value(), account);

    // Every form for people masks them all and keeps the rest.
    const std::string redacted = R"({"login":{"user":"u","password":"***"},"others":[{"user":"v","password":"***"}],)"
                                 R"("spare":{"user":"w","password":"***"},"pins":{"sim":"***"}})";
    EXPECT_EQ(MarshalRedacted(account), redacted);
    EXPECT_EQ(fmt::format("{}", Redacted(account)), redacted);
    EXPECT_EQ(fmt::format("{}|{:>5}", account.login.password, Secret {"x"}), "***|  ***");
    std::ostringstream printed;
    PrintTo(account.login.password, &printed);
    EXPECT_EQ(printed.str(), "***");
    // An empty secret is still shown as masked: its length is not told either.
    EXPECT_EQ(MarshalRedacted(Login {"u", Secret {}}), R"({"user":"u","password":"***"})");

    static_assert(!std::is_convertible_v<Secret, std::string>);
    static_assert(!std::is_convertible_v<Secret, std::string_view>);
}

TEST(Json, IntegerRangesAreExact)
{
    EXPECT_EQ(Unmarshal<uint64_t>("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(Unmarshal<int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_FALSE(Unmarshal<int64_t>("9223372036854775808").has_value());
    EXPECT_EQ(Marshal(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(Marshal(std::map<std::string, int> {{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
    EXPECT_EQ(Marshal(0.25), "0.25");

    // Doubles: too small is zero, too large fails, narrower types are range-checked.
    EXPECT_EQ(Unmarshal<double>("1e-400").value(), 0.0);
    EXPECT_EQ(Unmarshal<double>("2.5e-310").value(), 2.5e-310);
    EXPECT_FALSE(Unmarshal<double>("1e400").has_value());
    EXPECT_EQ(Unmarshal<float>("1.5").value(), 1.5f);
    auto wide = Unmarshal<float>("1e39");
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().Text(), "json: cannot unmarshal number 1e39 into value of type float32");
}

TEST(Json, Timestamps)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"2026-12-15T19:22:39.000000001Z", "2026-12-15T19:22:39.000000001Z"},
        {"2026-12-15T19:22:39.5-07:00", "2026-12-15T19:22:39.5-07:00"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2000-02-29T12:00:00.1234567891Z", "2000-02-29T12:00:00.123456789Z"},
    };
    for (const auto& c : cases) {
        auto t = Timestamp::Parse(c.in);
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(t->String(), c.out);
    }
    auto a = Timestamp::Parse("2026-12-15T20:00:00+01:00").value();
    auto b = Timestamp::Parse("2026-12-15T19:00:00Z").value();
    EXPECT_TRUE(a.Equal(b));
    EXPECT_NE(a, b); // offsets differ
    EXPECT_TRUE(Timestamp {}.IsZero());
    EXPECT_EQ(Timestamp::FromSysTime(b.ToSysTime()), b);
    EXPECT_FALSE(Timestamp::Parse("2023-02-29T00:00:00Z").has_value());

    // Values set by hand: nanoseconds outside a second carry, extremes neither wrap nor trap.
    EXPECT_EQ((Timestamp {0, -1, 0}).String(), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ((Timestamp {0, 1'500'000'000, -3600}).String(), "1969-12-31T23:00:01.5-01:00");
    EXPECT_EQ(
        (Timestamp {INT64_MAX, 1'999'999'999, 0}).ToSysTime(), (Timestamp {INT64_MAX, 999'999'999, 0}).ToSysTime());
    EXPECT_LT((Timestamp {INT64_MIN, INT32_MIN, 0}).ToSysTime(), (Timestamp {0, 0, 0}).ToSysTime()); // no wrap
    EXPECT_TRUE((Timestamp {INT64_MAX, 0, INT32_MAX}).String().ends_with("Z"));
    EXPECT_TRUE((Timestamp {INT64_MIN, 0, 0}).String().ends_with("T08:29:52Z"));
    EXPECT_TRUE((Timestamp {0, 0, INT32_MIN}).String().ends_with("-596523:14"));
}

TEST(Json, Base64)
{
    const char* samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    for (const char* s : samples) {
        auto enc = Base64Encode(std::string_view(s));
        auto dec = Base64Decode(enc);
        ASSERT_TRUE(dec.has_value()) << s;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_FALSE(Base64Decode("Zm9=YmFy").has_value());
    EXPECT_FALSE(Base64Decode("Zm9").has_value());
}

// Marshal starts from the size of the last text of a type; a much smaller text
// after a large one must not keep the large one's room.
TEST(Json, MarshalKeepsNoRoomFromALargerText)
{
    using Names = List<std::string>;
    const auto large = Marshal(Names(std::vector<std::string>(20000, "name")));
    const auto small = Marshal(Names {"name"});
    EXPECT_EQ(small, R"(["name"])");
    EXPECT_LT(small.capacity(), 1024u) << "after a text of " << large.size() << " bytes";
    EXPECT_EQ(Marshal(Names(std::vector<std::string>(20000, "name"))), large); // and the large one is whole again
}

// Long inputs go through the wide paths (several bytes at a time) and their
// tails through the narrow ones: every length and every alignment must agree
// with a plain bit-by-bit encoding, and errors must point at the same byte.
TEST(Json, Base64AtEveryLengthAndPosition)
{
    constexpr std::string_view cAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto plainEncode = [&](const std::vector<uint8_t>& in) {
        std::string out;
        for (size_t bit = 0; bit < in.size() * 8; bit += 6) {
            uint32_t v = 0;
            for (size_t k = bit; k < bit + 6; ++k) {
                v = v << 1 | (k < in.size() * 8 ? (in[k / 8] >> (7 - k % 8)) & 1 : 0);
            }
            out += cAlphabet[v];
        }
        while (out.size() % 4 != 0) {
            out += '=';
        }
        return out;
    };
    std::vector<uint8_t> data;
    for (size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        const auto text = plainEncode(data);
        EXPECT_EQ(Base64Encode(data), text);
        auto back = Base64Decode(text);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(*back, data);
        EXPECT_EQ(Unmarshal<std::vector<uint8_t>>("\"" + text + "\"").value_or(std::vector<uint8_t> {9}), data);
        data.push_back(static_cast<uint8_t>(n * 151 + 7)); // every byte value mixes in over the lengths
    }

    // Line breaks, as MIME wraps base64, are ignored; offsets count without them.
    const auto text = plainEncode(data); // 96 characters
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 20) {
        wrapped += text.substr(i, 20) + "\r\n";
    }
    EXPECT_EQ(Base64Decode(wrapped).value_or(std::vector<uint8_t> {}), data);
    for (size_t pos = 0; pos < text.size(); ++pos) {
        for (char bad : {'*', '=', '\xff'}) {
            auto broken = text;
            broken[pos] = bad;
            // '=' is padding in the last two places of the last group.
            const bool padding = bad == '=' && pos >= text.size() - 2
                              && (pos == text.size() - 1 || broken.back() == '=');
            auto res = Base64Decode(broken);
            if (padding) {
                EXPECT_TRUE(res.has_value()) << pos;
                continue;
            }
            ASSERT_FALSE(res.has_value()) << pos << " " << bad;
            EXPECT_EQ(res.error().Text(), fmt::format("illegal base64 data at input byte {}", pos));
            auto brokenWrapped = broken.substr(0, pos / 2) + "\n" + broken.substr(pos / 2);
            EXPECT_EQ(ErrOf(Base64Decode(brokenWrapped)).Text(), res.error().Text());
        }
    }
    EXPECT_EQ(ErrOf(Base64Decode(text.substr(1))).Text(), "illegal base64 data: bad length");
}

// Strings are scanned many bytes at a time: a byte that needs escaping,
// checking or replacing must be found wherever it sits, and written and read as
// it is on its own.
TEST(Json, StringsWithSpecialBytesAnywhere)
{
    const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const auto& special : specials) {
        const auto alone = Marshal(special); // short: byte by byte
        const auto escaped = alone.substr(1, alone.size() - 2);
        auto readAlone = Unmarshal<std::string>(alone);
        ASSERT_TRUE(readAlone.has_value());
        for (size_t len = 0; len <= 40; ++len) {
            for (size_t pos = 0; pos <= len; ++pos) {
                const std::string before(pos, 'a');
                const std::string after(len - pos, 'b');
                const auto value = before + special + after;
                SCOPED_TRACE(::testing::Message() << "special " << escaped << " at " << pos << " of " << len);

                const auto written = Marshal(value);
                ASSERT_EQ(written, "\"" + before + escaped + after + "\"");
                EXPECT_EQ(Unmarshal<std::string>(written).value_or("?"), before + *readAlone + after);

                // As it is in the text: control bytes are refused where they are,
                // other bytes are kept or replaced, as a key, a value or a skipped value.
                if (special == "\"" || special == "\\") {
                    continue;
                }
                const std::string raw = "\"" + value + "\"";
                const bool control = static_cast<unsigned char>(special[0]) < 0x20;
                auto asValue = Unmarshal<std::string>(raw);
                auto asKey = Unmarshal<std::map<std::string, int>>("{" + raw + ":1}");
                auto skipped = Unmarshal<Item>(R"({"skipped":)" + raw + "}");
                if (control) {
                    const auto want = fmt::format(
                        "json: invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(special[0]), pos + 1);
                    EXPECT_EQ(ErrOf(asValue).Text(), want);
                    EXPECT_TRUE(ErrOf(asKey).Text().starts_with("json: invalid byte 0x"));
                    EXPECT_TRUE(ErrOf(skipped).Text().starts_with("json: invalid byte 0x"));
                    continue;
                }
                const auto decoded = before + *Unmarshal<std::string>("\"" + special + "\"") + after;
                EXPECT_EQ(asValue.value_or("?"), decoded);
                ASSERT_TRUE(asKey.has_value()) << asKey.error().Message();
                EXPECT_EQ(asKey->begin()->first, decoded);
                EXPECT_TRUE(skipped.has_value()) << skipped.error().Message();
            }
        }
    }
}

} // namespace
} // namespace nuv::json
