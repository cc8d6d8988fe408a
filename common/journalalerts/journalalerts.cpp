/*
 * Reads the systemd journal through libsystemd, loaded at run time, and turns chosen entries into
 * alerts. SystemJournal owns the library handle, the open journal and the resolved function
 * pointers. JournalAlerts::New checks the options, compiles the filters and calls setupJournal,
 * which opens the journal, adds the matches and places the read position; then it starts run on a
 * task. run alternates cursor stores on the ticker, processJournal (step to each new entry, then
 * processEntry) and waitJournal (poll on the journal descriptor and an eventfd). Close cancels and
 * waits for that task before it stores the cursor and closes the journal, so after New only the
 * task touches mJournal.
 */
#include "common/journalalerts/journalalerts.hpp"
#include "common/journalalerts/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <re2/re2.h>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::journalalerts {

namespace {

// Compared with _SYSTEMD_UNIT in EntryAlert and also added as a journal match, so systemd's own
// messages reach EntryAlert whatever their priority.
constexpr std::string_view cInitScope = "init.scope";
constexpr std::string_view cMessagePrefix = "MESSAGE=";

// sd-journal returns negative errno values; negating gives the positive code system_category
// expects, e.g. -2 gives "No such file or directory".
std::string errnoText(int negErrno) { return std::system_category().message(-negErrno); }

nuverrors::Error journalError(std::string_view what, int r)
{
    return nuverrors::Errorf("can't {}: {}", what, errnoText(r));
}

// The time point keeps the microseconds, while the UTC offset is the local zone's at that whole
// second, taken from tm_gmtoff (seconds east). For example, 1700000123456789 under CET gives an
// offset of 3600, shown as +01:00.
json::Timestamp localTimestamp(uint64_t realtimeUsec)
{
    auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(realtimeUsec));
    auto secs = static_cast<time_t>(realtimeUsec / 1000000);
    std::tm tm {};
    localtime_r(&secs, &tm);
    return json::Timestamp::FromSysTime(tp, static_cast<int32_t>(tm.tm_gmtoff));
}

// Stores the address of name in lib into the function pointer fn. The copy goes through memcpy
// because standard C++ has no plain cast from void* to a function pointer, and the static_assert
// keeps both the same size. On a missing symbol fn is left unchanged and the error names the
// symbol.
template <class F>
nuverrors::Error loadSymbol(void* lib, const char* name, F& fn)
{
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
        return nuverrors::Errorf("no {} in the systemd library", name);
    }
    static_assert(sizeof(fn) == sizeof(sym));
    std::memcpy(static_cast<void*>(&fn), static_cast<const void*>(&sym), sizeof(fn));
    return {};
}

} // namespace

// Prefixes are tried in table order, and bit i of mFound marks field i as taken, so a repeat of a
// field is ignored. An item that matches a prefix ends the search, and items matching none are
// dropped. "UNIT=" does not collide with "_SYSTEMD_UNIT=" because starts_with compares from the
// first byte.
void EntryReader::Add(std::string_view item)
{
    static constexpr std::pair<std::string_view, std::string EntryFields::*> cFields[] = {
        {"_SYSTEMD_UNIT=", &EntryFields::unit},
        {"PRIORITY=", &EntryFields::priority},
        {"UNIT=", &EntryFields::about},
        {"_SYSTEMD_CGROUP=", &EntryFields::cgroup},
        {cMessagePrefix, &EntryFields::message},
    };
    for (size_t i = 0; i < std::size(cFields); ++i) {
        const auto& [prefix, field] = cFields[i];
        if (item.starts_with(prefix)) {
            if ((mFound & (1U << i)) == 0) {
                // The value is everything after '=' and may be empty; it is copied out of the
                // item.
                mFields.*field = item.substr(prefix.size());
                mFound |= 1U << i;
            }
            return;
        }
    }
}

