// Sends log entries to the systemd journal.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <vector>

#include "common/log/log.hpp"

namespace nuv::log {

class JournalHook : public Hook {
public:
    // Sends one message with its priority and the place of the logging call
    // that made it; returns 0 or a negative errno.
    using SendFunc = std::function<int(const std::string& message, int priority, const std::source_location& where)>;

    // panic 0, fatal 2, error 3, warn 4, info 6, debug 7; trace has no priority.
    static std::map<Level, int> DefaultSeverityMap();
    // The real journal: the line as MESSAGE, its PRIORITY, and CODE_FILE,
    // CODE_LINE and CODE_FUNC of where (left out when where names no file).
    static int SendToJournal(const std::string& message, int priority, const std::source_location& where);

    explicit JournalHook(SendFunc send = SendToJournal, std::map<Level, int> severityMap = DefaultSeverityMap());

    // The levels of the severity map, never trace.
    std::vector<Level> Levels() const override;
    // Formats the entry as the logger's text line and sends it unchanged. When
    // the journal cannot be reached the line goes to standard error instead,
    // after one notice per outage, so that nothing is lost silently.
    nuverrors::Error Fire(const Entry* entry) override;

private:
    SendFunc mSend;
    // Filled at construction and never changed: Fire runs on many threads unlocked.
    const std::map<Level, int> mSeverityMap;
    std::atomic<bool> mUnreachable {false};
};

} // namespace nuv::log
