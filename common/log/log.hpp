// The process-wide structured logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::log {

// Ordered from most to least severe, as the level filter compares them.
enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning"/"warn", "info", "debug", "trace" in any letter case;
// anything else is the error `not a valid log Level: "<name>"`.
nuverrors::Result<Level> ParseLevel(std::string_view name);
// "panic", "fatal", "error", "warning", "info", "debug", "trace": the text of level= in a line.
std::string_view LevelName(Level level);

struct Field {
    std::string key;
    std::string value;

    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
    template <class T>
        requires(!std::is_convertible_v<T, std::string_view>)
    Field(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v))
    {
    }
};
using Fields = std::vector<Field>;

struct Entry {
    std::string time; // "2006-01-02 15:04:05.000", local time
    Level level = Level::Info;
    std::string message;
    Fields fields;
};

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
bool Enabled(Level level);

// Output of the text lines: standard output by default; nullptr sends them nowhere.
// Each line is written and flushed whole under one lock.
void SetOutput(std::FILE* out);
// Installs a hook; the logger does not own it, it must live until the process ends
// (or until ResetHooks). Its Levels() are read once, here.
void AddHook(Hook* hook);
void ResetHooks(); // for tests

// Writes one entry when its level is enabled. Fatal and Panic levels end the
// process as Fatal and Panic do.
void Write(Level level, std::string message, Fields fields = {});

inline void Trace(std::string message, Fields fields = {}) { Write(Level::Trace, std::move(message), std::move(fields)); }
inline void Debug(std::string message, Fields fields = {}) { Write(Level::Debug, std::move(message), std::move(fields)); }
inline void Info(std::string message, Fields fields = {}) { Write(Level::Info, std::move(message), std::move(fields)); }
inline void Warn(std::string message, Fields fields = {}) { Write(Level::Warn, std::move(message), std::move(fields)); }
inline void Error(std::string message, Fields fields = {}) { Write(Level::Error, std::move(message), std::move(fields)); }
// Writes the entry, runs its hooks, flushes and ends the process with exit code 1,
// without running static destructors under threads that may still be logging.
[[noreturn]] void Fatal(std::string message, Fields fields = {});
// Writes the entry, runs its hooks and aborts.
[[noreturn]] void Panic(std::string message, Fields fields = {});

// Formatted forms; the arguments are formatted only when the level is enabled.
#define NUV_LOG_FORMATTED(Name, Lvl)                                                                                 \
    template <class... Args>                                                                                       \
    void Name(fmt::format_string<Args...> format, Args&&... args)                                                  \
    {                                                                                                              \
        if (Enabled(Lvl)) {                                                                                        \
            Write(Lvl, fmt::format(format, std::forward<Args>(args)...));                                          \
        }                                                                                                          \
    }
NUV_LOG_FORMATTED(Tracef, Level::Trace)
NUV_LOG_FORMATTED(Debugf, Level::Debug)
NUV_LOG_FORMATTED(Infof, Level::Info)
NUV_LOG_FORMATTED(Warnf, Level::Warn)
NUV_LOG_FORMATTED(Errorf, Level::Error)
#undef NUV_LOG_FORMATTED

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args)
{
    Fatal(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args)
{
    Panic(fmt::format(format, std::forward<Args>(args)...));
}

// Masks the password of a URL's userinfo and the values of secret-looking query
// keys (pass, passwd, pwd, pin, pin-value, and keys holding "password", "secret"
// or "token") with "xxxxx", so URLs can be logged.
std::string MaskURL(std::string_view url);

} // namespace nuv::log
