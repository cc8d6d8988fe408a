#include "common/log/journal.hpp"

#include <system_error>

#include <systemd/sd-journal.h>

namespace nuv::log {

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

int JournalHook::SendToJournal(const std::string& message, int priority)
{
    // The line is an argument, never the format: it may hold '%'.
    return sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority, nullptr);
}

JournalHook::JournalHook(SendFunc send, std::map<Level, int> severityMap)
    : mSend(send ? std::move(send) : SendFunc(SendToJournal))
    , mSeverityMap(std::move(severityMap))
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

    if (auto rc = mSend(FormatLine(*entry), it->second); rc < 0) {
        return nuverrors::Wrap(nuverrors::Plain(std::error_code(-rc, std::generic_category()).message()));
    }
    return {};
}

} // namespace nuv::log