// Only systemd's own entries are checked for priority here; the priority of any other entry was
// already limited by the journal matches in setupJournal.
std::optional<cloudprotocol::AlertItem> EntryAlert(
    EntryFields fields, int64_t serviceAlertPriority, const std::function<bool(std::string_view)>& filtered)
{
    std::string unit = std::move(fields.unit);
    if (unit == cInitScope) {
        // systemd's own message about a unit: reported within serviceAlertPriority.
        int priority = 0;
        const auto& text = fields.priority;
        // For example, with serviceAlertPriority 4, "4" passes, while "5", "high", "4x" or an
        // empty field yields no alert.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), priority);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty() || priority > serviceAlertPriority) {
            return std::nullopt;
        }
        // An init.scope entry without UNIT leaves unit empty, so it falls through to its control
        // group, e.g. "/init.scope", and becomes a system alert.
        unit = std::move(fields.about);
    }
    if (unit.empty()) {
        unit = std::move(fields.cgroup);
        if (unit.empty()) {
            return std::nullopt;
        }
    }

    cloudprotocol::AlertItem alert;
    // The text is made valid and cut before either branch, so both filters and both alert kinds
    // see the same cut message.
    auto message = AlertText(fields.message);
    // The first table entry found anywhere in the unit wins: "nuv-vis-nuv-iamanager.service" gives
    // nuv-iamanager, which comes before nuv-vis in the table. A unit taken from the control group
    // path matches the same way.
    auto core = std::ranges::find_if(cCoreComponents, [&](std::string_view c) { return unit.find(c) != unit.npos; });
    if (core != cCoreComponents.end()) {
        alert.tag = cloudprotocol::cAlertTagCoreAlert;
        alert.payload = cloudprotocol::CoreAlert {std::string(*core), std::move(message)};
    } else {
        // Filters apply only to system alerts; a core alert is sent whatever its message says.
        if (filtered(message)) {
            return std::nullopt;
        }
        alert.tag = cloudprotocol::cAlertTagSystemAlert;
        alert.payload = cloudprotocol::SystemAlert {std::move(message)};
    }
    return alert;
}

