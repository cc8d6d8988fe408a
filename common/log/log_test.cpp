#include "common/log/journal.hpp"
#include "common/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <source_location>
#include <sstream>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-journal.h>

#include <fmt/format.h>

#include "testing/alloccount.hpp"
#include "testing/deadline.hpp"

namespace nuv::log {
namespace {

[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// A real temporary file as the logger's output.
class CapturedOutput {
public:
    CapturedOutput() : mFile(std::tmpfile()) { SetOutput(mFile); }
    ~CapturedOutput()
    {
        SetOutput(stdout);
        std::fclose(mFile);
    }

    std::string Text() const
    {
        std::fflush(mFile);
        std::fseek(mFile, 0, SEEK_SET);
        std::string text;
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof(buf), mFile)) {
            text.append(buf, n);
        }
        std::fseek(mFile, 0, SEEK_END);
        return text;
    }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::FILE* mFile;
};

struct SentMessage {
    std::string message;
    int priority;
    std::source_location where;
};

// A journal hook whose sends are recorded instead of reaching journald.
class RecordingJournal {
public:
    RecordingJournal()
        : hook([this](const std::string& message, int priority, const std::source_location& where) {
            std::lock_guard lock(mMutex);
            mSent.push_back({message, priority, where});
            return mResult.load();
        })
    {
    }

    std::vector<SentMessage> Sent() const
    {
        std::lock_guard lock(mMutex);
        return mSent;
    }
    void FailWith(int rc) { mResult = rc; }

    JournalHook hook;

private:
    mutable std::mutex mMutex;
    std::vector<SentMessage> mSent;
    std::atomic<int> mResult {0};
};

class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ResetHooks();
        SetLevel(Level::Info);
        SetOutput(stdout);
    }
};

// A written line: time="YYYY-MM-DD hh:mm:ss.mmm" level=<lower-case name> msg=...
bool IsLine(std::string_view line)
{
    constexpr std::string_view shape = R"(time="####-##-## ##:##:##.###" level=)";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
            return false;
        }
    }
    auto level = line.substr(shape.size());
    auto end = level.find(" msg=");
    return end != 0 && end != std::string_view::npos
        && std::all_of(level.begin(), level.begin() + end, [](char c) { return c >= 'a' && c <= 'z'; });
}

TEST(ParseLevel, AcceptsEveryNameInAnyCase)
{
    const std::map<std::string, Level> accepted {
        {"panic", Level::Panic},
        {"FATAL", Level::Fatal},
        {"Error", Level::Error},
        {"warn", Level::Warn},
        {"WARNING", Level::Warn},
        {"warning", Level::Warn},
        {"info", Level::Info},
        {"dEbUg", Level::Debug},
        {"trace", Level::Trace},
    };
    for (const auto& [name, level] : accepted) {
        auto parsed = ParseLevel(name);
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(*parsed, level) << name;
    }

    for (const char* name : {"verbose", "", "inf", "warnings", " info"}) {
        auto parsed = ParseLevel(name);
        ASSERT_FALSE(parsed.has_value()) << name;
        EXPECT_EQ(parsed.error().Message(), fmt::format("not a valid log Level: \"{}\"", name));
    }
}

