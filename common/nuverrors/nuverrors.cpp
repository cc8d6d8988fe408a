/*
 * Builds and reads reference-counted error chains. Each Error points at an immutable node: a plain
 * node holds a message, and a located node holds a function and line and points at the node it
 * wraps. New and Errorf put a located node over a plain message node, whose cause is the first
 * Error given to Errorf; Wrap locates a chain only if nothing in it is located yet. Text comes
 * from walking down from a located node to the nearest plain one, and release frees nodes head
 * first until one is still shared or immortal.
 */
#include "common/nuverrors/nuverrors.hpp"

#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

namespace nuv::nuverrors {

// Friend of Error, so the file-local helpers below can reach the private node pointer, adopt and
// retain.
struct Access {
    static const detail::Node* node(const Error& err) { return err.mNode; }
    static Error adopt(const detail::Node* node) { return Error::adopt(node); }
    static void retain(const Error& err) { err.retain(); }
};

namespace {

using detail::Node;

// One allocation holds the node and copies of its texts.
const Node* makeNode(std::string_view message, std::string_view function, int line, bool located, const Node* cause)
{
    // The texts follow the node in the same block and are not NUL-terminated, and release frees
    // the whole block with one operator delete. For message "x" and function "f" the block is
    // sizeof(Node) + 2 bytes.
    void* mem = ::operator new(sizeof(Node) + message.size() + function.size());
    auto* node = new (mem) Node();
    auto* texts = static_cast<char*>(mem) + sizeof(Node);
    if (!message.empty()) {
        std::memcpy(texts, message.data(), message.size());
    }
    if (!function.empty()) {
        std::memcpy(texts + message.size(), function.data(), function.size());
    }
    // This single reference is the one Access::adopt takes over.
    node->refs.store(1, std::memory_order_relaxed);
    node->message = {texts, message.size()};
    node->function = {texts + message.size(), function.size()};
    node->line = line;
    node->located = located;
    node->cause = cause;
    return node;
}

// Takes a new reference to node's chain head, for a node that will hold it.
const Node* share(const Error& err)
{
    Access::retain(err);
    return Access::node(err);
}

// Takes over the reference the caller holds to cause.
Error located(const Node* cause, const std::source_location& loc)
{
    auto function = TrimFunctionName(loc.function_name());
    return Access::adopt(makeNode({}, function, static_cast<int>(loc.line()), true, cause));
}

void appendText(std::string& out, const Node* node)
{
    if (node == nullptr) {
        return;
    }
    if (!node->located) {
        out += node->message;
        return;
    }
    appendText(out, node->cause);
    // Plain appends: fmt::format_to would compile fmt's whole engine into this file.
    out += " [";
    out += node->function;
    out += ':';
    out += std::to_string(node->line);
    out += ']';
}

} // namespace

void Error::release() noexcept
{
    // Iterative: a long chain must not recurse once per link.
    const Node* node = std::exchange(mNode, nullptr);
    // fetch_sub returns the previous count, so 1 means this was the last reference. The freed node
    // held one reference to its cause, which the next round drops. An immortal or still-shared
    // node ends the walk.
    while (node != nullptr && !node->immortal && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const Node* cause = node->cause;
        node->~Node();
        ::operator delete(const_cast<Node*>(node));
        node = cause;
    }
}

std::string Error::Message() const
{
    std::string out;
    appendText(out, mNode);
    return out;
}

std::string Error::Text() const
{
    if (mNode == nullptr) {
        return {};
    }
    if (!mNode->located) {
        return std::string(mNode->message);
    }
    std::string out;
    appendText(out, mNode->cause);
    return out;
}

Error Error::Unwrap() const
{
    if (mNode == nullptr || mNode->cause == nullptr) {
        return {};
    }
    // adopt takes over a reference, so one is added first. Immortal nodes are never counted.
    if (!mNode->cause->immortal) {
        mNode->cause->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return adopt(mNode->cause);
}

bool Error::HasLocation() const
{
    // Walks the whole chain, so a plain message node whose cause is located also counts.
    for (auto* node = mNode; node != nullptr; node = node->cause) {
        if (node->located) {
            return true;
        }
    }
    return false;
}

std::string_view Error::Function() const { return mNode != nullptr ? mNode->function : std::string_view(); }

int Error::Line() const { return mNode != nullptr ? mNode->line : 0; }

Error Plain(std::string_view message) { return Access::adopt(makeNode(message, {}, 0, false, nullptr)); }

Error New(std::string_view message, std::source_location loc)
{
    return located(makeNode(message, {}, 0, false, nullptr), loc);
}

namespace detail {

Error makeFormatted(fmt::string_view format, fmt::format_args args, const Error* cause, const std::source_location& loc)
{
    auto message = fmt::vformat(format, args);
    // The plain message node keeps its own reference to the cause, independent of the caller's
    // Error.
    const Node* inner = cause != nullptr ? share(*cause) : nullptr;
    return located(makeNode(message, {}, 0, false, inner), loc);
}

} // namespace detail

Error Wrap(const Error& err, std::source_location loc)
{
    // Returning err unchanged keeps the first recorded place, so a failure passed up through three
    // Wraps shows only the innermost location.
    if (!err || err.HasLocation()) {
        return err;
    }
    return located(share(err), loc);
}

bool Is(const Error& err, const Error& target)
{
    if (!target) {
        return !err;
    }
    for (auto* node = Access::node(err); node != nullptr; node = node->cause) {
        // Compares nodes, not texts: a Plain error with a named error's words is another node and
        // does not match.
        if (node == Access::node(target)) {
            return true;
        }
    }
    return false;
}

// Scans left to right, skipping text inside angle brackets, clearing the collected word at each
// blank and stopping at the first '(' outside brackets. For "const std::string& nuv::x::Y::Name()
// const", "const" and then "std::string&" are dropped and the scan stops at '(', leaving
// "nuv::x::Y::Name".
std::string TrimFunctionName(std::string_view pretty)
{
    // GCC appends "[with T = ...]" to template functions.
    if (auto pos = pretty.find(" [with "); pos != std::string_view::npos) {
        pretty = pretty.substr(0, pos);
    }

    // Drop template arguments and everything from the parameter list on,
    // keeping the last word before it: the qualified name.
    std::string out;
    int angle = 0;
    for (size_t i = 0; i < pretty.size(); ++i) {
        char c = pretty[i];
        if (c == '<') {
            // "operator<" and "operator<<" are names, not arguments.
            if (angle == 0 && (out.ends_with("operator") || out.ends_with("operator<"))) {
                out += c;
                continue;
            }
            ++angle;
            continue;
        }
        if (c == '>' && angle > 0) {
            --angle;
            continue;
        }
        if (angle > 0) {
            continue;
        }
        if (c == '(') {
            if (out.ends_with("operator") && i + 1 < pretty.size() && pretty[i + 1] == ')') {
                out += "()";
                ++i;
                continue;
            }
            break;
        }
        if (c == ' ') {
            // A blank separates the return type from the name, except inside
            // "operator new" and the like; keep only the last word.
            if (out.ends_with("operator")) {
                out += c;
                continue;
            }
            out.clear();
            continue;
        }
        out += c;
    }
    // Pointer or reference return types leave '*' or '&' in front.
    while (!out.empty() && (out.front() == '*' || out.front() == '&')) {
        out.erase(0, 1);
    }
    return out;
}

// These nodes are immortal, so copying these errors never touches a reference count.
NUV_NAMED_ERROR(ErrNotExist, "entry does not exist");
NUV_NAMED_ERROR(ErrNotConnected, "not connected");
NUV_NAMED_ERROR(ErrChannelFull, "send channel full");
NUV_NAMED_ERROR(ErrAlreadyInstalled, "already installed");
NUV_NAMED_ERROR(ErrNoSpace, "not enough space");

} // namespace nuv::nuverrors

fmt::format_context::iterator fmt::formatter<nuv::nuverrors::Error>::format(
    const nuv::nuverrors::Error& err, fmt::format_context& ctx) const
{
    // The string_view formatter applies width and alignment specs to the full message.
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
}
