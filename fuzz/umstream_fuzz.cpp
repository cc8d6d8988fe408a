// One update manager's stream as its handler serves it, against the handler's
// table run by hand. The first byte is the state the manager reports at
// connection; then each step is one byte (and what it needs):
//   0-4: the manager sends IDLE, PREPARED, UPDATED, FAILED or another state,
//        with a few components;
//   5-8: the controller commands PrepareUpdate (with packages), StartUpdate,
//        StartApply or StartRevert;
//   9:   the stream starts or stops refusing writes.
// After every step: the handler is in the state the table gives, a command is
// refused exactly when the table refuses it, every status the table accepts
// (and only those) reached the controller in order, and the stream carries
// exactly the commands the table sends, a prepare with its packages; a command
// the stream refuses posts the manager as "FAILED" and takes the UpdateError
// path where the table allows it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fuzzcheck.hpp"
#include "quietlog.hpp"
#include "umstatus.hpp"
#include "umcontroller/umserver.hpp"

namespace um = nuv::umcontroller;
namespace umpb = ::updatemanager::v1;
using fuzzcheck::Check;
using S = um::HandlerState;

namespace {

// The manager's side: each status is taken by the handler's receive task, and
// Deliver returns once the task has dealt with it (it reads again).
class Stream : public um::UmHandler::Stream {
public:
    void SendInitialMetadata() override {}
    bool NextMessageSize(uint32_t* size) override
    {
        *size = 1 << 20;
        return true;
    }

    bool Write(const umpb::CMMessages& msg, grpc::WriteOptions) override
    {
        std::lock_guard lock(mMutex);
        if (mRefuse) {
            return false;
        }
        mWritten.push_back(msg);
        return true;
    }

    // Coming back to Read means the receive task has finished with every status it took, so mDone
    // catches up with mTaken and wakes a waiting Deliver. It then blocks until a status is pending
    // or Close is called; once closed with nothing pending it returns false.
    bool Read(umpb::UpdateStatus* msg) override
    {
        std::unique_lock lock(mMutex);
        mDone = mTaken;
        mCond.notify_all();
        mCond.wait(lock, [&] { return !mPending.empty() || mClosed; });
        if (mPending.empty()) {
            return false;
        }
        *msg = std::move(mPending.front());
        mPending.pop_front();
        ++mTaken;
        return true;
    }

    // Returns only after the receive task has taken this status and come back to Read, so the
    // handler's state is settled before the step's checks. Example: the first call sets mDelivered
    // to 1; Read takes the status (mTaken 1), and the next Read sets mDone to 1, releasing this
    // call. It needs the handler to be reading.
    void Deliver(umpb::UpdateStatus msg)
    {
        std::unique_lock lock(mMutex);
        mPending.push_back(std::move(msg));
        auto want = ++mDelivered;
        mCond.notify_all();
        mCond.wait(lock, [&] { return mDone == want; });
    }

    void Close()
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
        mCond.notify_all();
    }

    void Refuse(bool refuse)
    {
        std::lock_guard lock(mMutex);
        mRefuse = refuse;
    }

    // Hands over and clears the commands written since the last call, so each step sees only its
    // own writes.
    std::vector<umpb::CMMessages> TakeWritten()
    {
        std::lock_guard lock(mMutex);
        return std::exchange(mWritten, {});
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<umpb::UpdateStatus> mPending;
    // Statuses handed to Deliver, counted from 1.
    size_t mDelivered = 0;
    // Statuses Read has taken out of mPending.
    size_t mTaken = 0;
    // Statuses the receive task has finished with, set from mTaken at each Read.
    size_t mDone = 0;
    bool mClosed = false;
    bool mRefuse = false;
    std::vector<umpb::CMMessages> mWritten;
};

// The command a state writes on entry; Nothing for the states entered without one.
enum class Sent { Nothing, Prepare, Start, Apply, Revert };

// The handler's table.
struct Model {
    S state = S::Idle;
    bool refuse = false;
    std::vector<um::UmStatus> posted;
    std::vector<Sent> sent;

    // The state an event leads to from `from`, or nothing where the handler must refuse it; the
    // event numbers are the values the main loop's cEvents tables hold.
    static std::optional<S> next(S from, int event)
    {
        // Events: 0 PrepareUpdate, 1 PrepareSuccess, 2 StartUpdate, 3 UpdateSuccess,
        // 4 StartApply, 5 IdleState, 6 UpdateError, 7 StartRevert.
        switch (event) {
        case 0:
            return from == S::Idle ? std::optional(S::WaitForPrepareResp) : std::nullopt;
        case 1:
            return from == S::WaitForPrepareResp ? std::optional(S::WaitForStartUpdate) : std::nullopt;
        case 2:
            return from == S::WaitForStartUpdate ? std::optional(S::WaitForUpdateStatus) : std::nullopt;
        case 3:
            return from == S::WaitForUpdateStatus ? std::optional(S::WaitForApply) : std::nullopt;
        case 4:
            return from == S::WaitForApply ? std::optional(S::WaitForApplyStatus) : std::nullopt;
        case 5:
            return from == S::WaitForApplyStatus || from == S::WaitForRevertStatus ? std::optional(S::Idle)
                                                                                   : std::nullopt;
        case 6:
            return from == S::WaitForPrepareResp || from == S::WaitForUpdateStatus ? std::optional(S::WaitForRevert)
                                                                                   : std::nullopt;
        default:
            return from == S::WaitForRevert || from == S::WaitForStartUpdate || from == S::WaitForApply
                     ? std::optional(S::WaitForRevertStatus)
                     : std::nullopt;
        }
    }

