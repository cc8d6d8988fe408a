// What the cloud link tells those who follow its state, and the one way a
// component follows it.
#pragma once

#include <atomic>
#include <mutex>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::cloudprotocol {

// Told of every connection and disconnection, synchronously and under the
// cloud link's own lock, in subscription order: it must not call the link.
class ConnectionEventsConsumer {
public:
    virtual ~ConnectionEventsConsumer() = default;
    virtual void CloudConnected() = 0;
    virtual void CloudDisconnected() = 0;
};

// The subscription side of the cloud link, as each follower's own interface
// of the link declares it (by deriving from this).
class ConnectionEventsSource {
public:
    virtual ~ConnectionEventsSource() = default;
    virtual nuverrors::Error SubscribeForConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
    virtual nuverrors::Error UnsubscribeFromConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
};

// A component that follows the link's state derives from this: it subscribes
// in New, reads the connected flag, and unsubscribes once in Close. The flag
// is atomic and the events take no lock, so the link may deliver them while
// the component holds any lock of its own.
class ConnectionFollower : public ConnectionEventsConsumer {
public:
    void CloudConnected() final { mConnected.store(true); }
    void CloudDisconnected() final { mConnected.store(false); }

protected:
    ConnectionFollower() = default;
    ConnectionFollower(const ConnectionFollower&) = delete;
    ConnectionFollower& operator=(const ConnectionFollower&) = delete;
    // Not by itself: the component unsubscribes in Close, before its tasks end.
    ~ConnectionFollower() override = default;

    bool cloudConnected() const { return mConnected.load(); }

    // The source's refusal is returned as it is; then nothing is left to undo.
    nuverrors::Error subscribe(ConnectionEventsSource& source);
    // Once, after a successful subscribe; later calls do nothing. A refusal is
    // logged: the component closes anyway.
    void unsubscribe();

private:
    std::mutex mMutex; // guards mSource
    ConnectionEventsSource* mSource = nullptr;
    std::atomic<bool> mConnected {false};
};

} // namespace nuv::cloudprotocol
