// The process-wide structured logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::log {

// Ordered from most to least severe, as the level filter compares them.
enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning"/"warn", "info", "debug", "trace" in any letter case;
// anything else is the error `not a valid log Level: "<name>"`.
nuverrors::Result<Level> ParseLevel(std::string_view name);
// "panic", "fatal", "error", "warning", "info", "debug", "trace": the text of level= in a line.
std::string_view LevelName(Level level);

// A named value of an entry as hooks see it: key and formatted value.
struct Field {
    std::string key;
    std::string value;

    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(v != nullptr ? v : "") {}
    template <class T>
    requires(!std::is_convertible_v<T, std::string_view>) Field(std::string k, const T& v)
        : key(std::move(k)), value(fmt::format("{}", v))
    {
    }
};
using Fields = std::vector<Field>;

struct Entry {
    std::string time; // "2006-01-02 15:04:05.000", local time
    Level level = Level::Info;
    std::string message;
    Fields fields;
    // The logging call that made the entry.
    std::source_location location {};
};

namespace detail {

// The level filter, read inline by every logging call.
inline std::atomic<int> gLevel {static_cast<int>(Level::Info)};

// The stack buffer a field value is formatted into while an entry is written.
class ValueBuffer;
// Formats the one value of args into out: out of line, so that no logging call
// compiles fmt's formatting engine into its own translation unit.
void AppendValue(ValueBuffer& out, fmt::format_args args);

} // namespace detail

// A named value given to a logging call: log::Info("msg", {{"key", value}}).
// It refers to the caller's value, which lives until the call returns, and is
// formatted only when the entry is written, so a disabled level costs neither
// formatting nor allocation. Use it only as an argument of a logging call.
class FieldRef {
public:
    template <class T>
    FieldRef(std::string_view key, const T& value) : mKey(key)
    {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            if constexpr (std::is_pointer_v<T>) {
                mText = value != nullptr ? std::string_view(value) : std::string_view();
            } else {
                mText = std::string_view(value);
            }
        } else {
            mValue = &value;
            mFormat = [](const void* v, detail::ValueBuffer& out) {
                detail::AppendValue(out, fmt::make_format_args(*static_cast<const T*>(v)));
            };
        }
    }

    std::string_view Key() const { return mKey; }
    // The caller's text as it is, or the value formatted into buf.
    std::string_view Text(detail::ValueBuffer& buf) const;

private:
    std::string_view mKey;
    std::string_view mText;
    const void* mValue = nullptr;
    void (*mFormat)(const void*, detail::ValueBuffer&) = nullptr;
};
using FieldRefs = std::initializer_list<FieldRef>;

// Formats an entry as the text line the logger writes (no trailing newline):
// time="..." level=info msg="..." key=value ...; fields keep the order they were
// given in; values with blanks, '=', quotes or control characters (line breaks)
// are quoted with \" \\ \n \r \t \xNN escapes; an empty value stays empty.
std::string FormatLine(const Entry& entry);

// The local time now in the form of Entry::time.
std::string Now();

// A hook sees every entry of one of its levels; an error it returns is reported
// on standard error as "Failed to fire hook: ..." and logging goes on.
// Hooks are called from every thread that logs, concurrently.
class Hook {
public:
    virtual ~Hook() = default;
    virtual std::vector<Level> Levels() const = 0;
    virtual nuverrors::Error Fire(const Entry* entry) = 0;
};

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= detail::gLevel.load(std::memory_order_relaxed); }

// Output of the text lines: standard output by default; nullptr sends them nowhere.
// Each line is written and flushed whole under one lock.
void SetOutput(std::FILE* out);
// Installs a hook; the logger does not own it, it must live until the process ends
// (or until ResetHooks). Its Levels() are read once, here.
void AddHook(Hook* hook);
void ResetHooks(); // for tests

// Writes standard error's share of the logger's output: text goes out whole,
// never inside a line another thread is writing.
void WriteToStderr(std::string_view text);

