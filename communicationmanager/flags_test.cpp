/*
 * Tests FlagSet mostly through the daemon's own flag set. A table of argument lists is checked for
 * outcome, error text, decoded CommandLine and the arguments left over. Further tests separate
 * defaults from given values, compare the usage text and the exit codes that ExitCodeFor chooses,
 * and check usage layout and parsing for a second flag set.
 */
#include "communicationmanager/flags.hpp"

#include <gtest/gtest.h>

namespace nuv::communicationmanager {
namespace {

using Outcome = ParseResult::Outcome;

// Flags appear in name order, text flags carry "string", and defaults are shown only for the
// non-empty text flags.
const char* const cUsage = R"(Usage of communicationmanager:
  -c string
    	path to config file (default "nuv_communicationmanager.cfg")
  -j
    	output logs to systemd journal
  -reset
    	cleanup working directory
  -v string
    	log level: "debug", "info", "warn", "error", "fatal", "panic" (default "info")
  -version
    	show communication manager version
)";

// Only configFile and logLevel are given; reset, version and journal stay false, as their switches
// declare.
const CommandLine cDefaults {"nuv_communicationmanager.cfg", "info"};

// Default members let a case list only what it checks: defaults are expected, and nothing is left
// over and no error text unless stated.
struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    CommandLine expected = cDefaults;
    std::vector<std::string> rest {};
    std::string error {};
};

TEST(Flags, ParsesTheDaemonCommandLine)
{
    // Expected CommandLines are positional in the order configFile, logLevel, reset, version,
    // journal. So {..., true, false, true} means reset and journal on and version off.
    const FlagCase cases[] = {
        {"no arguments", {}, Outcome::Parsed},
        {"one dash and next value", {"-c", "/etc/cm.cfg"}, Outcome::Parsed, {"/etc/cm.cfg", "info"}},
        {"two dashes and =", {"--c=/etc/cm.cfg", "--v=DEBUG"}, Outcome::Parsed, {"/etc/cm.cfg", "DEBUG"}},
        {"one dash and =", {"-v=warning"}, Outcome::Parsed, {"nuv_communicationmanager.cfg", "warning"}},
        {"empty value after =", {"-c="}, Outcome::Parsed, {"", "info"}},
        {"value after = keeps further =", {"-c=a=b"}, Outcome::Parsed, {"a=b", "info"}},
        {"value that looks like a flag", {"-c", "-j"}, Outcome::Parsed, {"-j", "info"}},
        {"last one wins", {"-v", "debug", "-v", "error"}, Outcome::Parsed, {"nuv_communicationmanager.cfg", "error"}},
        {"switches", {"-j", "--reset", "-version"}, Outcome::Parsed,
            {"nuv_communicationmanager.cfg", "info", true, true, true}},
        {"switch with values", {"-j=true", "-reset=1", "-version=false"}, Outcome::Parsed,
            {"nuv_communicationmanager.cfg", "info", true, false, true}},
        {"switch turned off again", {"-j", "-j=0"}, Outcome::Parsed},
        {"switch takes no next argument", {"-j", "false", "-v", "debug"}, Outcome::Parsed,
            {"nuv_communicationmanager.cfg", "info", false, false, true}, {"false", "-v", "debug"}},
        {"stops at a non-flag", {"-j", "run", "-c", "x"}, Outcome::Parsed,
            {"nuv_communicationmanager.cfg", "info", false, false, true}, {"run", "-c", "x"}},
        {"stops at a lone dash", {"-", "-j"}, Outcome::Parsed, cDefaults, {"-", "-j"}},
        {"double dash ends flags", {"-c", "x", "--", "-j"}, Outcome::Parsed, {"x", "info"}, {"-j"}},
        {"unknown flag", {"-x"}, Outcome::Error, cDefaults, {}, "flag provided but not defined: -x"},
        {"unknown flag with two dashes and value", {"--verbose=1"}, Outcome::Error, cDefaults, {},
            "flag provided but not defined: -verbose"},
        {"unknown flag after good ones", {"-j", "-c", "x", "-y"}, Outcome::Error, cDefaults, {},
            "flag provided but not defined: -y"},
        {"missing value", {"-c"}, Outcome::Error, cDefaults, {}, "flag needs an argument: -c"},
        {"missing value with two dashes", {"-j", "--v"}, Outcome::Error, cDefaults, {}, "flag needs an argument: -v"},
        {"bad switch value", {"-j=yes"}, Outcome::Error, cDefaults, {},
            R"(invalid boolean value "yes" for -j: parse error)"},
        {"three dashes", {"---c"}, Outcome::Error, cDefaults, {}, "bad flag syntax: ---c"},
        {"no name", {"-=x"}, Outcome::Error, cDefaults, {}, "bad flag syntax: -=x"},
        {"h", {"-h"}, Outcome::Help},
        {"help", {"-help"}, Outcome::Help},
        {"two-dash help after flags", {"-j", "--help", "-x"}, Outcome::Help},
    };

    const auto set = CommandLineFlags();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = set.Parse(c.args);
        // ASSERT ends the whole loop on a wrong outcome and prints the parser's error to explain
        // it.
        ASSERT_EQ(result.outcome, c.outcome) << result.error;
        EXPECT_EQ(result.error, c.error);
        // Flags mean nothing for Help and Error, so only the outcome and error text are compared.
        if (c.outcome != Outcome::Parsed) {
            continue;
        }
        auto line = ToCommandLine(result.flags);
        EXPECT_EQ(line.configFile, c.expected.configFile);
        EXPECT_EQ(line.logLevel, c.expected.logLevel);
        EXPECT_EQ(line.reset, c.expected.reset);
        EXPECT_EQ(line.version, c.expected.version);
        EXPECT_EQ(line.journal, c.expected.journal);
        EXPECT_EQ(result.flags.args, c.rest);
    }
}

