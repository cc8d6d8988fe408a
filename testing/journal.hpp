// Real journal files for tests, made from export-format text by
// systemd-journal-remote, so that every field reads as journald would give it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.hpp"

namespace nuv::testing {

inline constexpr const char* cJournalRemote = "/lib/systemd/systemd-journal-remote";

struct JournalEntry {
    // Fields in order (MESSAGE, PRIORITY, _SYSTEMD_UNIT, ...); values may hold any bytes.
    std::vector<std::pair<std::string, std::string>> fields;
    // Microseconds since the epoch; 0: one second after the entry before.
    uint64_t realtimeUsec = 0;
};

// The entries as journal export format, newline-carrying values in the binary form.
std::string ExportText(const std::vector<JournalEntry>& entries, const std::string& bootID, uint64_t& realtimeUsec,
    uint64_t& monotonicUsec);

// A journal directory of its own. Each Append writes one new journal file
// beside it and moves it in whole, as a reader watching the directory sees a
// new file appear; all entries share one boot, in time order across files.
class JournalDir {
public:
    JournalDir();

    const std::string& Path() const { return mJournal; }

    // Empty on success, else what went wrong (journal-remote's output included).
    std::string Append(const std::vector<JournalEntry>& entries);

    // Removes every journal file appended so far.
    void RemoveFiles();

    // The realtime of the entry that Append would give the next entry without one.
    uint64_t NextRealtime() const { return mRealtime + 1000000; }

private:
    TempDir mDir;
    std::string mJournal;
    std::string mStaging;
    std::string mBootID;
    uint64_t mRealtime = 1700000000000000; // 2023-11-14
    uint64_t mMonotonic = 1000000;
    int mFiles = 0;
};

// Whether systemd-journal-remote is there; a test without it fails under CI=true.
bool HaveJournalRemote();

} // namespace nuv::testing
