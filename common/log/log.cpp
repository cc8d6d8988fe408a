#include "common/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace nuv::log {

namespace {

struct HookSlot {
    Hook* hook = nullptr;
    uint32_t levels = 0; // bit per Level
};
using HookList = std::vector<HookSlot>;

constexpr uint32_t bit(Level level) { return 1U << static_cast<unsigned>(level); }

// Never destroyed: threads may still log while static destructors run.
struct State {
    std::atomic<int> level {static_cast<int>(Level::Info)};
    std::atomic<uint32_t> hookedLevels {0};
    std::atomic<std::FILE*> output {stdout};
    std::mutex outputMutex; // one line at a time on output and stderr
    std::mutex hooksMutex;
    std::shared_ptr<const HookList> hooks = std::make_shared<const HookList>();
};

State& state()
{
    static State* const instance = new State;
    return *instance;
}

constexpr std::array<std::string_view, 7> cLevelNames {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

bool needsQuoting(std::string_view value)
{
    return std::any_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c <= ' ' || c == '=' || c == '"' || c == 0x7f;
    });
}

void appendValue(std::string& out, std::string_view value)
{
    if (!needsQuoting(value)) {
        out += value;
        return;
    }

    out += '"';
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < ' ' || c == 0x7f) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::shared_ptr<const HookList> currentHooks()
{
    std::lock_guard lock(state().hooksMutex);
    return state().hooks;
}

void writeLocked(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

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

void emit(Level level, std::string&& message, Fields&& fields)
{
    auto& st = state();
    auto* out = st.output.load(std::memory_order_acquire);
    bool hooked = (st.hookedLevels.load(std::memory_order_acquire) & bit(level)) != 0;
    if (out == nullptr && !hooked) {
        return;
    }

    Entry entry {Now(), level, std::move(message), std::move(fields)};

    if (out != nullptr) {
        auto line = FormatLine(entry);
        line += '\n';
        std::lock_guard lock(st.outputMutex);
        // Re-read: the output may have changed while the line was formatted.
        if (auto* current = st.output.load(std::memory_order_relaxed); current != nullptr) {
            writeLocked(current, line);
        }
    }
    if (hooked) {
        fireHooks(entry);
    }
}

} // namespace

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
    return nuverrors::Fail(nuverrors::Plain(fmt::format("not a valid log Level: \"{}\"", name)));
}

std::string_view LevelName(Level level)
{
    auto i = static_cast<size_t>(level);
    return i < cLevelNames.size() ? cLevelNames[i] : "unknown";
}

std::string Now()
{
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    std::time_t t = secs.count();
    std::tm tm {};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FormatLine(const Entry& entry)
{
    std::string line;
    line.reserve(48 + entry.message.size() + entry.fields.size() * 24);
    line += "time=";
    appendValue(line, entry.time);
    line += " level=";
    line += LevelName(entry.level);
    line += " msg=";
    appendValue(line, entry.message);
    for (const auto& field : entry.fields) {
        line += ' ';
        line += field.key;
        line += '=';
        appendValue(line, field.value);
    }
    return line;
}

void SetLevel(Level level) { state().level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(state().level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void SetOutput(std::FILE* out)
{
    auto& st = state();
    std::lock_guard lock(st.outputMutex);
    st.output.store(out, std::memory_order_release);
}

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
    auto list = std::make_shared<HookList>(*st.hooks);
    list->push_back(slot);
    st.hooks = std::move(list);
    st.hookedLevels.fetch_or(slot.levels, std::memory_order_release);
}

void ResetHooks()
{
    auto& st = state();
    std::lock_guard lock(st.hooksMutex);
    st.hooks = std::make_shared<const HookList>();
    st.hookedLevels.store(0, std::memory_order_release);
}

void Write(Level level, std::string message, Fields fields)
{
    if (level == Level::Fatal) {
        Fatal(std::move(message), std::move(fields));
    }
    if (level == Level::Panic) {
        Panic(std::move(message), std::move(fields));
    }
    if (Enabled(level)) {
        emit(level, std::move(message), std::move(fields));
    }
}

void Fatal(std::string message, Fields fields)
{
    if (Enabled(Level::Fatal)) {
        emit(Level::Fatal, std::move(message), std::move(fields));
    }
    // Held to the end so no other thread starts a line that would be cut off.
    std::lock_guard lock(state().outputMutex);
    std::fflush(nullptr);
    std::_Exit(1);
}

void Panic(std::string message, Fields fields)
{
    emit(Level::Panic, std::move(message), std::move(fields));
    std::lock_guard lock(state().outputMutex);
    std::fflush(nullptr);
    std::abort();
}

std::string MaskURL(std::string_view url)
{
    static constexpr std::string_view cMask = "xxxxx";
    std::string out;
    out.reserve(url.size());

    auto queryStart = url.find('?');
    auto fragmentStart = url.find('#');
    if (fragmentStart != std::string_view::npos && queryStart > fragmentStart) {
        queryStart = std::string_view::npos;
    }
    auto head = url.substr(0, std::min(queryStart, fragmentStart));

    // Userinfo: between "://" and the last '@' of the authority.
    if (auto schemeEnd = head.find("://"); schemeEnd != std::string_view::npos) {
        auto authStart = schemeEnd + 3;
        auto authEnd = std::min(head.find('/', authStart), head.size());
        auto at = head.substr(0, authEnd).rfind('@');
        if (at != std::string_view::npos && at >= authStart) {
            auto colon = head.substr(0, at).find(':', authStart);
            if (colon != std::string_view::npos) {
                out += head.substr(0, colon + 1);
                out += cMask;
                out += head.substr(at);
                head = {};
            }
        }
    }
    out += head;

    if (queryStart == std::string_view::npos) {
        if (fragmentStart != std::string_view::npos) {
            out += url.substr(fragmentStart);
        }
        return out;
    }

    auto query = url.substr(queryStart + 1, fragmentStart == std::string_view::npos ? std::string_view::npos
                                                                                     : fragmentStart - queryStart - 1);
    out += '?';
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (!first) {
            out += '&';
        }
        first = false;

        auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::transform(key.begin(), key.end(), key.begin(),
            [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        bool secret = key == "pass" || key == "passwd" || key == "pwd" || key == "pin" || key == "pin-value"
            || key.find("password") != std::string::npos || key.find("secret") != std::string::npos
            || key.find("token") != std::string::npos;
        if (secret && eq != std::string_view::npos) {
            out += pair.substr(0, eq + 1);
            out += cMask;
        } else {
            out += pair;
        }

        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    if (fragmentStart != std::string_view::npos) {
        out += url.substr(fragmentStart);
    }
    return out;
}

} // namespace nuv::log
