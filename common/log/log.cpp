/*
 * Formats log entries as text lines of the form time=… level=… msg=… key=value and writes them to
 * one shared output, and hands a copy of each entry to every registered hook whose levels include
 * the entry's level. All shared state sits in a State object that is never destroyed; hooks live
 * in an immutable list that is replaced whole under hooksMutex, and a mask of hooked levels lets
 * emit skip building an Entry when no hook wants it. Fatal and Panic emit first and then end the
 * process. MaskURL replaces user passwords and secret-looking query values in a URL with a fixed
 * mask.
 */
#include "common/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utils/cryptutils/url.hpp"

namespace nuv::log {

namespace detail {

class ValueBuffer {
public:
    fmt::basic_memory_buffer<char, 128> text;
};

// Appends rather than replaces, so FieldRef::Text clears the buffer before each value.
void AppendValue(ValueBuffer& out, fmt::format_args args) { fmt::vformat_to(fmt::appender(out.text), "{}", args); }

} // namespace detail

// The returned view points into buf when the field needs formatting, so it is valid only until the
// next call with the same buffer; emit copies or appends each value before asking for the next.
std::string_view FieldRef::Text(detail::ValueBuffer& buf) const
{
    if (mFormat == nullptr) {
        return mText;
    }
    buf.text.clear();
    mFormat(mValue, buf);
    return {buf.text.data(), buf.text.size()};
}

namespace {

struct HookSlot {
    Hook* hook = nullptr;
    // Filled once in AddHook from hook->Levels(); a later change in what the hook returns is not
    // seen.
    uint32_t levels = 0; // bit per Level
};
using HookList = std::vector<HookSlot>;

// Lines this long are built without touching the heap.
using LineBuffer = fmt::basic_memory_buffer<char, 1024>;

// Level values index cLevelNames, so Warn (3) maps to 0b1000; every level must be below 32.
constexpr uint32_t bit(Level level) { return 1U << static_cast<unsigned>(level); }

// Never destroyed: threads may still log while static destructors run.
struct State {
    // OR of every slot's mask; it only grows until ResetHooks clears it.
    std::atomic<uint32_t> hookedLevels {0};
    // nullptr means lines are written nowhere, though hooks still fire.
    std::atomic<std::FILE*> output {stdout};
    std::mutex outputMutex; // one line at a time on output and stderr
    std::mutex hooksMutex;
    // Readers copy this pointer under hooksMutex and then iterate without a lock; writers never
    // mutate a published list, they swap in a new one.
    std::shared_ptr<const HookList> hooks = std::make_shared<const HookList>();
};

State& state()
{
    static State* const instance = new State;
    return *instance;
}

// The index is the Level value; "warning" is the canonical name, and ParseLevel also accepts
// "warn".
constexpr std::array<std::string_view, 7> cLevelNames {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

void put(LineBuffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// Space, control bytes, DEL, '=' and '"' force quoting; a backslash alone does not, and an empty
// value stays bare, giving "key=".
bool needsQuoting(std::string_view value)
{
    return std::any_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c <= ' ' || c == '=' || c == '"' || c == 0x7f;
    });
}

// Inside quotes, "a\tb" becomes "a\\tb" and byte 0x01 becomes \x01; bytes of 0x80 and above are
// copied unchanged.
void appendValue(LineBuffer& out, std::string_view value)
{
    if (!needsQuoting(value)) {
        put(out, value);
        return;
    }

    out.push_back('"');
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            put(out, "\\\"");
            break;
        case '\\':
            put(out, "\\\\");
            break;
        case '\n':
            put(out, "\\n");
            break;
        case '\r':
            put(out, "\\r");
            break;
        case '\t':
            put(out, "\\t");
            break;
        default:
            if (c < ' ' || c == 0x7f) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void appendHead(LineBuffer& out, std::string_view time, Level level, std::string_view message)
{
    put(out, "time=");
    appendValue(out, time);
    put(out, " level=");
    // Level names never need quoting, so they are written bare.
    put(out, LevelName(level));
    put(out, " msg=");
    appendValue(out, message);
}

void appendField(LineBuffer& out, std::string_view key, std::string_view value)
{
    out.push_back(' ');
    put(out, key);
    out.push_back('=');
    appendValue(out, value);
}

void appendLine(LineBuffer& out, const Entry& entry)
{
    appendHead(out, entry.time, entry.level, entry.message);
    for (const auto& field : entry.fields) {
        appendField(out, field.key, field.value);
    }
}

// "2006-01-02 15:04:05.000" without allocating; the date and time of day are
// worked out once a second per thread.
class TimeText {
public:
    // Splits now into whole seconds and milliseconds; only when the second changes is localtime_r
    // run again and the thread's cached prefix rebuilt. At 12:00:00.042 the cached "…12:00:00"
    // gets ".042" appended.
    TimeText()
    {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();

        thread_local std::time_t cachedSecond = -1;
        thread_local std::array<char, 32> cachedPrefix {};
        thread_local size_t cachedSize = 0;
        std::time_t t = secs.count();
        if (t != cachedSecond) {
            std::tm tm {};
            localtime_r(&t, &tm);
            auto res = fmt::format_to_n(cachedPrefix.data(), cachedPrefix.size(), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            // format_to_n reports the untruncated length, so it is clamped to the buffer.
            cachedSize = std::min(res.size, cachedPrefix.size());
            cachedSecond = t;
        }
        std::copy_n(cachedPrefix.data(), cachedSize, mText.data());
        auto res = fmt::format_to_n(mText.data() + cachedSize, mText.size() - cachedSize, ".{:03}", ms);
        mSize = cachedSize + std::min(res.size, mText.size() - cachedSize);
    }

    std::string_view View() const { return {mText.data(), mSize}; }

private:
    // 32 bytes for the prefix plus room for ".mmm".
    std::array<char, 40> mText {};
    size_t mSize = 0;
};

// Holding the shared pointer keeps the list alive even if AddHook or ResetHooks replaces it
// mid-iteration.
std::shared_ptr<const HookList> currentHooks()
{
    std::lock_guard lock(state().hooksMutex);
    return state().hooks;
}

// The caller must hold outputMutex; the flush puts each line in the file before the lock is
// released.
void writeLocked(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void writeLine(LineBuffer& line)
{
    line.push_back('\n');
    auto& st = state();
    std::lock_guard lock(st.outputMutex);
    // Re-read: the output may have changed while the line was formatted.
    if (auto* current = st.output.load(std::memory_order_relaxed); current != nullptr) {
        writeLocked(current, {line.data(), line.size()});
    }
}

// Hooks are called without outputMutex held, so a hook may itself write to stderr through
// WriteToStderr; a failing hook is reported and the remaining hooks still run.
void fireHooks(const Entry& entry)
{
    auto hooks = currentHooks();
    for (const auto& slot : *hooks) {
        if ((slot.levels & bit(entry.level)) == 0) {
            continue;
        }
        if (auto err = slot.hook->Fire(&entry)) {
            auto text = fmt::format("Failed to fire hook: {}\n", err.Message());
            std::lock_guard lock(state().outputMutex);
            writeLocked(stderr, text);
        }
    }
}

// Two paths: with no hook for this level the line is built straight from the caller's fields;
// otherwise an Entry is built first and both the line and the hooks use it.
void emit(Level level, std::string_view message, FieldRefs fields, const std::source_location& location)
{
    auto& st = state();
    auto* out = st.output.load(std::memory_order_acquire);
    bool hooked = (st.hookedLevels.load(std::memory_order_acquire) & bit(level)) != 0;
    if (out == nullptr && !hooked) {
        return;
    }

    TimeText time;
    LineBuffer line;
    detail::ValueBuffer value;
    if (!hooked) {
        // Straight from the caller's values into the line.
        appendHead(line, time.View(), level, message);
        for (const auto& field : fields) {
            appendField(line, field.Key(), field.Text(value));
        }
        writeLine(line);
        return;
    }

    // Hooks see an entry of their own; its values are formatted once for both.
    Entry entry {std::string(time.View()), level, std::string(message), {}, location};
    entry.fields.reserve(fields.size());
    for (const auto& field : fields) {
        entry.fields.emplace_back(std::string(field.Key()), field.Text(value));
    }
    // Built from the entry, so the written line matches what hooks receive.
    if (out != nullptr) {
        appendLine(line, entry);
        writeLine(line);
    }
    fireHooks(entry);
}

// Fatal exits with 1, panic aborts; both flush first.
[[noreturn]] void endProcess(bool abort)
{
    // Held to the end so no other thread starts a line that would be cut off.
    std::lock_guard lock(state().outputMutex);
    // Flushes every open output stream; _Exit then skips atexit handlers and static destructors.
    std::fflush(nullptr);
    if (abort) {
        std::abort();
    }
    std::_Exit(1);
}

} // namespace

// Only ASCII letters are lowered, so "WARNING" parses as Warn; the error quotes the name as given.
nuverrors::Result<Level> ParseLevel(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });

    if (lower == "warn") {
        return Level::Warn;
    }
    for (size_t i = 0; i < cLevelNames.size(); ++i) {
        if (lower == cLevelNames[i]) {
            return static_cast<Level>(i);
        }
    }
    return nuverrors::Plain(fmt::format("not a valid log Level: \"{}\"", name));
}

std::string_view LevelName(Level level)
{
    auto i = static_cast<size_t>(level);
    // Values outside the table give "unknown" rather than indexing past it.
    return i < cLevelNames.size() ? cLevelNames[i] : "unknown";
}

std::string Now() { return std::string(TimeText().View()); }

std::string FormatLine(const Entry& entry)
{
    LineBuffer line;
    appendLine(line, entry);
    return fmt::to_string(line);
}

void SetLevel(Level level) { detail::gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(detail::gLevel.load(std::memory_order_relaxed)); }

// Taking outputMutex means no line is half-written to the old stream; writeLine re-reads the
// pointer under the same lock.
void SetOutput(std::FILE* out)
{
    auto& st = state();
    std::lock_guard lock(st.outputMutex);
    st.output.store(out, std::memory_order_release);
}

// A null hook is ignored; adding the same hook twice makes it fire twice per entry.
void AddHook(Hook* hook)
{
    if (hook == nullptr) {
        return;
    }

    HookSlot slot {hook, 0};
    for (auto level : hook->Levels()) {
        slot.levels |= bit(level);
    }

    auto& st = state();
    std::lock_guard lock(st.hooksMutex);
    // The current list is copied and extended, so threads iterating the old list are undisturbed.
    auto list = std::make_shared<HookList>(*st.hooks);
    list->push_back(slot);
    st.hooks = std::move(list);
    st.hookedLevels.fetch_or(slot.levels, std::memory_order_release);
}

// Threads that already fetched the old list may still fire its hooks after this returns.
void ResetHooks()
{
    auto& st = state();
    std::lock_guard lock(st.hooksMutex);
    st.hooks = std::make_shared<const HookList>();
    st.hookedLevels.store(0, std::memory_order_release);
}

void WriteToStderr(std::string_view text)
{
    std::lock_guard lock(state().outputMutex);
    writeLocked(stderr, text);
}

// Fatal and Panic never return, so the Enabled check applies only to the other levels.
void Write(Level level, std::string_view message, FieldRefs fields, std::source_location location)
{
    if (level == Level::Fatal) {
        Fatal(message, fields, location);
    }
    if (level == Level::Panic) {
        Panic(message, fields, location);
    }
    if (Enabled(level)) {
        emit(level, message, fields, location);
    }
}

// The process exits even when Fatal is disabled; only the line is skipped.
void Fatal(std::string_view message, FieldRefs fields, std::source_location location)
{
    if (Enabled(Level::Fatal)) {
        emit(Level::Fatal, message, fields, location);
    }
    endProcess(false);
}

void Panic(std::string_view message, FieldRefs fields, std::source_location location)
{
    // Emitted whatever the current level.
    emit(Level::Panic, message, fields, location);
    endProcess(true);
}

namespace detail {

// Formats into a stack buffer and logs it with no fields.
void WriteFormatted(Level level, const std::source_location& location, fmt::string_view format, fmt::format_args args)
{
    LineBuffer message;
    fmt::vformat_to(std::back_inserter(message), format, args);
    Write(level, {message.data(), message.size()}, {}, location);
}

void FatalFormatted(const std::source_location& location, fmt::string_view format, fmt::format_args args)
{
    LineBuffer message;
    fmt::vformat_to(std::back_inserter(message), format, args);
    Fatal({message.data(), message.size()}, {}, location);
}

void PanicFormatted(const std::source_location& location, fmt::string_view format, fmt::format_args args)
{
    LineBuffer message;
    fmt::vformat_to(std::back_inserter(message), format, args);
    Panic({message.data(), message.size()}, {}, location);
}

} // namespace detail

namespace {

constexpr std::string_view cMask = "xxxxx";

std::string lowerASCII(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// Exact names or names containing password, secret or token are secret, after lowering:
// "Access_Token" matches, "user" does not.
bool secretName(std::string_view rawKey)
{
    // The parser reads names percent-decoded ("pin%2Dvalue" is "pin-value");
    // a name that does not decode names nothing it could tell, so it is masked.
    auto decoded = cryptutils::Unescape(rawKey, true);
    if (!decoded) {
        return true;
    }
    auto key = lowerASCII(*decoded);
    return key == "pass" || key == "passwd" || key == "pwd" || key == "pin" || key == "pin-value"
        || key.find("password") != std::string::npos || key.find("secret") != std::string::npos
        || key.find("token") != std::string::npos;
}

// Where the password starts in a raw userinfo: after its first ":", also one
// written "%3A", as the decoded userinfo shows it.
std::optional<size_t> passwordStart(std::string_view userinfo)
{
    // "user:pw" gives 5 and "u%3Ap" gives 4; with no separator there is no password, so Password
    // mode hides nothing.
    for (size_t i = 0; i < userinfo.size(); ++i) {
        if (userinfo[i] == ':') {
            return i + 1;
        }
        if (userinfo[i] == '%' && i + 2 < userinfo.size() && userinfo[i + 1] == '3'
            && (userinfo[i + 2] == 'A' || userinfo[i + 2] == 'a')) {
            return i + 3;
        }
    }
    return std::nullopt;
}

} // namespace

std::string MaskURL(std::string_view url, URLMask mode)
{
    // Spans of url to replace, in order.
    std::vector<std::pair<size_t, size_t>> hidden;
    auto offset = [&](std::string_view part) { return static_cast<size_t>(part.data() - url.data()); };
    auto hide = [&](std::string_view part, size_t from) {
        hidden.emplace_back(offset(part) + from, part.size() - from);
    };

    auto parts = cryptutils::SplitURL(url);
    if (parts.userinfo) {
        if (mode == URLMask::Whole) {
            hide(*parts.userinfo, 0);
        } else if (auto start = passwordStart(*parts.userinfo)) {
            hide(*parts.userinfo, *start);
        }
    }
    if (parts.query) {
        cryptutils::ForEachQueryPair(*parts.query, [&](std::string_view key, std::optional<std::string_view> value) {
            if (value && (mode == URLMask::Whole || secretName(key))) {
                hide(*value, 0);
            }
        });
    }

    std::string out;
    // Enough even if every hidden span were empty.
    out.reserve(url.size() + hidden.size() * cMask.size());
    size_t at = 0;
    for (auto [from, size] : hidden) {
        out += url.substr(at, from - at);
        out += cMask;
        at = from + size;
    }
    out += url.substr(at);
    return out;
}

} // namespace nuv::log