TEST(ParseLevel, RoundTripsEveryLevelName)
{
    for (auto level :
        {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        auto parsed = ParseLevel(LevelName(level));
        ASSERT_TRUE(parsed.has_value()) << LevelName(level);
        EXPECT_EQ(*parsed, level);
    }
}

TEST(FormatLine, WritesTimeLevelMessageAndFieldsInOrder)
{
    Entry entry {"2026-12-15 19:22:39.123", Level::Info, "Start communication manager",
        {{"configFile", "x"}, {"version", "y"}, {"count", 3}, {"ok", true}}};
    EXPECT_EQ(FormatLine(entry),
        R"(time="2026-12-15 19:22:39.123" level=info msg="Start communication manager" configFile=x version=y count=3 ok=true)");

    entry = {"2026-12-15 19:22:39.123", Level::Warn, "single", {}};
    EXPECT_EQ(FormatLine(entry), R"(time="2026-12-15 19:22:39.123" level=warning msg=single)");
}

TEST(FormatLine, QuotesValuesThatWouldBreakTheLine)
{
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"/var/nuv/cm.cfg", "/var/nuv/cm.cfg"},
        {"amqps://user:xxxxx@host:5671/", "amqps://user:xxxxx@host:5671/"},
        {"100%", "100%"},
        {R"(back\slash)", R"(back\slash)"},
        {"two words", R"("two words")"},
        {"a=b", R"("a=b")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"cr\rtab\t", R"("cr\rtab\t")"},
        {R"(both \ and ")", R"("both \\ and \"")"},
        {std::string("nul\0bell\a", 9), R"("nul\x00bell\x07")"},
        {"grüße", "grüße"},
    };
    for (const auto& c : cases) {
        Entry entry {"t", Level::Error, "m", {{"k", c.value}}};
        auto line = FormatLine(entry);
        EXPECT_EQ(line, "time=t level=error msg=m k=" + c.written) << c.value;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST_F(LogTest, WritesOnlyEnabledLevelsAsWholeLines)
{
    CapturedOutput out;
    SetLevel(Level::Warn);
    EXPECT_TRUE(Enabled(Level::Error));
    EXPECT_FALSE(Enabled(Level::Info));

    Trace("trace");
    Debug("debug");
    Info("info");
    Warn("warn", {{"id", 7}});
    Error("error");
    Infof("info {}", 1);
    Warnf("warn {}", 2);

    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u) << out.Text();
    EXPECT_THAT(lines[0], ::testing::EndsWith(" level=warning msg=warn id=7"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" level=error msg=error"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(R"( level=warning msg="warn 2")"));
    for (const auto& line : lines) {
        EXPECT_TRUE(IsLine(line)) << line;
    }

    SetLevel(Level::Trace);
    Tracef("now {}", "visible");
    EXPECT_THAT(out.Lines().back(), ::testing::EndsWith(R"(level=trace msg="now visible")"));
}

// Counts how often it is formatted: a disabled entry must cost no formatting.
struct Expensive {
    static inline int formatted = 0;
};

} // namespace
} // namespace nuv::log

template <>
struct fmt::formatter<nuv::log::Expensive> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::log::Expensive&, Ctx& ctx) const
    {
        ++nuv::log::Expensive::formatted;
        return fmt::formatter<std::string_view>::format("expensive", ctx);
    }
};

namespace nuv::log {
namespace {

TEST_F(LogTest, FormatsArgumentsOnlyForEnabledLevels)
{
    CapturedOutput out;
    Expensive::formatted = 0;
    Debugf("value {}", Expensive {});
    Debug("field", {{"value", Expensive {}}});
    EXPECT_EQ(Expensive::formatted, 0);
    Infof("value {}", Expensive {});
    Info("field", {{"value", Expensive {}}});
    EXPECT_EQ(Expensive::formatted, 2);
    EXPECT_THAT(out.Lines(), ::testing::ElementsAre(::testing::EndsWith(R"(msg="value expensive")"),
                                 ::testing::EndsWith(R"(msg=field value=expensive)")));
}

TEST_F(LogTest, DisabledLevelsAndPlainLinesAllocateNothing)
{
    CapturedOutput out;
    const std::string path(300, 'p');
    Info("warm-up"); // the output's buffer and the time zone are set up once
    auto count = [](auto&& fn) { return nuv::testing::CountAllocations(fn).count; };

    EXPECT_EQ(count([&] {
        Debug("a message too long for any small-string buffer", {{"fileName", path}, {"count", 42}, {"ok", true}});
        Debugf("a formatted message too long for any small-string buffer {}", path);
    }),
        0u)
        << "a disabled level";
    EXPECT_EQ(count([&] {
        Info("Start communication manager", {{"configFile", path}, {"version", "1.2.3"}, {"count", 42}});
        Warnf("a formatted message too long for any small-string buffer {}", path);
    }),
        0u)
        << "an enabled line to the output";

    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1],
        ::testing::EndsWith("msg=\"Start communication manager\" configFile=" + path + " version=1.2.3 count=42"));
}

TEST_F(LogTest, NoOutputStillFeedsHooks)
{
    RecordingJournal journal;
    AddHook(&journal.hook);
    SetOutput(nullptr);
    ::testing::internal::CaptureStdout();
    Info("only the journal");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(journal.Sent().size(), 1u);
    EXPECT_THAT(journal.Sent()[0].message, ::testing::EndsWith(R"(msg="only the journal")"));
}

