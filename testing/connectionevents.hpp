// The subscription side of a fake cloud link: keeps the one subscriber, or
// refuses with the errors a test sets.
#pragma once

#include <mutex>

#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/nuverrors/nuverrors.hpp"

namespace nuv::testing {

// Sender: a component's own interface of the cloud link, with the two
// subscription operations; the fake adds its sending operations.
template <class Sender>
class SubscribingFake : public Sender {
public:
    nuverrors::Error SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override
    {
        std::lock_guard lock(mSubscriptionMutex);
        if (mSubscribeErr) {
            return mSubscribeErr;
        }
        mConsumer = &consumer;
        return {};
    }

    nuverrors::Error UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override
    {
        std::lock_guard lock(mSubscriptionMutex);
        if (mConsumer != &consumer) {
            return nuverrors::Plain("not subscribed");
        }
        mConsumer = nullptr;
        return mUnsubscribeErr;
    }

    cloudprotocol::ConnectionEventsConsumer* Consumer()
    {
        std::lock_guard lock(mSubscriptionMutex);
        return mConsumer;
    }

    // Set before the component subscribes or unsubscribes.
    nuverrors::Error mSubscribeErr;
    nuverrors::Error mUnsubscribeErr;

private:
    std::mutex mSubscriptionMutex;
    cloudprotocol::ConnectionEventsConsumer* mConsumer = nullptr;
};

} // namespace nuv::testing
