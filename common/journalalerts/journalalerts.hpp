// The journal watcher: reads the local systemd journal and turns its serious
// entries into alerts, remembering how far it has read as a journal cursor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/journalalerts/alerttext.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/ticker.hpp"
#include "common/sync/time.hpp"
#include "common/utils/fs/fs.hpp"

namespace re2 {
class RE2;
}

namespace nuv::journalalerts {

// Takes the alerts (the alerts batcher); may hold the reader up to its own timeout.
class AlertSender {
public:
    virtual ~AlertSender() = default;
    virtual void SendAlert(const cloudprotocol::AlertItem& alert) = 0;
};

// Keeps the read position across restarts (the store).
class CursorStorage {
public:
    virtual ~CursorStorage() = default;
    virtual nuverrors::Error SetJournalCursor(const std::string& cursor) = 0;
    // Empty when none was stored.
    virtual nuverrors::Result<std::string> GetJournalCursor() = 0;
};

struct InstanceInfo {
    cloudprotocol::InstanceIdent ident;
    uint64_t version = 0;
};

// Would let entries of service-instance units become instance alerts; the
// daemon passes none, and the watcher does not call it.
class InstanceInfoProvider {
public:
    virtual ~InstanceInfoProvider() = default;
    virtual nuverrors::Result<InstanceInfo> GetInstanceInfoByID(const std::string& instanceID) = 0;
};

// The platform's own daemons, tried in this order as parts of a unit name.
inline constexpr std::array<std::string_view, 5> cCoreComponents = {
    "nuv-servicemanager", "nuv-updatemanager", "nuv-iamanager", "nuv-communicationmanager", "nuv-vis"};

struct Options {
    // Regular expressions (RE2, searched anywhere in the message): a system
    // alert whose message matches one of them is not sent.
    std::vector<std::string> filter;
    // Highest syslog priority (0 emergency ... 7 debug) of systemd's own
    // messages about units that are reported.
    int64_t serviceAlertPriority = 0;
    // Highest syslog priority of any other entry that is reported.
    int64_t systemAlertPriority = 0;
    // A directory of journal files to read instead of this machine's local journal.
    std::string journalDirectory;
    // Where sd-journal comes from.
    std::string library = "libsystemd.so.0";
    // How often the read position is stored.
    std::chrono::nanoseconds cursorStorePeriod {std::chrono::seconds(10)};
    // The longest wait for journal changes between two checks of the store period.
    std::chrono::nanoseconds waitTimeout {std::chrono::seconds(1)};
};

class SystemJournal;

class JournalAlerts {
public:
    // Compiles the filters (bad ones are logged and left out), opens the
    // journal, positions it after the stored cursor (or after the newest
    // entry without one) and starts the reader task. A journal that cannot be
    // opened or positioned, or a cursor that cannot be read, fails New.
    static nuverrors::Result<std::unique_ptr<JournalAlerts>> New(InstanceInfoProvider* instanceProvider,
        CursorStorage& cursorStorage, AlertSender& sender, sync::Clock& clock, Options opts = {});

    JournalAlerts(const JournalAlerts&) = delete;
    JournalAlerts& operator=(const JournalAlerts&) = delete;
    ~JournalAlerts();

    // Ends the reader task, stores the cursor and closes the journal. Idempotent.
    void Close();

private:
    JournalAlerts(InstanceInfoProvider* instanceProvider, CursorStorage& cursorStorage, AlertSender& sender,
        sync::Clock& clock, Options opts);

    nuverrors::Error setupJournal();
    void run(const sync::Context& ctx);
    // Sends what the entries after the current one say; stops early when ctx ends.
    nuverrors::Error processJournal(const sync::Context& ctx);
    nuverrors::Error processEntry();
    // 0 for no change by the deadline, more for changes, a negative errno on failure.
    int waitJournal(const sync::Context& ctx, sync::TimePoint deadline);
    void storeCursor(std::string_view failure);
    bool filtered(std::string_view message) const;

    InstanceInfoProvider* const mInstanceProvider;
    CursorStorage& mCursorStorage;
    AlertSender& mSender;
    sync::Clock& mClock;
    const Options mOptions;
    sync::Ticker mCursorStoreTicker; // of cursorStorePeriod; only the reader task uses it

    std::vector<std::unique_ptr<re2::RE2>> mFilterRegexp;
    std::unique_ptr<SystemJournal> mJournal;
    fs::UniqueFd mWake; // ends a wait for journal changes
    // The entry the journal stands on has not been read yet: the stored
    // cursor's entry was gone and seeking landed on the one after it.
    bool mPendingCurrent = false;

    std::once_flag mCloseOnce;
    bool mStarted = false;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::journalalerts