// sd-journal through the dynamic loader: the daemon starts, and only the
// watcher fails, on a system whose libsystemd lacks what it needs.
class SystemJournal {
public:
    // RTLD_NOW binds the library at load time, and load then resolves every pointer, so a missing
    // symbol fails Open before any journal call. An empty journalDirectory opens this machine's
    // local journal only; otherwise the path is checked first and that directory is opened. On any
    // failure the partly built object is destroyed, which unloads the library.
    static nuverrors::Result<std::unique_ptr<SystemJournal>> Open(const Options& opts)
    {
        std::unique_ptr<SystemJournal> jr(new SystemJournal);
        jr->mLib = dlopen(opts.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (jr->mLib == nullptr) {
            // dlerror is read at once because a later dl call would replace its text.
            const char* why = dlerror();
            return nuverrors::Errorf("can't load {}: {}", opts.library, why != nullptr ? why : "unknown error");
        }
        NUV_TRY(jr->load());

        int r = 0;
        if (opts.journalDirectory.empty()) {
            r = jr->open(&jr->j, SD_JOURNAL_LOCAL_ONLY);
        } else {
            NUV_TRY(fs::CheckPath(opts.journalDirectory));
            r = jr->openDirectory(&jr->j, opts.journalDirectory.c_str(), 0);
        }
        if (r < 0) {
            // The destructor closes j when it is non-null, so it is reset after a failed open.
            jr->j = nullptr;
            return journalError("open journal", r);
        }
        return jr;
    }

    ~SystemJournal()
    {
        if (j != nullptr) {
            // The journal is closed before the library is unloaded, because close points into that
            // library.
            close(j);
        }
        if (mLib != nullptr) {
            dlclose(mLib);
        }
    }

    SystemJournal(const SystemJournal&) = delete;
    SystemJournal& operator=(const SystemJournal&) = delete;

    sd_journal* j = nullptr;

    // decltype gives each pointer the exact signature from sd-journal.h; all of them are filled in
    // by load.
    decltype(&sd_journal_open) open = nullptr;
    decltype(&sd_journal_open_directory) openDirectory = nullptr;
    decltype(&sd_journal_close) close = nullptr;
    decltype(&sd_journal_add_match) addMatch = nullptr;
    decltype(&sd_journal_add_disjunction) addDisjunction = nullptr;
    decltype(&sd_journal_seek_head) seekHead = nullptr;
    decltype(&sd_journal_seek_tail) seekTail = nullptr;
    decltype(&sd_journal_seek_cursor) seekCursor = nullptr;
    decltype(&sd_journal_test_cursor) testCursor = nullptr;
    decltype(&sd_journal_get_cursor) getCursor = nullptr;
    decltype(&sd_journal_previous) previous = nullptr;
    decltype(&sd_journal_next) next = nullptr;
    decltype(&sd_journal_restart_data) restartData = nullptr;
    decltype(&sd_journal_enumerate_data) enumerateData = nullptr;
    decltype(&sd_journal_get_realtime_usec) getRealtimeUsec = nullptr;
    decltype(&sd_journal_set_data_threshold) setDataThreshold = nullptr;
    decltype(&sd_journal_get_fd) getFd = nullptr;
    decltype(&sd_journal_get_events) getEvents = nullptr;
    decltype(&sd_journal_get_timeout) getTimeout = nullptr;
    decltype(&sd_journal_process) process = nullptr;

    // The cursor of the current entry; -EADDRNOTAVAIL when there is none.
    nuverrors::Result<std::string> Cursor(int& r)
    {
        char* cursor = nullptr;
        // r is also passed to the caller, so storeCursor can tell "no current entry" apart from a
        // real failure.
        r = getCursor(j, &cursor);
        if (r < 0) {
            return journalError("get journal cursor", r);
        }
        // The cursor string is allocated by sd-journal with malloc and freed here once it has been
        // copied.
        std::string out(cursor);
        std::free(cursor);
        return out;
    }

private:
    SystemJournal() = default;

    // Stops at the first symbol that cannot be found, and the error names it.
    nuverrors::Error load()
    {
        NUV_TRY(loadSymbol(mLib, "sd_journal_open", open));
        NUV_TRY(loadSymbol(mLib, "sd_journal_open_directory", openDirectory));
        NUV_TRY(loadSymbol(mLib, "sd_journal_close", close));
        NUV_TRY(loadSymbol(mLib, "sd_journal_add_match", addMatch));
        NUV_TRY(loadSymbol(mLib, "sd_journal_add_disjunction", addDisjunction));
        NUV_TRY(loadSymbol(mLib, "sd_journal_seek_head", seekHead));
        NUV_TRY(loadSymbol(mLib, "sd_journal_seek_tail", seekTail));
        NUV_TRY(loadSymbol(mLib, "sd_journal_seek_cursor", seekCursor));
        NUV_TRY(loadSymbol(mLib, "sd_journal_test_cursor", testCursor));
        NUV_TRY(loadSymbol(mLib, "sd_journal_get_cursor", getCursor));
        NUV_TRY(loadSymbol(mLib, "sd_journal_previous", previous));
        NUV_TRY(loadSymbol(mLib, "sd_journal_next", next));
        NUV_TRY(loadSymbol(mLib, "sd_journal_restart_data", restartData));
        NUV_TRY(loadSymbol(mLib, "sd_journal_enumerate_data", enumerateData));
        NUV_TRY(loadSymbol(mLib, "sd_journal_get_realtime_usec", getRealtimeUsec));
        NUV_TRY(loadSymbol(mLib, "sd_journal_set_data_threshold", setDataThreshold));
        NUV_TRY(loadSymbol(mLib, "sd_journal_get_fd", getFd));
        NUV_TRY(loadSymbol(mLib, "sd_journal_get_events", getEvents));
        NUV_TRY(loadSymbol(mLib, "sd_journal_get_timeout", getTimeout));
        NUV_TRY(loadSymbol(mLib, "sd_journal_process", process));
        return {};
    }

    void* mLib = nullptr;
};

nuverrors::Result<std::unique_ptr<JournalAlerts>> JournalAlerts::New(InstanceInfoProvider* instanceProvider,
    CursorStorage& cursorStorage, AlertSender& sender, sync::Clock& clock, Options opts)
{
    log::Debug("New alerts");

    // Both are checked before anything is opened, so a zero or negative value fails New cheaply.
    if (opts.cursorStorePeriod <= sync::Duration::zero() || opts.waitTimeout <= sync::Duration::zero()) {
        return nuverrors::New("journal cursor store period and wait timeout must be greater than zero");
    }

    std::unique_ptr<JournalAlerts> instance(
        new JournalAlerts(instanceProvider, cursorStorage, sender, clock, std::move(opts)));

    for (const auto& expr : instance->mOptions.filter) {
        if (expr.empty()) {
            log::Warn("Filter value has an empty string");
            continue;
        }
        re2::RE2::Options reOpts;
        // Keeps RE2 from writing its own log; the error is logged below instead.
        reOpts.set_log_errors(false);
        auto re = std::make_unique<re2::RE2>(expr, reOpts);
        if (!re->ok()) {
            log::Errorf("Regexp compile error. Incorrect regexp: {}, error is: {}", expr, re->error());
            continue;
        }
        instance->mFilterRegexp.push_back(std::move(re));
    }

    // On failure mStarted is still false, so the Close run by the destructor does nothing beyond
    // destroying the members.
    if (auto err = instance->setupJournal()) {
        return nuverrors::Wrap(err);
    }
    // Set before the task starts so that Close knows there is a task to cancel and a cursor to
    // store.
    instance->mStarted = true;
    // The raw pointer stays valid because the destructor's Close waits for this task before any
    // member goes away.
    instance->mTasks.Go([self = instance.get()](const sync::Context& ctx) { self->run(ctx); });
    return instance;
}

JournalAlerts::JournalAlerts(InstanceInfoProvider* instanceProvider, CursorStorage& cursorStorage, AlertSender& sender,
    sync::Clock& clock, Options opts)
    : mInstanceProvider(instanceProvider)
    , mCursorStorage(cursorStorage)
    , mSender(sender)
    , mClock(clock)
    , mOptions(std::move(opts))
    , mCursorStoreTicker(clock, mOptions.cursorStorePeriod)
{
}

JournalAlerts::~JournalAlerts() { Close(); }

nuverrors::Error JournalAlerts::setupJournal()
{
    NUV_TRY_ASSIGN(mJournal, SystemJournal::Open(mOptions));
    auto& jr = *mJournal;

    // Compressed fields come back cut past this: a message then has the
    // longest text an alert carries plus a byte, as an uncompressed one has
    // at least, and both are cut the same way.
    if (int r = jr.setDataThreshold(jr.j, cMessagePrefix.size() + cMaxMessageSize + 1); r < 0) {
        return journalError("set journal data threshold", r);
    }

    // (PRIORITY=0 or ... or PRIORITY=systemAlertPriority) or _SYSTEMD_UNIT=init.scope
    for (int64_t priority = 0; priority <= mOptions.systemAlertPriority; ++priority) {
        auto match = fmt::format("PRIORITY={}", priority);
        if (int r = jr.addMatch(jr.j, match.data(), match.size()); r < 0) {
            return journalError("add journal match " + match, r);
        }
    }
    if (int r = jr.addDisjunction(jr.j); r < 0) {
        return journalError("add journal disjunction", r);
    }
    auto initMatch = fmt::format("_SYSTEMD_UNIT={}", cInitScope);
    if (int r = jr.addMatch(jr.j, initMatch.data(), initMatch.size()); r < 0) {
        return journalError("add journal match " + initMatch, r);
    }

    // Reading begins after the newest entry present...
    if (int r = jr.seekTail(jr.j); r < 0) {
        return journalError("seek journal tail", r);
    }
    int back = jr.previous(jr.j);
    if (back < 0) {
        return journalError("step to the previous journal entry", back);
    }
    if (back == 0) {
        // Nothing to read yet. Stepping on from the tail would give the newest
        // entry of a file that appears later, not its first: every entry that
        // comes is new, so reading begins at the head.
        if (int r = jr.seekHead(jr.j); r < 0) {
            return journalError("seek journal head", r);
        }
    }

    // ...or after the entry last stored.
    NUV_TRY_ASSIGN(auto cursor, mCursorStorage.GetJournalCursor());
    if (!cursor.empty()) {
        int r = jr.seekCursor(jr.j, cursor.c_str());
        // -EINVAL marks a cursor that cannot be parsed. Clearing it skips the block below and
        // keeps the position set from the tail or head.
        if (r == -EINVAL) {
            // A cursor that can't be read must not keep the daemon from ever
            // starting: reading begins where it would without one.
            log::Warn("Stored journal cursor is not valid, reading on from the newest entry", {{"cursor", cursor}});
            cursor.clear();
        } else if (r < 0) {
            return journalError("seek journal cursor", r);
        }
    }
    // next moves onto the stored entry, or onto the nearest one after it. When testCursor reports
    // the stored entry itself, it was read before, and the first next in processJournal steps past
    // it. When next returns 0, the journal stays at its end and later entries are read from there.
    if (!cursor.empty()) {
        int moved = jr.next(jr.j);
        if (moved < 0) {
            return journalError("step to the next journal entry", moved);
        }
        if (moved > 0) {
            // Seeking a cursor whose entry is gone (rotated or vacuumed, or no
            // longer matching) lands on the nearest entry after it, which is
            // still to be read.
            int same = jr.testCursor(jr.j, cursor.c_str());
            if (same < 0) {
                return journalError("test journal cursor", same);
            }
            if (same == 0) {
                log::Warn(
                    "Entry of the stored journal cursor is gone, reading on from the next one", {{"cursor", cursor}});
                mPendingCurrent = true;
            }
        }
    }

    // Watching starts now, so nothing written after New goes unnoticed.
    if (int fd = jr.getFd(jr.j); fd < 0) {
        return journalError("watch the journal", fd);
    }
    // Non-blocking so that the drain read in waitJournal returns at once when nothing was written.
    auto wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return journalError("create an event descriptor", -errno);
    }
    mWake = fs::UniqueFd(wake);
    return {};
}

