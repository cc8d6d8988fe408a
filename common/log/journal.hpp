// Sends log entries to the systemd journal.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/log/log.hpp"

namespace nuv::log {

class JournalHook : public Hook {
public:
    // Sends one message with its priority; returns 0 or a negative errno.
    using SendFunc = std::function<int(const std::string& message, int priority)>;

    // panic 0, fatal 2, error 3, warn 4, info 6, debug 7; trace has no priority.
    static std::map<Level, int> DefaultSeverityMap();
    // The real journal: sd_journal_send with the line as a MESSAGE= argument.
    static int SendToJournal(const std::string& message, int priority);

    explicit JournalHook(SendFunc send = SendToJournal, std::map<Level, int> severityMap = DefaultSeverityMap());

    // The levels of the severity map, never trace.
    std::vector<Level> Levels() const override;
    // Formats the entry as the logger's text line and sends it unchanged.
    nuverrors::Error Fire(const Entry* entry) override;

private:
    SendFunc mSend;
    // Filled at construction and never changed: Fire runs on many threads unlocked.
    const std::map<Level, int> mSeverityMap;
};

} // namespace nuv::log