TEST_F(LogTest, JournalGetsMappedPrioritiesAndNeverTrace)
{
    RecordingJournal journal;
    EXPECT_EQ(journal.hook.Levels(),
        (std::vector<Level> {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug}));

    AddHook(&journal.hook);
    SetOutput(nullptr);
    SetLevel(Level::Trace);
    Trace("t");
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    Tracef("t {}", 2);

    auto sent = journal.Sent();
    ASSERT_EQ(sent.size(), 4u);
    const std::pair<std::string, int> expected[] = {
        {"level=debug", 7}, {"level=info", 6}, {"level=warning", 4}, {"level=error", 3}};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_THAT(sent[i].message, ::testing::HasSubstr(expected[i].first));
        EXPECT_EQ(sent[i].priority, expected[i].second) << expected[i].first;
    }

    // The two levels that end the process, fired directly.
    Entry panic {"t", Level::Panic, "p", {}};
    Entry fatal {"t", Level::Fatal, "f", {}};
    EXPECT_FALSE(journal.hook.Fire(&panic));
    EXPECT_FALSE(journal.hook.Fire(&fatal));
    sent = journal.Sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4].priority, 0);
    EXPECT_EQ(sent[5].priority, 2);

    Entry trace {"t", Level::Trace, "t", {}};
    EXPECT_TRUE(journal.hook.Fire(&trace));
    EXPECT_EQ(journal.Sent().size(), 6u);
}

TEST_F(LogTest, JournalMessageIsTheLineUnchanged)
{
    RecordingJournal journal;
    AddHook(&journal.hook);
    CapturedOutput out;

    Info("100% done %s %d %n", {{"url", "http://h/?a=%41"}});

    auto sent = journal.Sent();
    ASSERT_EQ(sent.size(), 1u);
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(sent[0].message, lines[0]);
    EXPECT_THAT(sent[0].message, ::testing::EndsWith(R"(msg="100% done %s %d %n" url="http://h/?a=%41")"));
}

TEST(JournalHook, RefusesNilEntry)
{
    RecordingJournal journal;
    auto err = journal.hook.Fire(nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith("log entry is nil"));
    EXPECT_TRUE(journal.Sent().empty());
}

TEST_F(LogTest, UnreachableJournalFallsBackToStderr)
{
    RecordingJournal journal;
    AddHook(&journal.hook);
    SetOutput(nullptr); // as with -j: the journal is the only sink
    const auto refused = std::error_code(ECONNREFUSED, std::generic_category()).message();
    const auto notice = "level=warning msg=\"Journal is unreachable, log lines go to standard error\" err=\"" + refused
                      + "\"";

    struct Step {
        int rc;
        const char* message;
        std::vector<std::string> stderrLines; // endings of the lines on standard error
    };
    const Step steps[] = {
        {-ECONNREFUSED, "first", {notice, "level=error msg=first"}},
        {-ECONNREFUSED, "second", {"level=error msg=second"}}, // said once per outage
        {0, "back", {}},
        {-ECONNREFUSED, "again", {notice, "level=error msg=again"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        journal.FailWith(step.rc);
        ::testing::internal::CaptureStderr();
        Error(step.message);
        auto text = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), step.stderrLines.size()) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_THAT(lines[i], ::testing::EndsWith(step.stderrLines[i]));
            EXPECT_TRUE(IsLine(lines[i])) << lines[i];
        }
    }
    EXPECT_EQ(journal.Sent().size(), 4u);
}

// A hook that always fails, as a broken hook of any kind would.
class FailingHook : public Hook {
public:
    std::vector<Level> Levels() const override { return {Level::Warn}; }
    nuverrors::Error Fire(const Entry*) override { return nuverrors::Plain("hook is broken"); }
};

TEST_F(LogTest, HookErrorGoesToStderrAndLoggingGoesOn)
{
    FailingHook hook;
    AddHook(&hook);
    CapturedOutput out;

    ::testing::internal::CaptureStderr();
    Warn("first");
    Warn("second");
    auto stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out.Lines().size(), 2u);
    EXPECT_EQ(stderrText, "Failed to fire hook: hook is broken\nFailed to fire hook: hook is broken\n");
}

TEST_F(LogTest, HooksSeeTheLoggingCallsOwnPlace)
{
    RecordingJournal journal;
    AddHook(&journal.hook);
    SetOutput(nullptr);
    SetLevel(Level::Debug);

    // Each call names its own line; the formatted forms too.
    const int first = __LINE__ + 1;
    Info("plain");
    Warnf("formatted {}", 1);
    Debug("with fields", {{"k", "v"}});
    Errorf("{}", "formatted, no literal text");
    Write(Level::Info, "written");

    auto sent = journal.Sent();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].message);
        EXPECT_THAT(sent[i].where.file_name(), ::testing::EndsWith("common/log/log_test.cpp"));
        EXPECT_EQ(sent[i].where.line(), unsigned(first + i));
        EXPECT_THAT(sent[i].where.function_name(), ::testing::HasSubstr("HooksSeeTheLoggingCallsOwnPlace"));
    }
}

