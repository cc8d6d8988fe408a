/*
 * Tests ConnectionFollower against a fake source whose Consumer() names the consumer it holds.
 * Events go through that pointer, as the link would send them. The fake's subscribe and
 * unsubscribe errors are set to check two things: a refused subscribe leaves the follower free to
 * try again, and a refused unsubscribe is logged only once.
 */
#include "common/api/cloudprotocol/connectionevents.hpp"

#include <gtest/gtest.h>

#include "testing/connectionevents.hpp"
#include "testing/logcapture.hpp"

namespace nuv::cloudprotocol {
namespace {

using Source = testing::SubscribingFake<ConnectionEventsSource>;

// Brings the protected members into public view so the tests can call them.
class Follower final : public ConnectionFollower {
public:
    using ConnectionFollower::cloudConnected;
    using ConnectionFollower::subscribe;
    using ConnectionFollower::unsubscribe;
};

// Only the prefix is searched, because unsubscribe logs this text followed by the source's error.
constexpr std::string_view cUnsubscribeLog = "Can't unsubscribe from connection events";

TEST(ConnectionFollower, FollowsTheLinkFromSubscribeToOneUnsubscribe)
{
    testing::LogCapture logs;
    Source source;
    Follower follower;

    // An empty Error is success: subscribe returns {} once the source accepts.
    ASSERT_FALSE(follower.subscribe(source));
    ASSERT_EQ(source.Consumer(), &follower);
    EXPECT_FALSE(follower.cloudConnected());
    source.Consumer()->CloudConnected();
    EXPECT_TRUE(follower.cloudConnected());
    source.Consumer()->CloudDisconnected();
    EXPECT_FALSE(follower.cloudConnected());

    // Refused under mMutex, before the source is called, because mSource is already set.
    auto again = follower.subscribe(source);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Text(), "already subscribed");

    follower.unsubscribe();
    EXPECT_EQ(source.Consumer(), nullptr);
    // The fake refuses a consumer it does not hold: a second call would be logged.
    follower.unsubscribe();
    // The first call swapped mSource to null, so the second returned before reaching the fake.
    EXPECT_EQ(logs.Text().find(cUnsubscribeLog), std::string::npos) << logs.Text();
}

TEST(ConnectionFollower, ARefusedSubscribeLeavesNothingToUndo)
{
    testing::LogCapture logs;
    Source source;
    source.mSubscribeErr = nuverrors::Plain("already subscribed");
    Follower follower;

    auto err = follower.subscribe(source);
    EXPECT_TRUE(nuverrors::Is(err, source.mSubscribeErr));
    // mSource was never set, so unsubscribe returns at once and nothing is logged.
    follower.unsubscribe();
    EXPECT_EQ(logs.Text().find(cUnsubscribeLog), std::string::npos) << logs.Text();

    // It may try again once the source takes it.
    source.mSubscribeErr = {};
    // This works because the refused attempt left mSource null.
    ASSERT_FALSE(follower.subscribe(source));
    EXPECT_EQ(source.Consumer(), &follower);
    follower.unsubscribe();
}

TEST(ConnectionFollower, ARefusedUnsubscribeIsLoggedOnce)
{
    testing::LogCapture logs;
    Source source;
    Follower follower;
    ASSERT_FALSE(follower.subscribe(source));
    // Set after subscribing, so that only the unsubscribe is refused.
    source.mUnsubscribeErr = nuverrors::Plain("link gone");

    follower.unsubscribe();
    follower.unsubscribe();
    auto text = logs.Text();
    auto first = text.find(cUnsubscribeLog);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("link gone", first), std::string::npos) << text;
    // Searching again from first + 1 shows the second call, which found mSource already null,
    // logged nothing.
    EXPECT_EQ(text.find(cUnsubscribeLog, first + 1), std::string::npos) << text;
}

} // namespace
} // namespace nuv::cloudprotocol
