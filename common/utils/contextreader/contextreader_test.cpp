/*
 * Tests the readers with ScriptedReader, which answers each Read with the next scripted piece of
 * data or error and returns 0 once the script is spent. Its call counter shows when ContextReader
 * skipped the wrapped reader. A pipe tests FdReader, and three scripts test how ReadFull joins,
 * stops and fails.
 */
#include "common/utils/contextreader/contextreader.hpp"
#include "common/sync/clock.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuv::contextreader {
namespace {

using nuverrors::Is;

// Hands out scripted answers: a piece of data or an error, one per call.
class ScriptedReader : public Reader {
public:
    using Answer = std::variant<std::string, nuverrors::Error>;

    explicit ScriptedReader(std::deque<Answer> answers) : mAnswers(std::move(answers)) {}

    // Every call is counted, including those after the script is spent.
    nuverrors::Result<size_t> Read(std::span<uint8_t> buf) override
    {
        ++calls;
        if (mAnswers.empty()) {
            return 0;
        }
        auto answer = std::move(mAnswers.front());
        mAnswers.pop_front();
        if (auto* err = std::get_if<nuverrors::Error>(&answer)) {
            return *err;
        }
        // Data longer than the buffer is handed out over several calls.
        auto& data = std::get<std::string>(answer);
        size_t n = std::min(data.size(), buf.size());
        std::copy_n(data.begin(), n, buf.begin());
        if (n < data.size()) {
            // The rest goes back to the front as the next answer: "def" read into 2 bytes returns
            // "de" and leaves "f".
            mAnswers.push_front(data.substr(n));
        }
        return n;
    }

    int calls = 0;

private:
    std::deque<Answer> mAnswers;
};

std::string asText(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ContextReader, PassesThroughWhileTheContextRuns)
{
    const auto failure = nuverrors::New("disk on fire");
    ScriptedReader inner({std::string("abc"), failure, std::string("d")});
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    ContextReader reader(ctx, inner);
    uint8_t buf[8];

    auto first = reader.Read(buf);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(asText({buf, *first}), "abc");

    auto second = reader.Read(buf);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), failure) << "the wrapped reader's error comes back as it is";

    auto third = reader.Read(buf);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, 1U);

    auto end = reader.Read(buf);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0U) << "the end of the data is not an error";
    // Four calls: "abc", the error, "d" and the end; a live context adds no call of its own.
    EXPECT_EQ(inner.calls, 4);
}

TEST(ContextReader, StopsOnceTheContextEnds)
{
    ScriptedReader inner({std::string("abc"), std::string("def")});
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    ContextReader reader(ctx, inner);
    uint8_t buf[8];

    ASSERT_TRUE(reader.Read(buf).has_value());
    cancel();
    for (int i = 0; i < 2; ++i) {
        auto res = reader.Read(buf);
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(Is(res.error(), sync::ErrCanceled)) << res.error().Message();
    }
    // Only the read before cancel reached the wrapped reader; both reads after it failed in
    // ContextReader itself.
    EXPECT_EQ(inner.calls, 1) << "the wrapped reader is not asked once the context is done";
}

TEST(ContextReader, EndedBeforeTheFirstRead)
{
    sync::ManualClock clock;
    struct Case {
        const char* name;
        std::pair<sync::Context, sync::CancelFunc> ctx;
        const char* want;
    };
    Case cases[] = {
        {"canceled", sync::WithCancel(sync::Background()), "context canceled"},
        {"deadline passed", sync::WithTimeout(sync::Background(), clock, std::chrono::seconds(1)),
            "context deadline exceeded"},
    };
    // The first context is canceled; advancing the manual clock by the full timeout ends the
    // second.
    cases[0].ctx.second();
    clock.Advance(std::chrono::seconds(1));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReader inner({std::string("abc")});
        ContextReader reader(c.ctx.first, inner);
        uint8_t buf[8];
        auto res = reader.Read(buf);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.want);
        EXPECT_EQ(inner.calls, 0);
    }
}

TEST(FdReader, ReadsToTheEndAndReportsBadDescriptors)
{
    int fds[2];
    // The write end is closed after "hello", so reads return 0 once those five bytes are consumed.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    close(fds[1]);

    ContextReader reader(sync::Background(), fds[0]);
    uint8_t buf[16];
    auto all = ReadFull(reader, buf);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(asText({buf, *all}), "hello");
    auto end = reader.Read(buf);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0U);
    close(fds[0]);

    // fds[0] was closed above, so read(2) fails and its strerror text is returned.
    FdReader closed(fds[0]);
    auto bad = closed.Read(buf);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "read: Bad file descriptor");
}

TEST(ReadFull, JoinsShortReadsAndStopsAtTheEnd)
{
    ScriptedReader inner({std::string("ab"), std::string("c"), std::string("def"), std::string("g")});
    uint8_t buf[5];
    // 2 + 1 bytes, then "def" into the 2 bytes left gives "de"; the buffer is full after three
    // calls and "g" is never asked for.
    auto full = ReadFull(inner, buf);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(asText({buf, *full}), "abcde");
    EXPECT_EQ(inner.calls, 3) << "no read once the buffer is full";

    ScriptedReader shortInner({std::string("ab")});
    auto part = ReadFull(shortInner, buf);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, 2U);

    const auto failure = nuverrors::New("gone");
    ScriptedReader failing({std::string("ab"), failure});
    // The error after "ab" replaces the partial result.
    auto failed = ReadFull(failing, buf);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(Is(failed.error(), failure));
}

} // namespace
} // namespace nuv::contextreader
