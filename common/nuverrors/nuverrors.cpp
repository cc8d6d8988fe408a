#include "common/nuverrors/nuverrors.hpp"

namespace nuv::nuverrors {

namespace detail {

struct Node {
    std::string message;  // own message; empty for a pure wrap
    std::string function; // empty for a plain error
    int line = 0;
    std::shared_ptr<const Node> cause;
    bool located = false;
};

} // namespace detail

namespace {

std::string text(const detail::Node* node)
{
    if (node == nullptr) {
        return {};
    }
    auto msg = node->cause ? text(node->cause.get()) : node->message;
    if (!node->located) {
        return msg;
    }
    return fmt::format("{} [{}:{}]", msg, node->function, node->line);
}

} // namespace

std::string Error::Message() const { return text(mNode.get()); }

std::string Error::Text() const
{
    auto* node = mNode.get();
    while (node != nullptr && node->cause) {
        node = node->cause.get();
    }
    return node ? node->message : std::string();
}

Error Error::Unwrap() const { return mNode ? Error(mNode->cause) : Error(); }

bool Error::HasLocation() const
{
    for (auto* node = mNode.get(); node != nullptr; node = node->cause.get()) {
        if (node->located) {
            return true;
        }
    }
    return false;
}

const std::string& Error::Function() const
{
    static const std::string empty;
    return mNode ? mNode->function : empty;
}

int Error::Line() const { return mNode ? mNode->line : 0; }

Error Plain(std::string message)
{
    auto node = std::make_shared<detail::Node>();
    node->message = std::move(message);
    return Error(std::move(node));
}

Error MakeLocated(std::string message, const std::source_location& loc)
{
    auto node = std::make_shared<detail::Node>();
    node->message = std::move(message);
    node->function = TrimFunctionName(loc.function_name());
    node->line = static_cast<int>(loc.line());
    node->located = true;
    return Error(std::move(node));
}

Error New(std::string message, std::source_location loc) { return MakeLocated(std::move(message), loc); }

Error Wrap(const Error& err, std::source_location loc)
{
    if (!err || err.HasLocation()) {
        return err;
    }
    auto node = std::make_shared<detail::Node>();
    node->function = TrimFunctionName(loc.function_name());
    node->line = static_cast<int>(loc.line());
    node->cause = err.mNode;
    node->located = true;
    return Error(std::move(node));
}

bool Is(const Error& err, const Error& target)
{
    if (!target) {
        return !err;
    }
    for (auto* node = err.mNode.get(); node != nullptr; node = node->cause.get()) {
        if (node == target.mNode.get()) {
            return true;
        }
    }
    return false;
}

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

const Error ErrNotExist = Plain("entry does not exist");
const Error ErrNotConnected = Plain("not connected");
const Error ErrChannelFull = Plain("send channel full");
const Error ErrAlreadyInstalled = Plain("already installed");
const Error ErrNoSpace = Plain("not enough space");

} // namespace nuv::nuverrors
