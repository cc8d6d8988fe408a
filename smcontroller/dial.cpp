#include "smcontroller/dial.hpp"

#include <optional>
#include <stop_token>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>

#include "common/log/log.hpp"

namespace nuv::smcontroller {

namespace {

gpr_timespec never() { return gpr_inf_future(GPR_CLOCK_REALTIME); }

} // namespace

nuverrors::Result<std::shared_ptr<grpc::Channel>> Dial(const sync::Context& ctx, const std::string& url,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, const DialWakeObserver& onWake)
{
    if (url.empty()) {
        return nuverrors::New("no server URL");
    }
    auto channel = grpc::CreateChannel(url, creds);
    if (!channel) {
        return nuverrors::Errorf("can't make a channel to {}", log::MaskURL(url));
    }

    // A watch of the connectivity has no deadline; the stop fires an alarm on
    // the same queue, which wakes the wait at once.
    grpc::CompletionQueue queue;
    grpc::Alarm stopAlarm;
    int changedTag = 0;
    int stopTag = 0;
    stopAlarm.Set(&queue, never(), &stopTag);
    bool watching = false;
    nuverrors::Result<std::shared_ptr<grpc::Channel>> result = nuverrors::New("not connected");
    {
        std::stop_callback stop(ctx.StopToken(), [&stopAlarm] { stopAlarm.Cancel(); });
        // The state a wake is told of is the one the wait goes on from: a
        // change that comes between the wake and that look is not lost.
        std::optional<bool> woken;
        for (;;) {
            auto state = channel->GetState(true);
            if (woken && onWake) {
                onWake(state, *woken);
            }
            if (state == GRPC_CHANNEL_READY) {
                result = channel;
                break;
            }
            if (state == GRPC_CHANNEL_SHUTDOWN) {
                result = nuverrors::Errorf("connection to {} shut down", log::MaskURL(url));
                break;
            }
            channel->NotifyOnStateChange(state, never(), &queue, &changedTag);
            watching = true;
            void* tag = nullptr;
            bool ok = false;
            if (!queue.Next(&tag, &ok)) {
                result = nuverrors::New("connection wait ended");
                break;
            }
            if (tag == &stopTag) {
                result = nuverrors::Wrap(ctx.Err());
                break;
            }
            watching = false;
            woken = ok;
        }
    }

    // Nothing may stay pending on the queue: the alarm fires now, and a watch
    // still open ends once its channel is gone.
    stopAlarm.Cancel();
    if (watching) {
        channel.reset();
    }
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {}
    return result;
}

} // namespace nuv::smcontroller