    // Only the four waiting states below write a command when entered.
    static Sent sends(S entered)
    {
        switch (entered) {
        case S::WaitForPrepareResp:
            return Sent::Prepare;
        case S::WaitForUpdateStatus:
            return Sent::Start;
        case S::WaitForApplyStatus:
            return Sent::Apply;
        case S::WaitForRevertStatus:
            return Sent::Revert;
        default:
            return Sent::Nothing;
        }
    }

    // Whether the event was taken.
    bool fire(int event, const std::optional<um::UmStatus>& status)
    {
        auto to = next(state, event);
        if (!to) {
            return false;
        }
        // Events 1, 3, 5 and 6 are statuses from the manager and reach the controller; an
        // UpdateError without a status, fired after a refused write, posts a bare cUmFailed status
        // instead.
        if (event == 1 || event == 3 || event == 5 || event == 6) {
            posted.push_back(status.value_or(um::UmStatus {.umState = um::cUmFailed, .componsStatus = {}}));
        }
        state = *to;
        // A command the stream refuses is not recorded; UpdateError is fired instead, which moves
        // on only from WaitForPrepareResp or WaitForUpdateStatus. Example: in Idle with refuse
        // set, PrepareUpdate enters WaitForPrepareResp, the write fails, and UpdateError posts
        // FAILED and enters WaitForRevert; a refused StartApply stays in WaitForApplyStatus with
        // nothing posted.
        if (auto s = sends(state); s != Sent::Nothing) {
            if (!refuse) {
                sent.push_back(s);
            } else {
                fire(6, std::nullopt);
            }
        }
        // The event counts as taken even when its command's write failed.
        return true;
    }
};

// IDLE and any value other than PREPARED, UPDATED or FAILED start the handler in Idle.
S initialState(int reported)
{
    switch (reported) {
    case umpb::PREPARED:
        return S::WaitForStartUpdate;
    case umpb::UPDATED:
        return S::WaitForApply;
    case umpb::FAILED:
        return S::WaitForRevert;
    default:
        return S::Idle;
    }
}

// The status of manager "um" with 0 to 2 components from input bytes. A component whose low two
// bits are 0 gets an empty ID, which PlainUmStatus leaves out. Example: b = 0x2D gives ID c1,
// vendor version v2, nuv version 11 and status 11 % 4 = 3.
umpb::UpdateStatus status(fuzzcheck::Input& in, int state)
{
    umpb::UpdateStatus msg;
    msg.set_um_id("um");
    msg.set_um_state(static_cast<umpb::UmState>(state));
    msg.set_error("e" + std::to_string(state));
    for (int n = in.Byte() % 3; n > 0; --n) {
        uint8_t b = in.Byte();
        auto* c = msg.add_components();
        c->set_id((b & 3) == 0 ? "" : "c" + std::to_string(b & 3));
        c->set_vendor_version("v" + std::to_string(b >> 4));
        c->set_nuv_version(b >> 2);
        c->set_status(static_cast<umpb::ComponentStatus>((b >> 2) % 4));
    }
    return msg;
}

// Every field of a package comes from one byte, so samePrepare can compare each field of the
// written prepare with it.
std::vector<nuv::nuvtypes::SystemComponent> packages(fuzzcheck::Input& in)
{
    std::vector<nuv::nuvtypes::SystemComponent> out;
    for (int n = in.Byte() % 3; n > 0; --n) {
        uint8_t b = in.Byte();
        out.push_back({.id = "c" + std::to_string(b & 3),
            .vendorVersion = "v" + std::to_string(b >> 4),
            .nuvVersion = b,
            .annotations = "{}",
            .url = "https://files/" + std::to_string(b),
            .sha256 = {b, 1},
            .sha512 = {b, 2},
            .size = b * 1000U});
    }
    return out;
}

// True only when msg is a prepare carrying exactly these packages in this order, the hashes
// compared as byte strings.
bool samePrepare(const umpb::CMMessages& msg, const std::vector<nuv::nuvtypes::SystemComponent>& want)
{
    if (msg.CMMessage_case() != umpb::CMMessages::kPrepareUpdate
        || msg.prepare_update().components_size() != static_cast<int>(want.size())) {
        return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& c = msg.prepare_update().components(static_cast<int>(i));
        const auto& w = want[i];
        if (c.id() != w.id || c.vendor_version() != w.vendorVersion || c.nuv_version() != w.nuvVersion
            || c.annotations() != w.annotations || c.url() != w.url
            || c.sha256() != std::string(w.sha256.begin(), w.sha256.end())
            || c.sha512() != std::string(w.sha512.begin(), w.sha512.end()) || c.size() != w.size) {
            return false;
        }
    }
    return true;
}

// Sent::Nothing never reaches here, since the table records only commands.
umpb::CMMessages::CMMessageCase caseOf(Sent s)
{
    switch (s) {
    case Sent::Prepare:
        return umpb::CMMessages::kPrepareUpdate;
    case Sent::Start:
        return umpb::CMMessages::kStartUpdate;
    case Sent::Apply:
        return umpb::CMMessages::kApplyUpdate;
    default:
        return umpb::CMMessages::kRevertUpdate;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    // The state at connection, 0 to 4, read as in the first status step.
    int reported = in.Byte() % 5;
    // Each step posts at most one status (a status step fires one event, a command step posts only
    // through a refused write's UpdateError), so the 64 steps stay within the 1024 posts.
    auto queue = std::make_shared<um::ControllerQueue>(1024);
    Stream stream;
    auto handler = um::UmHandler::newUmHandler("um", stream, queue, reported);
    Model model {.state = initialState(reported), .refuse = false, .posted = {}, .sent = {}};
    Check(handler->State() == model.state, "the handler starts in another state");

    // Steps stop at 64 or when the input runs out.
    for (int steps = 0; !in.Empty() && steps < 64; ++steps) {
        uint8_t op = in.Byte() % 10;
        size_t sentBefore = model.sent.size();
        std::vector<nuv::nuvtypes::SystemComponent> prepared;
        if (op <= 4) {
            // Op 4 sends a state of 4 to 7, which the table takes as no event; the handler still
            // receives it.
            int state = op == 4 ? 4 + in.Byte() % 4 : op;
            auto msg = status(in, state);
            static constexpr int cEvents[] = {5, 1, 3, 6};
            // The table fires with the same plain reading the controller's post is compared with,
            // so a status whose event is refused is posted by neither.
            if (state < 4) {
                model.fire(cEvents[state], fuzzcheck::PlainUmStatus(msg));
            }
            stream.Deliver(std::move(msg));
        } else if (op <= 8) {
            static constexpr int cEvents[] = {0, 2, 4, 7};
            nuv::nuverrors::Error err;
            if (op == 5) {
                prepared = packages(in);
                err = handler->PrepareUpdate(prepared);
            } else if (op == 6) {
                err = handler->StartUpdate();
            } else if (op == 7) {
                err = handler->StartApply();
            } else {
                err = handler->StartRevert();
            }
            // Commands carry no status; the table posts for them only when their write is refused.
            bool taken = model.fire(cEvents[op - 5], std::nullopt);
            // An empty error means the handler took the command.
            Check(!err == taken, [&] { return "command " + std::to_string(op - 5) + (taken ? " refused" : " taken"); });
        } else {
            model.refuse = !model.refuse;
            stream.Refuse(model.refuse);
        }

        Check(handler->State() == model.state,
            [&] { return "after step " + std::to_string(steps) + " the handler is in another state"; });
        auto written = stream.TakeWritten();
        // sentBefore marks where this step's commands start in the table's list.
        Check(written.size() == model.sent.size() - sentBefore, "the stream carries another number of commands");
        for (size_t i = 0; i < written.size(); ++i) {
            auto want = model.sent[sentBefore + i];
            Check(written[i].CMMessage_case() == caseOf(want), "the stream carries another command");
            // Only PrepareUpdate enters WaitForPrepareResp, so a prepare is written only in an op
            // 5 step, where prepared holds its packages.
            if (want == Sent::Prepare) {
                Check(samePrepare(written[i], prepared), "a prepare carries other packages");
            }
        }
    }

    // Closing makes the receive task's waiting Read return false; the posts are then drained and
    // compared in order with the table's.
    stream.Close();
    std::vector<um::UmStatus> posted;
    // Every post must be a status update naming this manager and this handler.
    while (auto msg = queue->TryRecv()) {
        Check(msg->umID == "um" && msg->handler == handler && msg->requestType == um::RequestType::UmStatusUpdate,
            "a post names another manager, handler or kind");
        posted.push_back(std::move(msg->status));
    }
    Check(posted == model.posted, [&] {
        return "the controller got " + std::to_string(posted.size()) + " statuses, the table posts "
             + std::to_string(model.posted.size());
    });
    return 0;
}
