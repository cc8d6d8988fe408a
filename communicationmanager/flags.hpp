// Command-line flags: one or two leading dashes, -name=value or -name value for
// text flags, -name or -name=true/false for switches; parsing stops at the first
// argument that is not a flag or after "--".
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv::communicationmanager {

enum class FlagKind { Text, Switch };

struct FlagSpec {
    std::string name;
    FlagKind kind = FlagKind::Text;
    std::string defaultValue; // switches: "false" or "true"
    std::string help;
};

// The values after parsing: every declared flag has one (its default unless given).
class ParsedFlags {
public:
    const std::string& Text(std::string_view name) const; // "" for an undeclared name
    bool Switch(std::string_view name) const;             // false for an undeclared name
    bool IsSet(std::string_view name) const;              // given on the command line

    std::vector<std::string> args; // what follows the flags

private:
    friend class FlagSet;
    std::map<std::string, std::string, std::less<>> mValues;
    std::map<std::string, bool, std::less<>> mSet;
};

struct ParseResult {
    enum class Outcome { Parsed, Help, Error };

    Outcome outcome = Outcome::Parsed;
    ParsedFlags flags; // meaningful for Parsed
    std::string error; // for Error: "flag provided but not defined: -x", ...
};

class FlagSet {
public:
    explicit FlagSet(std::string program) : mProgram(std::move(program)) {}

    // Declaring a name twice replaces the earlier declaration.
    FlagSet& Text(std::string name, std::string defaultValue, std::string help);
    FlagSet& Switch(std::string name, std::string help, bool defaultValue = false);

    // Never exits and never prints: the caller decides (see ExitCodeFor).
    ParseResult Parse(std::span<const std::string> args) const;
    // argv[0] is the program and is skipped.
    ParseResult Parse(int argc, const char* const* argv) const;

    // "Usage of <program>:" and two lines per flag, in name order.
    std::string Usage() const;

private:
    std::string mProgram;
    std::map<std::string, FlagSpec, std::less<>> mFlags;
};

// What the process does with a parse result: nothing for Parsed (nullopt), the
// usage and exit code 0 for Help, the error line, the usage and exit code 2 for
// Error. Prints to err.
std::optional<int> ExitCodeFor(const FlagSet& flags, const ParseResult& result, std::FILE* err = stderr);

// The daemon's own command line.
struct CommandLine {
    std::string configFile; // c
    std::string logLevel;   // v
    bool reset = false;
    bool version = false;
    bool journal = false; // j
};

FlagSet CommandLineFlags();
CommandLine ToCommandLine(const ParsedFlags& flags);

} // namespace nuv::communicationmanager