TEST(LogDeathTest, FatalWritesRunsHooksAndExitsOne)
{
    // The hook writes to stderr what it was sent, so the parent can see it ran.
    JournalHook hook([](const std::string& message, int priority, const std::source_location& where) {
        std::fprintf(stderr, "journal[%d] %s:%u %s\n", priority,
            std::filesystem::path(where.file_name()).filename().c_str(), where.line(), message.c_str());
        return 0;
    });
    EXPECT_EXIT(
        {
            SetOutput(stderr);
            AddHook(&hook);
            Fatal("Can't parse config: boom", {{"fileName", "a b"}});
        },
        ::testing::ExitedWithCode(1),
        R"(level=fatal msg="Can't parse config: boom" fileName="a b"
journal\[2\] log_test.cpp:[0-9]+ time=.* level=fatal msg="Can't parse config: boom")");

    // Filtering hides the line but never stops the exit.
    EXPECT_EXIT(
        {
            SetOutput(stderr);
            SetLevel(Level::Panic);
            Fatalf("gone {}", 1);
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST(LogDeathTest, PanicWritesAndAborts)
{
    EXPECT_DEATH(
        {
            SetOutput(stderr);
            Panic("broken invariant");
        },
        "level=panic msg=\"broken invariant\"");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine)
{
    CapturedOutput out;
    RecordingJournal journal;
    AddHook(&journal.hook);

    constexpr int cThreads = 8;
    constexpr int cLines = 300;
    const std::string payload(512, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < cLines; ++i) {
                Info("concurrent line", {{"thread", t}, {"n", i}, {"payload", payload}});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), size_t(cThreads * cLines));
    // time="..." level=info msg="concurrent line" thread=<t> n=<i> payload=<512 p>
    auto parse = [&](std::string_view line, int& t, int& n) {
        constexpr std::string_view head = R"(" level=info msg="concurrent line" thread=)";
        auto at = line.find(head);
        if (!line.starts_with(R"(time=")") || at == std::string_view::npos || line.substr(6, at - 6).contains('"')) {
            return false;
        }
        const char* p = line.data() + at + head.size();
        const char* end = line.data() + line.size();
        auto [afterT, errT] = std::from_chars(p, end, t);
        if (errT != std::errc() || std::string_view(afterT, end).substr(0, 3) != " n=") {
            return false;
        }
        auto [afterN, errN] = std::from_chars(afterT + 3, end, n);
        return errN == std::errc() && std::string_view(afterN, end) == " payload=" + payload;
    };
    std::vector<int> next(cThreads, 0);
    for (const auto& line : lines) {
        int t = -1;
        int n = -1;
        ASSERT_TRUE(parse(line, t, n)) << line.substr(0, 200);
        ASSERT_TRUE(t >= 0 && t < cThreads) << line.substr(0, 200);
        // Each thread's lines arrive whole and in its own order.
        EXPECT_EQ(n, next[t]++);
    }
    EXPECT_EQ(journal.Sent().size(), size_t(cThreads * cLines));
}

TEST(MaskURL, HidesPasswordsAndSecretQueryValues)
{
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"amqps://user:secret@host:5671/vhost", "amqps://user:xxxxx@host:5671/vhost"},
        {"amqps://user:secret@host", "amqps://user:xxxxx@host"},
        {"amqps://user:p@ss:w@host/", "amqps://user:xxxxx@host/"},
        {"amqps://user:@host", "amqps://user:xxxxx@host"},
        {"amqps://user@host/path", "amqps://user@host/path"},
        {"https://host:8443/sd", "https://host:8443/sd"},
        {"https://host/a@b?x=1", "https://host/a@b?x=1"},
        {"https://host/p?password=s3&user=u&Token=abc&pwd=1&pass=2",
            "https://host/p?password=xxxxx&user=u&Token=xxxxx&pwd=xxxxx&pass=xxxxx"},
        {"https://host/p?client_secret=z&access_token=t&x#frag",
            "https://host/p?client_secret=xxxxx&access_token=xxxxx&x#frag"},
        {"pkcs11:token=cm;object=key?module-path=/lib/p11.so&pin-value=1234",
            "pkcs11:token=cm;object=key?module-path=/lib/p11.so&pin-value=xxxxx"},
        {"https://u:pw@host/p?secret=1#a?password=2", "https://u:xxxxx@host/p?secret=xxxxx#a?password=2"},
        // Names as the key store reads them: percent-decoded, "+" a blank.
        {"pkcs11:token=cm;object=key?module-path=/m.so&pin%2Dvalue=123456",
            "pkcs11:token=cm;object=key?module-path=/m.so&pin%2Dvalue=xxxxx"},
        {"pkcs11:x?PIN%2dVALUE=1&%70in=2&my+password=3", "pkcs11:x?PIN%2dVALUE=xxxxx&%70in=xxxxx&my+password=xxxxx"},
        {"pkcs11:x?pin%zz=1&a=b", "pkcs11:x?pin%zz=xxxxx&a=b"}, // a name that does not decode
        // Userinfo without a scheme, and a password after an escaped colon.
        {"//user:s3cr3t@files.example/pkg.enc", "//user:xxxxx@files.example/pkg.enc"},
        {"https://us%3Aer@host/", "https://us%3Axxxxx@host/"},
        // Refused by the parser, still masked where it would look.
        {":x?pin-value=1", ":x?pin-value=xxxxx"},
        {"a:b@c", "a:b@c"}, // opaque: no userinfo
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskURL(c.url), c.masked) << c.url;
    }

    // Whole: any userinfo and every query value, whatever their names.
    const Case whole[] = {
        {"https://user:pw@host/pkg?X-Sig=abc&exp=1#f", "https://xxxxx@host/pkg?X-Sig=xxxxx&exp=xxxxx#f"},
        {"https://token@host/pkg", "https://xxxxx@host/pkg"},
        {"https://host/a@b?flag", "https://host/a@b?flag"},
        {"http://host:80/pkg", "http://host:80/pkg"},
        {"//user:s3cr3t@files.example/pkg.enc?a=1", "//xxxxx@files.example/pkg.enc?a=xxxxx"},
    };
    for (const auto& c : whole) {
        EXPECT_EQ(MaskURL(c.url, URLMask::Whole), c.masked) << c.url;
    }
}