void JournalAlerts::Close()
{
    // call_once makes a second Close, and the destructor's Close after an explicit one, do
    // nothing.
    std::call_once(mCloseOnce, [this] {
        if (!mStarted) {
            return; // New failed: nothing was started
        }
        log::Debug("Close alerts");
        // Cancel, then Wait, so the task is no longer using the journal when the cursor is read
        // and the journal closed.
        mTasks.Cancel();
        // The task returns nothing, so there is no error to take.
        static_cast<void>(mTasks.Wait());
        storeCursor("Can't store cursor: ");
        mJournal.reset();
    });
}

void JournalAlerts::run(const sync::Context& ctx)
{
    // Starts true so the first pass reads what is already due: a pending current entry or entries
    // after the stored cursor.
    bool changed = true;

    while (!ctx.Done()) {
        if (mCursorStoreTicker.Take()) {
            storeCursor("Can't store journal cursor: ");
            // continue checks ctx and the ticker again before any other work, so a due store is
            // never postponed by a read.
            continue;
        }
        if (changed) {
            if (auto err = processJournal(ctx)) {
                log::Errorf("Journal process error: {}", err);
            }
        }
        // The journal's descriptor is no channel: the wait ends by the next tick at the latest.
        auto waitEnd = sync::AddSaturated(mClock.Now(), mOptions.waitTimeout);
        int r = waitJournal(ctx, std::min(waitEnd, mCursorStoreTicker.Next()));
        // A timeout (0) skips reading on the next pass, while a failed wait (negative) counts as a
        // change, so reading is tried again.
        changed = r != 0;
        if (r < 0) {
            log::Errorf("Wait journal error: {}", errnoText(r));
        }
    }
}

