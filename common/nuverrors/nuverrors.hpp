// Error values that remember where they entered the system and what caused them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace nuv::nuverrors {

namespace detail {

// One link of an error chain. Nodes are immutable once made; dynamic ones are
// reference counted and carry their texts in the same allocation. Static nodes
// (named errors) are constant-initialised and never freed, so a named error is
// usable from any static initialiser in any file.
struct Node {
    mutable std::atomic<uint32_t> refs {0};
    bool immortal = false;
    bool located = false; // carries function and line; its text is the cause's
    int line = 0;
    std::string_view message;  // own text of a plain node
    std::string_view function; // of a located node
    const Node* cause = nullptr;

    constexpr explicit Node(std::string_view text) : immortal(true), message(text) {}
    Node() = default;
};

} // namespace detail

// An error value; a default-constructed Error means "no error". Copies share
// the same immutable node, which is what identity tests compare.
class [[nodiscard]] Error {
public:
    constexpr Error() = default;
    // A named error over a constant-initialised node.
    constexpr explicit Error(const detail::Node& node) : mNode(&node) {}

    Error(const Error& other) noexcept : mNode(other.mNode) { retain(); }
    Error(Error&& other) noexcept : mNode(std::exchange(other.mNode, nullptr)) {}
    // Self-assignment shares the node and leaves it alone.
    Error& operator=(const Error& other) noexcept // NOLINT(bugprone-unhandled-self-assignment)
    {
        if (mNode != other.mNode) {
            other.retain();
            release();
            mNode = other.mNode;
        }
        return *this;
    }
    Error& operator=(Error&& other) noexcept
    {
        if (this != &other) {
            release();
            mNode = std::exchange(other.mNode, nullptr);
        }
        return *this;
    }
    ~Error()
    {
        if (mNode != nullptr) {
            release();
        }
    }

    explicit operator bool() const { return mNode != nullptr; }

    // Full text: "message [function:line]" for a located error, the bare
    // message for a plain one, "" for no error.
    std::string Message() const;

    // The text without this error's own location: what the failure says.
    std::string Text() const;

    // The wrapped error: for an error made by New or Errorf the plain message
    // (whose own Unwrap is the cause given to Errorf, if any); for Wrap the
    // error it received; no error for a plain error without a cause.
    Error Unwrap() const;

    // True when this error or one it wraps carries a location.
    bool HasLocation() const;

    // Function and line of this error's own location; empty and 0 for a plain one.
    std::string_view Function() const;
    int Line() const;

    friend bool operator==(const Error& a, const Error& b) { return a.mNode == b.mNode; }

private:
    friend struct Access;

    // Takes over one reference to node.
    static Error adopt(const detail::Node* node)
    {
        Error err;
        err.mNode = node;
        return err;
    }

    void retain() const noexcept
    {
        if (mNode != nullptr && !mNode->immortal) {
            mNode->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept;

    const detail::Node* mNode = nullptr;
};

// The result of an operation with a value: the value or an error. Converts
// implicitly from an Error, so `return err;` fails a function returning Result<T>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;
    // An Error value would be read as a failure even when it is empty.
    static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "carry an Error as a value inside a struct");

public:
    using Base::Base;
    Result(const Base& base) : Base(base) {}
    Result(Base&& base) : Base(std::move(base)) {}
    // An absent error here is a caller's bug; it still yields a failed result.
    Result(Error err) : Base(std::unexpect, std::move(err)) {}
};

// A plain error with no location: named errors and platform errors are made this way.
Error Plain(std::string_view message);

// A new located error recording the caller (or the location given).
Error New(std::string_view message, std::source_location loc = std::source_location::current());

// Absent stays absent; an error that already carries a location anywhere in its
// chain is returned unchanged; anything else is wrapped with the caller's location.
Error Wrap(const Error& err, std::source_location loc = std::source_location::current());

namespace detail {

Error makeFormatted(
    fmt::string_view format, fmt::format_args args, const Error* cause, const std::source_location& loc);

template <class T>
inline constexpr bool cIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

// The first Error among the arguments, if any.
template <class... Args>
const Error* firstError(const Args&... args)
{
    const Error* found = nullptr;
    auto take = [&](const auto& arg) {
        if constexpr (cIsError<decltype(arg)>) {
            if (found == nullptr && arg) {
                found = &arg;
            }
        }
    };
    (take(args), ...);
    return found;
}

} // namespace detail