TEST_F(LogTest, ReachesTheRealJournalWithTheCallersPlace)
{
    if (!std::filesystem::exists("/run/systemd/journal/socket")) {
        // CI gives the tests a private journald (scripts/with-journald.sh).
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
            FAIL() << "no systemd journal socket at /run/systemd/journal/socket";
        }
        GTEST_SKIP() << "no systemd journal socket at /run/systemd/journal/socket (journald is not running here)";
    }

    std::string line;
    JournalHook hook([&](const std::string& message, int priority, const std::source_location& where) {
        line = message;
        return JournalHook::SendToJournal(message, priority, where);
    });
    AddHook(&hook);
    SetOutput(nullptr);
    auto marker = fmt::format("journal hook test {} 100%s", ::getpid());
    ::testing::internal::CaptureStderr();
    const unsigned callLine = __LINE__ + 1;
    Warn(marker, {{"id", 1}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the journal was reached";

    sd_journal* journal = nullptr;
    ASSERT_GE(sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY), 0);
    std::unique_ptr<sd_journal, decltype(&sd_journal_close)> closer(journal, sd_journal_close);
    auto match = "MESSAGE=" + line;
    ASSERT_GE(sd_journal_add_match(journal, match.data(), match.size()), 0);

    // journald stores asynchronously: wait a bounded time for the entry.
    bool found = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !found && std::chrono::steady_clock::now() < deadline;) {
        found = sd_journal_next(journal) > 0;
        if (!found) {
            sd_journal_wait(journal, 100'000);
        }
    }
    ASSERT_TRUE(found) << "entry not found in the journal: " << line;

    auto field = [&](const char* name) {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_journal_get_data(journal, name, &data, &size) < 0) {
            return std::string("<missing>");
        }
        return std::string(static_cast<const char*>(data), size);
    };
    EXPECT_EQ(field("PRIORITY"), "PRIORITY=4");
    EXPECT_THAT(field("CODE_FILE"), ::testing::EndsWith("common/log/log_test.cpp"));
    EXPECT_EQ(field("CODE_LINE"), fmt::format("CODE_LINE={}", callLine));
    EXPECT_THAT(field("CODE_FUNC"), ::testing::HasSubstr("ReachesTheRealJournalWithTheCallersPlace"));
}

} // namespace
} // namespace nuv::log
