#include "boardconfig/boardconfig.hpp"

#include "common/utils/fs/fs.hpp"

namespace nuv::boardconfig {

NUV_NAMED_ERROR(ErrInvalidVendorVersion, "invalid vendor version");

namespace {

// Far above any real configuration; a larger file (or an endless device) is refused.
constexpr size_t cMaxFileSize = 16 << 20;

constexpr std::string_view cUnknownVersion = "unknown";

// A configuration from the cloud, over its defaults; a failure keeps what was decoded so far.
nuverrors::Error decode(const json::RawJSON& raw, nuvtypes::BoardConfig& cfg)
{
    cfg = nuvtypes::BoardConfig {};
    cfg.vendorVersion = cUnknownVersion;
    if (auto err = json::UnmarshalInto(raw.text, cfg); err) {
        return nuverrors::Errorf("can't decode board config: {}", err);
    }
    return {};
}

} // namespace

nuverrors::Error Instance::load()
{
    std::unique_lock lock(mMutex);
    return load(lock);
}

nuverrors::Error Instance::load(const std::unique_lock<std::mutex>&)
{
    mBoardConfigError = [&]() -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto text, fs::ReadFile(mOptions.boardConfigFile, cMaxFileSize));
        // Keys present replace the current values; a file that does not decode changes nothing.
        auto next = mBoardConfig;
        if (auto err = json::UnmarshalInto(text, next); err) {
            return nuverrors::Errorf("can't parse board config file: {}", err);
        }
        mBoardConfig = std::move(next);
        return {};
    }();
    return mBoardConfigError;
}

cloudprotocol::BoardConfigStatus Instance::GetStatus()
{
    std::unique_lock lock(mMutex);
    cloudprotocol::BoardConfigStatus status;
    status.vendorVersion = mBoardConfig.vendorVersion;
    if (!mBoardConfigError) {
        if (auto err = mClient.SetBoardConfig(mBoardConfig); err) {
            mBoardConfigError = nuverrors::Wrap(err);
        }
    }
    if (!mBoardConfigError) {
        status.status = cloudprotocol::cInstalledStatus;
        return status;
    }
    status.status = cloudprotocol::cErrorStatus;
    status.errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 0, .exitCode = 0, .message = mBoardConfigError.Message()};
    return status;
}

VendorVersion Instance::GetBoardConfigVersion(const json::RawJSON& raw)
{
    nuvtypes::BoardConfig cfg;
    auto err = decode(raw, cfg);
    return {cfg.vendorVersion, std::move(err)};
}

VendorVersion Instance::CheckBoardConfig(const json::RawJSON& raw)
{
    std::unique_lock lock(mMutex);
    nuvtypes::BoardConfig cfg;
    if (auto err = decode(raw, cfg); err) {
        return {cfg.vendorVersion, std::move(err)};
    }
    if (cfg.vendorVersion == mBoardConfig.vendorVersion) {
        return {cfg.vendorVersion, nuverrors::ErrAlreadyInstalled};
    }
    if (auto err = mClient.CheckBoardConfig(cfg); err) {
        return {cfg.vendorVersion, nuverrors::Wrap(err)};
    }
    return {cfg.vendorVersion, {}};
}

nuverrors::Error Instance::UpdateBoardConfig(const json::RawJSON& raw)
{
    std::unique_lock lock(mMutex);
    nuvtypes::BoardConfig cfg;
    NUV_TRY(decode(raw, cfg));
    if (cfg.vendorVersion == mBoardConfig.vendorVersion) {
        return nuverrors::Wrap(ErrInvalidVendorVersion);
    }
    mBoardConfig = cfg;
    NUV_TRY(mClient.SetBoardConfig(mBoardConfig));
    // Whole or not at all: a crash leaves the old file or the new one.
    NUV_TRY(fs::WriteFileAtomic(mOptions.boardConfigFile, raw.text, {.mode = 0600, .keepExisting = false}));
    NUV_TRY(load(lock));
    return {};
}

} // namespace nuv::boardconfig
