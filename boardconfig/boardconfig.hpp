// The unit's board configuration: kept in a file, reported for the unit status,
// checked with every service manager before it is installed, and installed by
// setting it on every service manager and then writing the file.
#pragma once

#include <mutex>
#include <string>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::boardconfig {

// UpdateBoardConfig of the version installed now.
extern constinit const nuverrors::Error ErrInvalidVendorVersion; // "invalid vendor version"

// The service managers as the board configuration reaches them (implemented by
// the service manager controller).
class BoardConfigClient {
public:
    virtual ~BoardConfigClient() = default;
    // None when every connected service manager accepts the configuration.
    virtual nuverrors::Error CheckBoardConfig(const nuvtypes::BoardConfig& cfg) = 0;
    // None when every connected service manager holds its vendor version afterwards.
    virtual nuverrors::Error SetBoardConfig(const nuvtypes::BoardConfig& cfg) = 0;
};

struct Options {
    std::string boardConfigFile;
};

// A vendor version together with the failure that came with it: a decoding
// failure still gives the version decoded so far.
struct VendorVersion {
    std::string vendorVersion;
    nuverrors::Error err;
};

class Instance {
public:
    // Reads nothing yet: the core calls load once and leaves its result to the instance.
    Instance(BoardConfigClient& client, Options opts) : mClient(client), mOptions(std::move(opts)) {}
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Reads the file over the current configuration; the outcome becomes the
    // stored error. A file that does not decode leaves the configuration as it was.
    nuverrors::Error load();

    // The current vendor version, "installed" while no error is stored (the
    // configuration is then applied to the service managers once more, and a
    // failure there is stored), "error" with the stored error's text otherwise.
    cloudprotocol::BoardConfigStatus GetStatus();

    // The vendor version of a configuration from the cloud ("unknown" without one).
    VendorVersion GetBoardConfigVersion(const json::RawJSON& raw);

    // nuverrors::ErrAlreadyInstalled for the version installed now, without
    // asking any service manager; otherwise their verdict.
    VendorVersion CheckBoardConfig(const json::RawJSON& raw);

    // Sets the configuration on the service managers, then writes raw, byte for
    // byte, as the file (mode 0600, replaced whole) and loads it. Fails with
    // ErrInvalidVendorVersion for the version installed now. When the service
    // managers refuse, the new configuration stays current but the file keeps
    // its old content.
    nuverrors::Error UpdateBoardConfig(const json::RawJSON& raw);

private:
    nuverrors::Error load(const std::unique_lock<std::mutex>& lock);

    BoardConfigClient& mClient;
    const Options mOptions;

    // Guards the configuration and the stored error. Held across the calls to
    // the service managers, so that a check, an installation and a status
    // never overlap (each may take a minute per service manager).
    std::mutex mMutex;
    nuvtypes::BoardConfig mBoardConfig;
    nuverrors::Error mBoardConfigError;
};

} // namespace nuv::boardconfig