// Writes one entry when its level is enabled. Fatal and Panic levels end the
// process as Fatal and Panic do.
void Write(Level level, std::string_view message, FieldRefs fields = {},
    std::source_location location = std::source_location::current());

// The level test is inline: a disabled call costs one atomic load. Every call
// records its own place, which hooks see as Entry::location.
inline void Trace(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current())
{
    if (Enabled(Level::Trace)) {
        Write(Level::Trace, message, fields, location);
    }
}
inline void Debug(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current())
{
    if (Enabled(Level::Debug)) {
        Write(Level::Debug, message, fields, location);
    }
}
inline void Info(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current())
{
    if (Enabled(Level::Info)) {
        Write(Level::Info, message, fields, location);
    }
}
inline void Warn(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current())
{
    if (Enabled(Level::Warn)) {
        Write(Level::Warn, message, fields, location);
    }
}
inline void Error(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current())
{
    if (Enabled(Level::Error)) {
        Write(Level::Error, message, fields, location);
    }
}
// Writes the entry, runs its hooks, flushes and ends the process with exit code 1,
// without running static destructors under threads that may still be logging.
[[noreturn]] void Fatal(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current());
// Writes the entry, runs its hooks and aborts.
[[noreturn]] void Panic(
    std::string_view message, FieldRefs fields = {}, std::source_location location = std::source_location::current());

namespace detail {

// A format string checked at compile time, with the place of the logging call
// that gave it: a parameter pack leaves no room for a defaulted location after it.
template <class... Args>
struct BasicFormatAt {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval BasicFormatAt(const S& text, std::source_location loc = std::source_location::current())
        : format(text), location(loc)
    {
    }

    fmt::format_string<Args...> format;
    std::source_location location;
};

// The formatted forms, formatting into a stack buffer.
void WriteFormatted(Level level, const std::source_location& location, fmt::string_view format, fmt::format_args args);
[[noreturn]] void FatalFormatted(const std::source_location& location, fmt::string_view format, fmt::format_args args);
[[noreturn]] void PanicFormatted(const std::source_location& location, fmt::string_view format, fmt::format_args args);

} // namespace detail

// The format argument of the formatted forms; Args are deduced from the values only.
template <class... Args>
using FormatAt = detail::BasicFormatAt<std::type_identity_t<Args>...>;

// Formatted forms; the arguments are formatted only when the level is enabled.
#define NUV_LOG_FORMATTED(Name, Lvl)                                                                                   \
    template <class... Args>                                                                                           \
    void Name(FormatAt<Args...> format, Args&&... args)                                                                \
    {                                                                                                                  \
        if (Enabled(Lvl)) {                                                                                            \
            detail::WriteFormatted(Lvl, format.location, format.format, fmt::make_format_args(args...));               \
        }                                                                                                              \
    }
NUV_LOG_FORMATTED(Tracef, Level::Trace)
NUV_LOG_FORMATTED(Debugf, Level::Debug)
NUV_LOG_FORMATTED(Infof, Level::Info)
NUV_LOG_FORMATTED(Warnf, Level::Warn)
NUV_LOG_FORMATTED(Errorf, Level::Error)
#undef NUV_LOG_FORMATTED

template <class... Args>
[[noreturn]] void Fatalf(FormatAt<Args...> format, Args&&... args)
{
    detail::FatalFormatted(format.location, format.format, fmt::make_format_args(args...));
}

template <class... Args>
[[noreturn]] void Panicf(FormatAt<Args...> format, Args&&... args)
{
    detail::PanicFormatted(format.location, format.format, fmt::make_format_args(args...));
}

// What MaskURL hides. Secrets: the password of the userinfo and the values of
// secret-looking query keys (pass, passwd, pwd, pin, pin-value, and keys holding
// "password", "secret" or "token"). Whole: the whole userinfo and every query
// value, for URLs made elsewhere whose secrets may go by any name (signed
// download URLs).
enum class URLMask { Secrets, Whole };

// Masks what mode says with "xxxxx", so URLs can be logged.
std::string MaskURL(std::string_view url, URLMask mode = URLMask::Secrets);

} // namespace nuv::log
