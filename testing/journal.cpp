/*
 * Turns test entries into journal export text, then into real journal files by running
 * journal-remote in a staging directory and moving each result into the journal directory.
 * ExportText advances clocks that JournalDir keeps as members, so times keep rising across Append
 * calls.
 */
#include "testing/journal.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

namespace nuv::testing {

std::string ExportText(const std::vector<JournalEntry>& entries, const std::string& bootID, uint64_t& realtimeUsec,
    uint64_t& monotonicUsec)
{
    std::string out;
    for (const auto& entry : entries) {
        // An entry without a time takes the previous time plus one second. Monotonic grows by the
        // realtime step, or by 1 when time does not move forward. From 1700000000000000, such an
        // entry gets 1700000001000000 and monotonic gains 1000000.
        auto realtime = entry.realtimeUsec != 0 ? entry.realtimeUsec : realtimeUsec + 1000000;
        monotonicUsec += realtime > realtimeUsec ? realtime - realtimeUsec : 1;
        realtimeUsec = realtime;
        out += fmt::format(
            "__REALTIME_TIMESTAMP={}\n__MONOTONIC_TIMESTAMP={}\n_BOOT_ID={}\n", realtime, monotonicUsec, bootID);
        for (const auto& [name, value] : entry.fields) {
            if (value.find('\n') == std::string::npos) {
                out += name + "=" + value + "\n";
                continue;
            }
            // Binary form: the name, a little-endian 64-bit length, the bytes.
            out += name + "\n";
            uint64_t size = value.size();
            // Eight length bytes, lowest first: a 5-byte value gives 05 then seven zero bytes.
            for (int i = 0; i < 8; ++i) {
                out += static_cast<char>((size >> (8 * i)) & 0xff);
            }
            out += value + "\n";
        }
        // A blank line ends the entry.
        out += "\n";
    }
    return out;
}

JournalDir::JournalDir() : mJournal(mDir / "journal"), mStaging(mDir / "staging")
{
    std::filesystem::create_directories(mJournal);
    std::filesystem::create_directories(mStaging);
    // A boot ID of this directory's own: 32 hex digits.
    mBootID = fmt::format("{:016x}{:016x}", static_cast<uint64_t>(getpid()), reinterpret_cast<uintptr_t>(this));
}

std::string JournalDir::Append(const std::vector<JournalEntry>& entries)
{
    ++mFiles;
    // Names run part0001, part0002, and so on.
    auto name = fmt::format("part{:04}", mFiles);
    auto exportFile = mStaging + "/" + name + ".export";
    auto journalFile = mStaging + "/" + name + ".journal";
    WriteFile(exportFile, ExportText(entries, mBootID, mRealtime, mMonotonic));

    auto res = Run(cJournalRemote, {"--output=" + journalFile, exportFile});
    if (res.code != 0) {
        return fmt::format("{} exited with {}: {}{}", cJournalRemote, res.code, res.out, res.err);
    }
    std::error_code ec;
    // The file moves in only after journal-remote succeeded, so a watcher never sees a
    // half-written file. On failure the export text stays in staging.
    std::filesystem::rename(journalFile, mJournal + "/" + name + ".journal", ec);
    if (ec) {
        return "rename: " + ec.message();
    }
    std::filesystem::remove(exportFile, ec);
    return {};
}

void JournalDir::RemoveFiles()
{
    for (const auto& entry : std::filesystem::directory_iterator(mJournal)) {
        std::filesystem::remove(entry.path());
    }
}

bool HaveJournalRemote() { return access(cJournalRemote, X_OK) == 0; }

} // namespace nuv::testing