nuverrors::Error JournalAlerts::processJournal(const sync::Context& ctx)
{
    auto& jr = *mJournal;
    // Cleared before the read, so a failure while reading that entry does not make it be tried
    // again.
    if (mPendingCurrent) {
        mPendingCurrent = false;
        NUV_TRY(processEntry());
    }
    // Close does not wait for a long backlog: what is left is read after a restart.
    while (!ctx.Done()) {
        int r = jr.next(jr.j);
        if (r < 0) {
            return journalError("step to the next journal entry", r);
        }
        if (r == 0) {
            break;
        }
        // An error stops this pass; the next pass steps past the entry whose read failed.
        NUV_TRY(processEntry());
    }
    return {};
}

nuverrors::Error JournalAlerts::processEntry()
{
    auto& jr = *mJournal;

    // One pass over the entry's data.
    EntryReader reader;
    // Restarts the field enumeration at the entry's first field. enumerateData returns 1 for each
    // item, 0 at the end and a negative errno on failure.
    jr.restartData(jr.j);
    const void* data = nullptr;
    size_t length = 0;
    int r = 0;
    while ((r = jr.enumerateData(jr.j, &data, &length)) > 0) {
        // The data belongs to the journal and is only valid until the next call, so EntryReader
        // copies what it keeps.
        reader.Add({static_cast<const char*>(data), length});
    }
    if (r < 0) {
        return journalError("read journal entry", r);
    }

    auto alert = EntryAlert(
        reader.Fields(), mOptions.serviceAlertPriority, [this](std::string_view message) { return filtered(message); });
    if (!alert) {
        return {};
    }
    // The entry time is read only for entries that make an alert.
    uint64_t realtime = 0;
    if (r = jr.getRealtimeUsec(jr.j, &realtime); r < 0) {
        return journalError("read journal entry time", r);
    }
    alert->timestamp = localTimestamp(realtime);
    // May block the reader until the sender takes the alert.
    mSender.SendAlert(*alert);
    return {};
}

