/*
 * Parses a program's arguments against declared text flags and switches, and formats their usage.
 * FlagSet keeps one FlagSpec per name in a name-sorted map. Parse first gives every declared flag
 * its default in a ParsedFlags. It then walks the arguments, overwriting values and marking names
 * as set, and leaves whatever follows the flags in args. Bad input and help requests come back as
 * a ParseResult outcome rather than exiting, and ExitCodeFor turns that outcome into printed text
 * and an exit code. CommandLineFlags declares the daemon's flags and ToCommandLine reads them into
 * a CommandLine.
 */
#include "communicationmanager/flags.hpp"

#include <fmt/format.h>

namespace nuv::communicationmanager {

namespace {

// Only these six spellings count for each value; anything else, such as "yes" or "", gives
// nullopt, which Parse reports as an invalid boolean value.
std::optional<bool> parseBool(std::string_view text)
{
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) {
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) {
            return false;
        }
    }
    return std::nullopt;
}

// Escapes quotes and backslashes, so x"y becomes "x\"y" with its surrounding quotes.
std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// The flags stay default-constructed, so callers must check outcome before reading them.
ParseResult failure(std::string text)
{
    ParseResult result;
    result.outcome = ParseResult::Outcome::Error;
    result.error = std::move(text);
    return result;
}

} // namespace

const std::string& ParsedFlags::Text(std::string_view name) const
{
    // The function-local static gives undeclared names a reference that outlives the call.
    static const std::string empty;
    auto it = mValues.find(name);
    return it == mValues.end() ? empty : it->second;
}

// Switch values are stored only as "true" or "false", but a text flag whose value is "true" also
// reads as on.
bool ParsedFlags::Switch(std::string_view name) const { return Text(name) == "true"; }

bool ParsedFlags::IsSet(std::string_view name) const { return mSet.contains(name); }

FlagSet& FlagSet::Text(std::string name, std::string defaultValue, std::string help)
{
    // The name is needed twice, as the map key and inside the spec, so a copy is taken before both
    // are moved.
    auto key = name;
    mFlags.insert_or_assign(
        std::move(key), FlagSpec {std::move(name), FlagKind::Text, std::move(defaultValue), std::move(help)});
    return *this;
}

FlagSet& FlagSet::Switch(std::string name, std::string help, bool defaultValue)
{
    auto key = name;
    mFlags.insert_or_assign(
        std::move(key), FlagSpec {std::move(name), FlagKind::Switch, defaultValue ? "true" : "false", std::move(help)});
    return *this;
}

ParseResult FlagSet::Parse(std::span<const std::string> args) const
{
    ParseResult result;
    auto& flags = result.flags;
    for (const auto& [name, spec] : mFlags) {
        // Seeding every default makes Text and Switch always find a value; mSet stays empty until
        // a flag is actually given.
        flags.mValues.emplace(name, spec.defaultValue);
    }

    size_t i = 0;
    while (i < args.size()) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            break; // first non-flag argument
        }
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {
            ++i; // "--" ends the flags and is dropped
            break;
        }
        // Step past the flag first, so that a text flag without '=' can take args[i] as its value.
        ++i;

        auto name = arg.substr(dashes);
        // Rejects "---c", whose name starts with '-', and "-=x", whose name is empty.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(fmt::format("bad flag syntax: {}", arg));
        }
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "-c=a=b" gives name c and value "a=b".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        auto it = mFlags.find(name);
        if (it == mFlags.end()) {
            // -h and -help mean help only while undeclared. Returning at once makes "-j --help -x"
            // a Help result without reporting -x.
            if (name == "h" || name == "help") {
                ParseResult help;
                help.outcome = ParseResult::Outcome::Help;
                return help;
            }
            return failure(fmt::format("flag provided but not defined: -{}", name));
        }
        const auto& spec = it->second;

        std::string parsed;
        if (spec.kind == FlagKind::Switch) {
            // A switch never takes the next argument: "-j false" leaves "false" as an argument.
            auto on = value ? parseBool(*value) : std::optional<bool>(true);
            // on is empty only when a value was given, so dereferencing value here is sound.
            if (!on) {
                return failure(fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
            }
            parsed = *on ? "true" : "false";
        } else if (value) {
            parsed = *value;
        } else if (i < args.size()) {
            // The next argument is taken even if it starts with '-', so "-c -j" sets c to "-j".
            parsed = args[i++];
        } else {
            return failure(fmt::format("flag needs an argument: -{}", name));
        }

        // A repeated flag overwrites its earlier value: "-v debug -v error" leaves "error".
        flags.mValues.insert_or_assign(spec.name, std::move(parsed));
        flags.mSet.insert_or_assign(spec.name, true);
    }

    // i is the index of the first unconsumed argument: the non-flag that stopped the loop, the one
    // after "--", or args.size().
    flags.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

ParseResult FlagSet::Parse(int argc, const char* const* argv) const
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return Parse(args);
}

std::string FlagSet::Usage() const
{
    auto out = fmt::format("Usage of {}:\n", mProgram);
    for (const auto& [name, spec] : mFlags) {
        out += "  -" + name;
        if (spec.kind == FlagKind::Text) {
            out += " string";
        }
        out += "\n    \t";
        for (char c : spec.help) {
            out += c;
            // Each line break in the help text is followed by the same indent as the first help
            // line.
            if (c == '\n') {
                out += "    \t";
            }
        }
        // An empty text default and a false switch print no default.
        if (spec.kind == FlagKind::Text && !spec.defaultValue.empty()) {
            out += " (default " + quote(spec.defaultValue) + ")";
        } else if (spec.kind == FlagKind::Switch && spec.defaultValue == "true") {
            out += " (default true)";
        }
        out += '\n';
    }
    return out;
}

std::optional<int> ExitCodeFor(const FlagSet& flags, const ParseResult& result, std::FILE* err)
{
    switch (result.outcome) {
    case ParseResult::Outcome::Parsed:
        return std::nullopt;
    case ParseResult::Outcome::Help:
        std::fputs(flags.Usage().c_str(), err);
        std::fflush(err);
        return 0;
    case ParseResult::Outcome::Error:
        std::fputs((result.error + "\n" + flags.Usage()).c_str(), err);
        std::fflush(err);
        return 2;
    }
    return 2;
}

FlagSet CommandLineFlags()
{
    FlagSet flags("communicationmanager");
    flags.Text("c", "nuv_communicationmanager.cfg", "path to config file")
        .Text("v", "info", R"(log level: "debug", "info", "warn", "error", "fatal", "panic")")
        .Switch("reset", "cleanup working directory")
        .Switch("version", "show communication manager version")
        .Switch("j", "output logs to systemd journal");
    return flags;
}

CommandLine ToCommandLine(const ParsedFlags& flags)
{
    return CommandLine {
        .configFile = flags.Text("c"),
        .logLevel = flags.Text("v"),
        .reset = flags.Switch("reset"),
        .version = flags.Switch("version"),
        .journal = flags.Switch("j"),
    };
}

} // namespace nuv::communicationmanager
