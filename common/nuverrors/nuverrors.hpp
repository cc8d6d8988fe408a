// Error values that remember where they entered the system.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nuv::nuverrors {

namespace detail {
struct Node;
}

// An error value; a default-constructed Error means "no error".
// Copies share the same immutable node, which is what identity tests compare.
class Error {
public:
    Error() = default;

    explicit operator bool() const { return static_cast<bool>(mNode); }
    bool IsNil() const { return !mNode; }

    // Full text: "message [function:line]" for located errors, the bare
    // message for plain ones, "" for no error.
    std::string Message() const;

    // The message without any location: what the failure itself says.
    std::string Text() const;

    // The wrapped error; no error for a plain one.
    Error Unwrap() const;

    // True when this error carries a location (made by New, Errorf or Wrap).
    bool HasLocation() const;

    const std::string& Function() const;
    int Line() const;

    friend bool operator==(const Error& a, const Error& b) { return a.mNode == b.mNode; }

private:
    friend Error Plain(std::string message);
    friend Error New(std::string message, std::source_location loc);
    friend Error Wrap(const Error& err, std::source_location loc);
    friend Error MakeLocated(std::string message, const std::source_location& loc);
    friend bool Is(const Error& err, const Error& target);

    explicit Error(std::shared_ptr<const detail::Node> node) : mNode(std::move(node)) {}

    std::shared_ptr<const detail::Node> mNode;
};

template <class T>
using Result = std::expected<T, Error>;

// A plain error with no location: named errors and platform errors are made this way.
Error Plain(std::string message);

// A new located error recording the caller.
Error New(std::string message, std::source_location loc = std::source_location::current());

// Absent stays absent; an error that already carries a location anywhere in its
// chain is returned unchanged; anything else is wrapped with the caller's location.
Error Wrap(const Error& err, std::source_location loc = std::source_location::current());

Error MakeLocated(std::string message, const std::source_location& loc);

// A located error with a formatted message ({} placeholders).
template <class... Args>
struct Errorf {
    Error err;

    Errorf(fmt::format_string<Args...> format, Args&&... args,
        std::source_location loc = std::source_location::current())
        : err(MakeLocated(fmt::format(format, std::forward<Args>(args)...), loc))
    {
    }

    operator Error() const { return err; }
    template <class T>
    operator std::expected<T, Error>() const { return std::unexpected(err); }
};
template <class... Args>
Errorf(fmt::format_string<Args...>, Args&&...) -> Errorf<Args...>;

// True when err or anything reached by repeated Unwrap is target.
bool Is(const Error& err, const Error& target);

// Turns std::source_location::function_name() into "ns::Type::Function".
std::string TrimFunctionName(std::string_view pretty);

// Shorthand for returning an error as a Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// The error of a result, or no error.
template <class T>
Error ErrOf(const Result<T>& res)
{
    return res.has_value() ? Error() : res.error();
}

// Named errors shared by several components.
extern const Error ErrNotExist;      // "entry does not exist"
extern const Error ErrNotConnected;  // "not connected"
extern const Error ErrChannelFull;   // "send channel full"
extern const Error ErrAlreadyInstalled; // "already installed"
extern const Error ErrNoSpace;       // "not enough space"

} // namespace nuv::nuverrors

template <>
struct fmt::formatter<nuv::nuverrors::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::nuverrors::Error& err, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(err.Message(), ctx);
    }
};
