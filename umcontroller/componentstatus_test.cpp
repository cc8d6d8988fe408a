// How reported component statuses are merged into the controller's list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "umcontroller/componentstatus.hpp"

namespace nuv::umcontroller {
namespace {

using cloudprotocol::ComponentStatus;
using cloudprotocol::ErrorInfo;

// Builds an expected entry with nuvVersion fixed at 1, the same as report(). Whole-entry equality
// then depends only on id, version, status and error message.
ComponentStatus entry(std::string id, std::string version, std::string status, std::string message = "")
{
    ComponentStatus s {.id = std::move(id), .nuvVersion = 1, .vendorVersion = std::move(version),
        .status = std::move(status), .errorInfo = {}};
    if (!message.empty()) {
        s.errorInfo = ErrorInfo {.message = std::move(message)};
    }
    return s;
}

// Builds a manager report. An empty err maps to a merge that keeps any existing message.
SystemComponentStatus report(std::string id, std::string version, std::string status, std::string err = "")
{
    return {.id = std::move(id), .vendorVersion = std::move(version), .nuvVersion = 1, .status = std::move(status),
        .err = std::move(err)};
}

// Renders a list compactly so a failed EXPECT_EQ shows both lists readably. The quotes make an
// empty or missing message visible as ''.
std::string text(const ComponentStatuses& list)
{
    std::string out;
    for (const auto& s : list) {
        out += "{" + s.id + " " + s.vendorVersion + " " + s.status + " '" + (s.errorInfo ? s.errorInfo->message : "")
            + "'}";
    }
    return out;
}

TEST(ComponentStatus, MergeRules)
{
    struct Case {
        const char* name;
        ComponentStatuses before;
        std::vector<SystemComponentStatus> reported;
        ComponentStatuses after;
    };
    // Each case runs the reports through updateCurrentComponetsStatus with no bound. In "reports
    // apply in order", installing 2.0 is appended beside 1.0 installed. Then installed 2.0 removes
    // 1.0 and matches the installing entry, which becomes installed.
    const Case cases[] = {
        {"new component is appended", {entry("c0", "1.0", "installed")}, {report("c1", "1.0", "installed")},
            {entry("c0", "1.0", "installed"), entry("c1", "1.0", "installed")}},
        {"installed version replaces the installed one of another version",
            {entry("c1", "1.0", "installed"), entry("c2", "1.0", "installed")}, {report("c1", "2.0", "installed")},
            {entry("c2", "1.0", "installed"), entry("c1", "2.0", "installed")}},
        {"other versions in progress stay",
            {entry("c1", "1.0", "installed"), entry("c1", "3.0", "error", "bad")}, {report("c1", "2.0", "installed")},
            {entry("c1", "3.0", "error", "bad"), entry("c1", "2.0", "installed")}},
        {"progress never overwrites installed", {entry("c1", "2.0", "installed")},
            {report("c1", "2.0", "installing")},
            {entry("c1", "2.0", "installed"), entry("c1", "2.0", "installing")}},
        {"progress goes to the entry in progress, not a new one",
            {entry("c1", "2.0", "installed"), entry("c1", "2.0", "downloaded")}, {report("c1", "2.0", "installing")},
            {entry("c1", "2.0", "installed"), entry("c1", "2.0", "installing")}},
        {"error takes its text", {entry("c1", "2.0", "downloaded")}, {report("c1", "2.0", "error", "no space")},
            {entry("c1", "2.0", "error", "no space")}},
        {"an empty error text keeps the message", {entry("c1", "2.0", "error", "no space")},
            {report("c1", "2.0", "installing")}, {entry("c1", "2.0", "installing", "no space")}},
        {"the same status changes nothing, even its text", {entry("c1", "2.0", "error", "no space")},
            {report("c1", "2.0", "error", "other")}, {entry("c1", "2.0", "error", "no space")}},
        {"reports apply in order", {entry("c1", "1.0", "installed")},
            {report("c1", "2.0", "installing"), report("c1", "2.0", "installed")}, {entry("c1", "2.0", "installed")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.before;
        updateCurrentComponetsStatus(list, c.reported);
        // The text comparison comes first for a readable failure. The full equality then also
        // checks nuvVersion and whether errorInfo is present at all.
        EXPECT_EQ(text(list), text(c.after));
        EXPECT_EQ(list, c.after);
    }
}

TEST(ComponentStatus, QueuedVersionBesideTheInstalledOneGoesAtTheEnd)
{
    ComponentStatuses list {entry("c1", "2.0", "installed"), entry("c2", "1.0", "error", "old")};
    // c1 2.0 is "installed", so a "downloaded" report cannot touch it and a second c1 2.0 entry is
    // appended. c2 1.0 is not installed and is changed in place, keeping the message "old".
    updateComponentElement(list, "c1", "2.0", 1, cStatusDownloaded, "");
    updateComponentElement(list, "c2", "1.0", 1, cStatusDownloaded, "");
    EXPECT_EQ(text(list), text({entry("c1", "2.0", "installed"), entry("c2", "1.0", "downloaded", "old"),
                              entry("c1", "2.0", "downloaded")}));

    // Both "downloaded" entries are dropped, including c2, which lost its "error" status above.
    // Only the installed c1 survives.
    cleanupCurrentComponentStatus(list);
    EXPECT_EQ(list, (ComponentStatuses {entry("c1", "2.0", "installed")}));
}

// A list at its bound takes no new entry; entries it holds still change, and
// room that an installed report frees is taken again.
TEST(ComponentStatus, AFullListTakesNoNewEntry)
{
    ComponentStatuses list {entry("c1", "1.0", "installed"), entry("c2", "1.0", "error", "old")};
    // Traced with a bound of 2. c2 becomes "installing" in place. c3 would be a third entry and is
    // dropped. c1 2.0 installed first removes c1 1.0, leaving one entry, and is then appended.
    updateCurrentComponetsStatus(list,
        {report("c2", "1.0", "installing"), report("c3", "1.0", "installed"), report("c1", "2.0", "installed")}, 2);
    EXPECT_EQ(text(list), text({entry("c2", "1.0", "installing", "old"), entry("c1", "2.0", "installed")}));
    // The list holds 2 entries, so a new id is refused with false.
    EXPECT_FALSE(updateComponentElement(list, "c4", "1.0", 1, cStatusDownloaded, "", 2));
    // An existing entry still changes in a full list, and the new message replaces the old one.
    EXPECT_TRUE(updateComponentElement(list, "c2", "1.0", 1, cStatusError, "boom", 2));
    EXPECT_EQ(text(list), text({entry("c2", "1.0", "error", "boom"), entry("c1", "2.0", "installed")}));
}

TEST(ComponentStatus, TextForm)
{
    // The expected text has no comma before nuvVersion, exactly as String() formats it.
    EXPECT_EQ(report("c1", "2.0", "installed").String(), "{id: c1, status: installed, vendorVersion: 2.0 nuvVersion: 1 }");
}

} // namespace
} // namespace nuv::umcontroller
