#include "common/log/journal.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <string_view>
#include <system_error>

// The location fields are ours to give: the macros would name this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace nuv::log {

namespace {

constexpr const char* cJournalSocket = "/run/systemd/journal/socket";

} // namespace

std::map<Level, int> JournalHook::DefaultSeverityMap()
{
    return {
        {Level::Panic, 0},
        {Level::Fatal, 2},
        {Level::Error, 3},
        {Level::Warn, 4},
        {Level::Info, 6},
        {Level::Debug, 7},
    };
}

int JournalHook::SendToJournal(const std::string& message, int priority, const std::source_location& where)
{
    // libsystemd drops a message without a word when the socket is missing;
    // it must count as a failure, or nothing at all would be seen.
    if (::access(cJournalSocket, F_OK) != 0) {
        return -errno;
    }
    // Each field is one iovec: the line is never read as a format, so '%' stays as it is.
    const std::string fields[] = {
        "MESSAGE=" + message,
        fmt::format("PRIORITY={}", priority),
        fmt::format("CODE_FILE={}", where.file_name()),
        fmt::format("CODE_LINE={}", where.line()),
        "CODE_FUNC=" + nuverrors::TrimFunctionName(where.function_name()),
    };
    const bool located = *where.file_name() != '\0';
    iovec iov[std::size(fields)];
    int count = 0;
    for (const auto& field : fields) {
        if (count >= 2 && !located) {
            break;
        }
        iov[count].iov_base = const_cast<char*>(field.data());
        iov[count].iov_len = field.size();
        ++count;
    }
    return sd_journal_sendv(iov, count);
}

JournalHook::JournalHook(SendFunc send, std::map<Level, int> severityMap)
    : mSend(send ? std::move(send) : SendFunc(SendToJournal)), mSeverityMap(std::move(severityMap))
{
}

std::vector<Level> JournalHook::Levels() const
{
    std::vector<Level> levels;
    for (const auto& [level, priority] : mSeverityMap) {
        if (level != Level::Trace) {
            levels.push_back(level);
        }
    }
    return levels;
}

nuverrors::Error JournalHook::Fire(const Entry* entry)
{
    if (entry == nullptr) {
        return nuverrors::New("log entry is nil");
    }

    auto it = mSeverityMap.find(entry->level);
    if (it == mSeverityMap.end() || entry->level == Level::Trace) {
        return nuverrors::Errorf("no journal priority for level {}", LevelName(entry->level));
    }

    auto line = FormatLine(*entry);
    auto rc = mSend(line, it->second, entry->location);
    if (rc >= 0) {
        mUnreachable.store(false, std::memory_order_relaxed);
        return {};
    }

    // With the logger's own output sent nowhere, standard error is all that is left.
    std::string text;
    if (!mUnreachable.exchange(true, std::memory_order_relaxed)) {
        Entry notice {Now(), Level::Warn, "Journal is unreachable, log lines go to standard error",
            {{"err", std::error_code(-rc, std::generic_category()).message()}}};
        text = FormatLine(notice) + "\n";
    }
    text += line;
    text += '\n';
    WriteToStderr(text);
    return {};
}

} // namespace nuv::log