TEST(Flags, TellsDefaultsFromGivenValues)
{
    const auto set = CommandLineFlags();
    // argv[0] is skipped, so argc 4 yields three arguments.
    const char* argv[] = {"/usr/bin/communicationmanager", "-v", "info", "-j=false"};
    auto result = set.Parse(4, argv);
    ASSERT_EQ(result.outcome, Outcome::Parsed);
    // Giving a flag its default value still marks it as set, as does switching j to false.
    EXPECT_TRUE(result.flags.IsSet("v"));
    EXPECT_TRUE(result.flags.IsSet("j"));
    EXPECT_FALSE(result.flags.IsSet("c"));
    EXPECT_EQ(result.flags.Text("c"), "nuv_communicationmanager.cfg");
    EXPECT_FALSE(result.flags.Switch("j"));
    EXPECT_EQ(result.flags.Text("undeclared"), "");
}

// Reads what ExitCodeFor printed through a real file.
std::pair<std::optional<int>, std::string> report(const FlagSet& set, const ParseResult& result)
{
    // A temporary file stands in for stderr so that ExitCodeFor's writes and flush happen on a
    // real stream; it is rewound before reading.
    std::FILE* file = std::tmpfile();
    auto code = ExitCodeFor(set, result, file);
    std::fseek(file, 0, SEEK_SET);
    std::string text;
    char buf[1024];
    // fread returns 0 at end of file, which ends the loop.
    while (auto n = std::fread(buf, 1, sizeof(buf), file)) {
        text.append(buf, n);
    }
    std::fclose(file);
    return {code, text};
}

TEST(Flags, PrintsUsageAndMapsExitCodes)
{
    const auto set = CommandLineFlags();
    EXPECT_EQ(set.Usage(), cUsage);

    // A successful parse prints nothing and asks for no exit.
    auto [parsedCode, parsedText] = report(set, set.Parse(std::vector<std::string> {"-j"}));
    EXPECT_EQ(parsedCode, std::nullopt);
    EXPECT_EQ(parsedText, "");

    auto [helpCode, helpText] = report(set, set.Parse(std::vector<std::string> {"--help"}));
    EXPECT_EQ(helpCode, 0);
    EXPECT_EQ(helpText, cUsage);

    auto [errorCode, errorText] = report(set, set.Parse(std::vector<std::string> {"-x"}));
    EXPECT_EQ(errorCode, 2);
    EXPECT_EQ(errorText, std::string("flag provided but not defined: -x\n") + cUsage);
}

TEST(Flags, UsageOfOtherFlagSets)
{
    FlagSet set("tool");
    // The help texts and defaults cover a line break, a true switch, an empty text default and a
    // default holding a quote.
    set.Switch("on", "starts\non", true).Text("name", "", "who").Text("a", "x\"y", "quoted default");
    // Names sort a, name, on; the empty default shows nothing, the quote is escaped, and "(default
    // true)" follows the last help line.
    EXPECT_EQ(set.Usage(), "Usage of tool:\n"
                           "  -a string\n    \tquoted default (default \"x\\\"y\")\n"
                           "  -name string\n    \twho\n"
                           "  -on\n    \tstarts\n    \ton (default true)\n");

    // "f" is one of the accepted false spellings, and a, not given, keeps its default.
    auto result = set.Parse(std::vector<std::string> {"-on=f", "-name", "n"});
    ASSERT_EQ(result.outcome, Outcome::Parsed);
    EXPECT_FALSE(result.flags.Switch("on"));
    EXPECT_EQ(result.flags.Text("name"), "n");
    EXPECT_EQ(result.flags.Text("a"), "x\"y");
}

} // namespace
} // namespace nuv::communicationmanager