bool JournalAlerts::filtered(std::string_view message) const
{
    // PartialMatch searches anywhere in the message, and it is case-sensitive unless the pattern
    // says otherwise; with no compiled filters nothing is filtered.
    return std::ranges::any_of(mFilterRegexp, [&](const auto& re) { return re2::RE2::PartialMatch(message, *re); });
}

int JournalAlerts::waitJournal(const sync::Context& ctx, sync::TimePoint deadline)
{
    auto& jr = *mJournal;
    int fd = jr.getFd(jr.j);
    if (fd < 0) {
        return fd;
    }
    // The poll event mask sd-journal needs on its descriptor.
    int events = jr.getEvents(jr.j);
    if (events < 0) {
        return events;
    }

    // The deadline and the end of ctx both wake the poll through the event descriptor.
    auto [waitCtx, cancel] = sync::WithDeadline(ctx, mClock, deadline);
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {mWake.Get(), POLLIN, 0}};
    int r = 0;
    {
        // std::stop_callback runs the callback at once when stop was already requested, so a
        // deadline that has already passed still ends the poll.
        std::stop_callback wake(waitCtx.StopToken(), [wakeFd = mWake.Get()] {
            uint64_t one = 1;
            // Never blocks: the counter is far from its limit.
            static_cast<void>(::write(wakeFd, &one, sizeof(one)));
        });
        // An infinite timeout is enough because every way the wait can end writes to the eventfd;
        // EINTR just repeats the poll.
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                r = -errno;
                break;
            }
        }
    }
    // Releases the deadline. The read then drains the eventfd counter so the next wait starts
    // clear; on an empty counter it fails at once without blocking.
    cancel();
    uint64_t count = 0;
    static_cast<void>(::read(mWake.Get(), &count, sizeof(count)));

    // Where the files cannot be watched (a network file system), the journal
    // asks to be looked at now and then instead: each wake-up does that.
    uint64_t journalTimeout = UINT64_MAX;
    // getTimeout gives UINT64_MAX when the journal can watch its files; any other value means it
    // must be polled.
    bool polled = jr.getTimeout(jr.j, &journalTimeout) >= 0 && journalTimeout != UINT64_MAX;
    // A wake-up by the eventfd alone leaves r at 0, so run treats it as no change.
    if (r == 0 && (fds[0].revents != 0 || polled)) {
        r = jr.process(jr.j);
        // SD_JOURNAL_NOP is 0: the files changed in no way that matters.
    }
    return r;
}

// failure is a log prefix that tells periodic stores apart from the one made at Close.
void JournalAlerts::storeCursor(std::string_view failure)
{
    int r = 0;
    auto cursor = mJournal->Cursor(r);
    if (r == -EADDRNOTAVAIL) {
        return; // no entry read yet: the stored position stays as it is
    }
    if (!cursor) {
        log::Errorf("{}{}", failure, cursor.error());
        return;
    }
    // A storage failure is logged only; the next period tries again.
    if (auto err = mCursorStorage.SetJournalCursor(*cursor)) {
        log::Errorf("{}{}", failure, err);
    }
}

} // namespace nuv::journalalerts
