/*
 * Tests the numbers and texts of UpdateState and three behaviours of StatusQueue. A publisher
 * blocks on the one-slot channel until the reader takes the earlier status. MarkClosed makes a
 * pending or later Publish return false while what was already queued stays readable. Close lets
 * the reader drain the queue and then get ErrChanClosed. Every receive goes through RecvWithin,
 * whose timeout context turns a stuck queue into a failed test, and Status builds a firmware
 * status with only its state and error set.
 */
#include "cmserver/updatehandler.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace nuv::cmserver {
namespace {

using namespace std::chrono_literals;

// Every wait of a test ends here at the latest: a fault fails instead of hanging.
constexpr auto cWait = 10s;

nuverrors::Result<UpdateFOTAStatus> RecvWithin(sync::Chan<UpdateFOTAStatus>& chan)
{
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
    auto res = chan.Recv(ctx);
    // Cancelling right after Recv ends the timeout context; res already holds the received status
    // or the error, such as a timeout after cWait.
    cancel();
    return res;
}

UpdateFOTAStatus Status(UpdateState state, std::string err = {})
{
    UpdateFOTAStatus status;
    status.State = state;
    status.Error = std::move(err);
    return status;
}

TEST(UpdateState, NumbersAndTexts)
{
    const struct {
        UpdateState state;
        int number;
        const char* text;
    } cases[] = {
        {UpdateState::NoUpdate, 0, "no update"},
        {UpdateState::Downloading, 1, "downloading"},
        {UpdateState::ReadyToUpdate, 2, "ready to update"},
        {UpdateState::Updating, 3, "updating"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.state), c.number);
        EXPECT_EQ(String(c.state), c.text);
        EXPECT_EQ(fmt::format("{}", c.state), c.text);
    }
}

TEST(StatusQueue, PublisherWaitsForTheReader)
{
    StatusQueue<UpdateFOTAStatus> queue;
    auto& channel = queue.Channel();
    // With room for one status, the first Publish fills the channel, so the second one below has
    // to wait.
    EXPECT_EQ(channel.Capacity(), 1u);
    ASSERT_TRUE(queue.Publish(Status(UpdateState::Downloading)));

    std::atomic<bool> published {false};
    // With Downloading still unread, this Publish can only finish after the first RecvWithin frees
    // the slot.
    std::jthread publisher([&] { published = queue.Publish(Status(UpdateState::ReadyToUpdate)); });
    auto first = RecvWithin(channel);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->State, UpdateState::Downloading);
    auto second = RecvWithin(channel);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->State, UpdateState::ReadyToUpdate);
    publisher.join();
    EXPECT_TRUE(published);
}

TEST(StatusQueue, MarkClosedEndsAWaitingPublication)
{
    StatusQueue<UpdateFOTAStatus> queue;
    ASSERT_TRUE(queue.Publish(Status(UpdateState::Downloading)));

    // Whether it is already waiting or not when the mark comes, it drops its status.
    std::atomic<bool> published {true};
    std::jthread publisher([&] { published = queue.Publish(Status(UpdateState::NoUpdate, "update timeout")); });
    queue.MarkClosed();
    publisher.join();
    EXPECT_FALSE(published);

    // The unread status stays; nothing is published after the mark, even with room.
    auto left = RecvWithin(queue.Channel());
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->State, UpdateState::Downloading);
    EXPECT_FALSE(queue.Publish(Status(UpdateState::Updating)));
    // Size 0 shows that the rejected Updating status never reached the channel, though the slot
    // was free.
    EXPECT_EQ(queue.Channel().Size(), 0u);
}

TEST(StatusQueue, CloseTellsTheReaderNoMoreFollow)
{
    StatusQueue<UpdateFOTAStatus> queue;
    auto* channel = &queue.Channel();
    ASSERT_TRUE(queue.Publish(Status(UpdateState::Updating)));
    // The second Close checks that closing is idempotent, and the channel object stays the same
    // afterwards.
    queue.Close();
    queue.Close();
    EXPECT_EQ(&queue.Channel(), channel);

    auto last = RecvWithin(*channel);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->State, UpdateState::Updating);
    // Once the queued status is drained, Recv fails with ErrChanClosed rather than waiting out
    // cWait.
    auto end = RecvWithin(*channel);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(nuverrors::Is(end.error(), sync::ErrChanClosed));
    EXPECT_FALSE(queue.Publish(Status(UpdateState::NoUpdate)));
}

} // namespace
} // namespace nuv::cmserver
