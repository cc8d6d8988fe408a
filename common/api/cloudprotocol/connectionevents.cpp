#include "common/api/cloudprotocol/connectionevents.hpp"

#include <utility>

#include "common/log/log.hpp"

namespace nuv::cloudprotocol {

nuverrors::Error ConnectionFollower::subscribe(ConnectionEventsSource& source)
{
    {
        std::lock_guard lock(mMutex);
        if (mSource != nullptr) {
            return nuverrors::New("already subscribed");
        }
    }
    // Without the lock: the link tells of events under its own lock, and
    // subscribing takes that lock.
    if (auto err = source.SubscribeForConnectionEvents(*this)) {
        return err;
    }
    std::lock_guard lock(mMutex);
    mSource = &source;
    return {};
}

void ConnectionFollower::unsubscribe()
{
    ConnectionEventsSource* source = nullptr;
    {
        std::lock_guard lock(mMutex);
        source = std::exchange(mSource, nullptr);
    }
    if (source == nullptr) {
        return;
    }
    if (auto err = source->UnsubscribeFromConnectionEvents(*this)) {
        log::Errorf("Can't unsubscribe from connection events: {}", err);
    }
}

} // namespace nuv::cloudprotocol
