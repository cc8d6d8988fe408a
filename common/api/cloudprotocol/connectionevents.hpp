// What the cloud link tells those who follow its state.
#pragma once

namespace nuv::cloudprotocol {

// Told of every connection and disconnection, synchronously and under the
// cloud link's own lock, in subscription order: it must not call the link.
class ConnectionEventsConsumer {
public:
    virtual ~ConnectionEventsConsumer() = default;
    virtual void CloudConnected() = 0;
    virtual void CloudDisconnected() = 0;
};

} // namespace nuv::cloudprotocol
