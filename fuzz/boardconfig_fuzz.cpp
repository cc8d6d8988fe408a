// The board configuration as it comes from its file and from the cloud. The
// input up to its first NUL byte is the file, what follows the configuration
// from the cloud (the whole input is both when it holds no NUL).
// Properties: loading agrees with decoding the text over an empty record, and
// a failed load keeps nothing; the cloud's vendor version agrees with decoding
// over the "unknown" default, also when the rest fails; what the service
// managers are handed is what was decoded; an installed configuration is the
// file byte for byte afterwards and is reported with its version; whatever
// decodes writes a stable form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boardconfig/boardconfig.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "fuzzcheck.hpp"
#include "roundtrip.hpp"

namespace json = nuv::json;
namespace nuverrors = nuv::nuverrors;
using fuzzcheck::Check;
using nuv::nuvtypes::BoardConfig;

namespace {

// Accepts everything and keeps what it was handed.
class Client : public nuv::boardconfig::BoardConfigClient {
public:
    nuverrors::Error CheckBoardConfig(const BoardConfig& cfg) override
    {
        checked = cfg;
        return {};
    }
    nuverrors::Error SetBoardConfig(const BoardConfig& cfg) override
    {
        set = cfg;
        return {};
    }

    std::optional<BoardConfig> checked;
    std::optional<BoardConfig> set;
};

// The reference: the text decoded over the given record.
nuverrors::Error decodeOver(std::string_view text, BoardConfig& cfg) { return json::UnmarshalInto(text, cfg); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input = fuzzcheck::Text({data, size});
    const auto cut = input.find('\0');
    const std::string_view fileText = input.substr(0, cut);
    const std::string_view cloudText = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const auto path = fuzzcheck::TempDir() / "board.cfg";
    fuzzcheck::WriteFile(path, fileText);
    Client client;
    nuv::boardconfig::Instance board(client, {.boardConfigFile = path.string()});

    // From the file.
    BoardConfig fromFile;
    auto fileErr = decodeOver(fileText, fromFile);
    auto loadErr = board.load();
    Check(static_cast<bool>(loadErr) == static_cast<bool>(fileErr), "the file loads where decoding it fails, or not");
    auto status = board.GetStatus();
    std::string installed;
    if (fileErr) {
        Check(status.vendorVersion.empty() && status.status == "error" && !client.set, [&] {
            return "a file that does not decode left \"" + status.vendorVersion + "\" (" + status.status + ")";
        });
    } else {
        installed = fromFile.vendorVersion;
        Check(status.vendorVersion == installed && status.status == "installed",
            [&] { return "a loaded file reports \"" + status.vendorVersion + "\" (" + status.status + ")"; });
        Check(client.set == fromFile, "the service managers got another configuration than the file's");
        fuzzcheck::CheckRoundTrip(fromFile);
    }

    // From the cloud.
    const json::RawJSON raw {std::string(cloudText)};
    BoardConfig fromCloud;
    fromCloud.vendorVersion = "unknown";
    auto cloudErr = decodeOver(cloudText, fromCloud);
    auto version = board.GetBoardConfigVersion(raw);
    Check(version.vendorVersion == fromCloud.vendorVersion, [&] {
        return "vendor version \"" + version.vendorVersion + "\" where decoding gives \"" + fromCloud.vendorVersion
             + "\"";
    });
    Check(static_cast<bool>(version.err) == static_cast<bool>(cloudErr),
        "version read fails where decoding does not, or not");

    auto check = board.CheckBoardConfig(raw);
    Check(check.vendorVersion == fromCloud.vendorVersion, "check reports another vendor version");
    if (cloudErr) {
        Check(static_cast<bool>(check.err) && !client.checked, "a configuration that does not decode passed the check");
        Check(static_cast<bool>(board.UpdateBoardConfig(raw)), "a configuration that does not decode was installed");
        Check(fuzzcheck::ReadFile(path) == fileText, "a failed installation changed the file");
        return 0;
    }
    fuzzcheck::CheckRoundTrip(fromCloud);
    if (fromCloud.vendorVersion == installed) {
        Check(nuverrors::Is(check.err, nuverrors::ErrAlreadyInstalled) && !client.checked,
            "the installed version is not already installed");
        Check(static_cast<bool>(board.UpdateBoardConfig(raw)), "the installed version was installed again");
        Check(fuzzcheck::ReadFile(path) == fileText, "a refused installation changed the file");
        return 0;
    }
    Check(!check.err, [&] { return "a decoded configuration failed the check: " + check.err.Text(); });
    Check(client.checked == fromCloud, "the service managers checked another configuration than the cloud's");

    auto updateErr = board.UpdateBoardConfig(raw);
    Check(!updateErr, [&] { return "a checked configuration was not installed: " + updateErr.Text(); });
    Check(client.set == fromCloud, "the service managers got another configuration than the cloud's");
    Check(fuzzcheck::ReadFile(path) == cloudText, "the file is not the installed configuration byte for byte");
    status = board.GetStatus();
    Check(status.status == "installed" && status.vendorVersion == fromCloud.vendorVersion,
        [&] { return "an installed configuration reports \"" + status.vendorVersion + "\" (" + status.status + ")"; });
    return 0;
}