// A located error with a formatted message ({} placeholders). This is the one
// way to add words to a failure: the first Error among the arguments is kept as
// the cause, so Is still finds a named error through it, and its text (with its
// own place) appears where the placeholder stands. A helper that locates errors
// at its own caller passes that place first: Errorf(loc, "...", args...).
template <class... Args>
struct Errorf {
    Error err;

    Errorf(
        fmt::format_string<Args...> format, Args&&... args, std::source_location loc = std::source_location::current())
        : err(detail::makeFormatted(format, fmt::make_format_args(args...), detail::firstError(args...), loc))
    {
    }
    Errorf(const std::source_location& loc, fmt::format_string<Args...> format, Args&&... args)
        : err(detail::makeFormatted(format, fmt::make_format_args(args...), detail::firstError(args...), loc))
    {
    }

    operator Error() const& { return err; }
    operator Error() && { return std::move(err); }
    template <class T>
    operator Result<T>() const
    {
        return Result<T>(err);
    }
};
template <class... Args>
Errorf(fmt::format_string<Args...>, Args&&...) -> Errorf<Args...>;
template <class... Args>
Errorf(const std::source_location&, fmt::format_string<Args...>, Args&&...) -> Errorf<Args...>;

// True when err or anything reached by repeated Unwrap is target.
bool Is(const Error& err, const Error& target);

// Turns std::source_location::function_name() into "ns::Type::Function".
std::string TrimFunctionName(std::string_view pretty);

// The error of a result (or the error itself), or no error.
// NOLINTNEXTLINE(bugprone-return-const-ref-from-parameter): NUV_TRY copies it in the same expression
inline const Error& ErrOf(const Error& err) { return err; }
template <class T>
Error ErrOf(const std::expected<T, Error>& res)
{
    return res.has_value() ? Error() : res.error();
}

// Named errors shared by several components.
extern constinit const Error ErrNotExist;         // "entry does not exist"
extern constinit const Error ErrNotConnected;     // "not connected"
extern constinit const Error ErrChannelFull;      // "send channel full"
extern constinit const Error ErrAlreadyInstalled; // "already installed"
extern constinit const Error ErrNoSpace;          // "not enough space"

} // namespace nuv::nuverrors

// Defines a named error: a fixed text, constant-initialised, so it is usable
// from any static initialiser in any file, and told apart by identity (Is).
// Its header declares it `extern constinit const nuverrors::Error ErrX;`.
//   NUV_NAMED_ERROR(ErrNoChange, "no change");
#define NUV_NAMED_ERROR(name, text)                                                                                    \
    constinit const ::nuv::nuverrors::detail::Node nuvNamedErrorNode_##name {text};                                    \
    constinit const ::nuv::nuverrors::Error name(nuvNamedErrorNode_##name)

#define NUV_ERRORS_CONCAT_(a, b) a##b
#define NUV_ERRORS_CONCAT(a, b) NUV_ERRORS_CONCAT_(a, b)

// Returns the error of expr (an Error or a Result), wrapped, from the enclosing
// function, which returns Error or Result<U>.
#define NUV_TRY(expr)                                                                                                  \
    do {                                                                                                               \
        if (auto nuvTryErr_ = ::nuv::nuverrors::ErrOf(expr)) {                                                         \
            return ::nuv::nuverrors::Wrap(nuvTryErr_);                                                                 \
        }                                                                                                              \
    } while (false)

// `NUV_TRY_ASSIGN(auto value, ReadValue());` declares value from the result or
// returns its error, wrapped.
#define NUV_TRY_ASSIGN(decl, expr) NUV_TRY_ASSIGN_(NUV_ERRORS_CONCAT(nuvTryRes_, __LINE__), decl, expr)
#define NUV_TRY_ASSIGN_(res, decl, expr)                                                                               \
    auto res = (expr);                                                                                                 \
    if (!res.has_value()) {                                                                                            \
        return ::nuv::nuverrors::Wrap(res.error());                                                                    \
    }                                                                                                                  \
    decl = std::move(*res)

// Formatted out of line: this header needs only fmt/core.h.
template <>
struct fmt::formatter<nuv::nuverrors::Error> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const nuv::nuverrors::Error& err, fmt::format_context& ctx) const;
};
