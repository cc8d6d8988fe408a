// The update phase's steps: seven, in a fixed order, each run to its end. The
// items of one step run through the action handler, at most ten at once and
// never two with the same key at once; a step ends when all of its items have.
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/softwaremanager.hpp"
#include "unitstatushandler/statustexts.hpp"

namespace nuv::unitstatushandler {

namespace {

void logService(log::Level level, std::string_view message, const std::string& id, uint64_t nuvVersion)
{
    log::Write(level, message, {{"id", id}, {"nuvVersion", nuvVersion}});
}

void logLayer(
    log::Level level, std::string_view message, const std::string& id, uint64_t nuvVersion, const std::string& digest)
{
    log::Write(level, message, {{"id", id}, {"nuvVersion", nuvVersion}, {"digest", digest}});
}

// What one item of a step does, and how its outcome is told.
struct ItemAction {
    std::function<nuverrors::Error()> operation;
    // The operation's own error text, not wrapped with this place first.
    bool ownText = false;
    std::function<void()> succeeded;                        // logs and sets the success status
    std::function<void(const std::string&)> logFailure;     // with the failure text
    std::function<void(const std::string&)> setErrorStatus; // with the failure text
};

// One step: its items handed to the action handler, and the first text of
// those that fail, which its items set from several tasks at once.
class Step {
public:
    Step(action::Handler& handler, const sync::Context& ctx) : mHandler(handler), mCtx(ctx) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // The result queue is not read: the outcome is told by the action itself.
    void run(const std::string& key, ItemAction item)
    {
        static_cast<void>(mHandler.Execute(key, [this, item = std::move(item)](const std::string&) {
            auto err = item.operation();
            if (!err) {
                item.succeeded();
                return err;
            }
            auto text = item.ownText ? err.Message() : nuverrors::Wrap(err).Message();
            item.logFailure(text);
            fail(text, item.setErrorStatus);
            return err;
        }));
    }

    // A failure is the item's "error" and can be the step's error; only the
    // cancellation of our own phase is not, and the cancel then marks the items.
    void fail(const std::string& text, const std::function<void(const std::string&)>& setErrorStatus)
    {
        if (cancelledWith(mCtx, text)) {
            return;
        }
        setErrorStatus(text);
        std::lock_guard lock(mMutex);
        if (mErr.empty()) {
            mErr = text;
        }
    }

    // Waits for every item handed out; the phase's context is not consulted, so
    // a cancelled phase still runs each step to its end.
    std::string wait()
    {
        static_cast<void>(mHandler.Wait(sync::Background()));
        std::lock_guard lock(mMutex);
        return mErr;
    }

private:
    action::Handler& mHandler;
    const sync::Context& mCtx;
    std::mutex mMutex; // guards mErr
    std::string mErr;
};

// The install records of the items whose download succeeded: each a copy of
// the desired record pointing at its decrypted file, without decryption or
// signature data. An item without a result fails; one whose download failed
// is left out, its download having set "error" already.
template <class Item, class KeyOf, class Fail>
std::vector<Item> installRecords(const json::List<Item>& items, const std::map<std::string, DownloadResult>& results,
    const KeyOf& keyOf, const Fail& fail)
{
    std::vector<Item> records;
    for (const auto& item : items) {
        auto it = results.find(keyOf(item));
        if (it == results.end()) {
            fail(item, nuverrors::New("can't get download result").Message());
            continue;
        }
        if (!it->second.Error.empty()) {
            continue;
        }
        Item record = item;
        useDecryptedFile(record.decryptDataStruct, it->second);
        record.decryptDataStruct.decryptionInfo.reset();
        record.decryptDataStruct.signs.reset();
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace

std::string SoftwareManager::runUpdateSteps(const sync::Context& ctx)
{
    // Neither changes while the phase runs: a new update waits for its end.
    SoftwareUpdate update;
    std::map<std::string, DownloadResult> results;
    {
        StatusReadLock statusLock(mStatusMutex);
        if (mState.CurrentUpdate) {
            update = *mState.CurrentUpdate;
        }
        results = mState.DownloadResult;
    }

    const std::function<std::string()> steps[] = {
        [&] { return removeServices(ctx, update); },
        [&] { return installLayers(ctx, update, results); },
        [&] { return restoreServices(ctx, update); },
        [&] { return installServices(ctx, update, results); },
        [&] { return processRemoveRestoreLayers(ctx, update.RemoveLayers, "remove", cRemoved, &SoftwareUpdater::RemoveLayer); },
        [&] {
            return processRemoveRestoreLayers(
                ctx, update.RestoreLayers, "restore", cInstalled, &SoftwareUpdater::RestoreLayer);
        },
        [&] { return runInstances(ctx, update); },
    };
    std::string updateErr;
    for (const auto& step : steps) {
        auto err = step();
        if (updateErr.empty()) {
            updateErr = std::move(err);
        }
    }
    return updateErr;
}

std::string SoftwareManager::removeServices(const sync::Context& ctx, const SoftwareUpdate& update)
{
    Step step(mActionHandler, ctx);
    for (const auto& s : update.RemoveServices) {
        logService(log::Level::Debug, "Remove service", s.id, s.nuvVersion);
        {
            StatusWriteLock statusLock(mStatusMutex);
            mState.ServiceStatuses[s.id] = serviceStatus(s.id, s.nuvVersion, cRemoving);
        }
        updateServiceStatusByID(s.id, cRemoving, {});
        step.run(s.id,
            {
                .operation = [this, id = s.id] { return mSoftwareUpdater.RemoveService(id); },
                .ownText = true,
                .succeeded =
                    [this, s] {
                        logService(log::Level::Info, "Service successfully removed", s.id, s.nuvVersion);
                        updateServiceStatusByID(s.id, cRemoved, {});
                    },
                .logFailure =
                    [s](const std::string& text) {
                        logService(log::Level::Error, fmt::format("Can't remove service: {}", text), s.id, s.nuvVersion);
                    },
                .setErrorStatus = [this, id = s.id](const std::string& text) { updateStatusByID(id, cError, text); },
            });
    }
    return step.wait();
}

std::string SoftwareManager::installLayers(
    const sync::Context& ctx, const SoftwareUpdate& update, const std::map<std::string, DownloadResult>& results)
{
    Step step(mActionHandler, ctx);
    auto logFailure = [](const cloudprotocol::LayerInfo& l, const std::string& text) {
        logLayer(log::Level::Error, fmt::format("Can't install layer: {}", text), l.id, l.versionInfo.nuvVersion,
            l.digest);
    };
    auto setError = [this](const std::string& digest) {
        return [this, digest](const std::string& text) { updateLayerStatusByID(digest, cError, text); };
    };
    auto records = installRecords(
        update.InstallLayers, results, [](const cloudprotocol::LayerInfo& l) { return l.digest; },
        [&](const cloudprotocol::LayerInfo& l, const std::string& text) {
            logFailure(l, text);
            step.fail(text, setError(l.digest));
        });

    for (const auto& l : records) {
        logLayer(log::Level::Debug, "Install layer", l.id, l.versionInfo.nuvVersion, l.digest);
        updateLayerStatusByID(l.digest, cInstalling, {});
        step.run(l.digest,
            {
                .operation = [this, l] { return mSoftwareUpdater.InstallLayer(l); },
                .ownText = false,
                .succeeded =
                    [this, l] {
                        logLayer(log::Level::Info, "Layer successfully installed", l.id, l.versionInfo.nuvVersion,
                            l.digest);
                        updateLayerStatusByID(l.digest, cInstalled, {});
                    },
                .logFailure = [l, logFailure](const std::string& text) { logFailure(l, text); },
                .setErrorStatus = setError(l.digest),
            });
    }
    return step.wait();
}

std::string SoftwareManager::restoreServices(const sync::Context& ctx, const SoftwareUpdate& update)
{
    Step step(mActionHandler, ctx);
    for (const auto& s : update.RestoreServices) {
        const auto version = s.versionInfo.nuvVersion;
        logService(log::Level::Debug, "Restore service", s.id, version);
        {
            // Not reported: the unit status hears of it once it is restored or failed.
            StatusWriteLock statusLock(mStatusMutex);
            mState.ServiceStatuses[s.id] = serviceStatus(s.id, version, cInstalling);
        }
        step.run(s.id,
            {
                .operation = [this, id = s.id] { return mSoftwareUpdater.RestoreService(id); },
                .ownText = false,
                .succeeded =
                    [this, id = s.id, version] {
                        logService(log::Level::Info, "Service successfully restored", id, version);
                        updateServiceStatusByID(id, cInstalled, {});
                    },
                .logFailure =
                    [id = s.id, version](const std::string& text) {
                        logService(log::Level::Error, fmt::format("Can't restore service: {}", text), id, version);
                    },
                .setErrorStatus = [this, id = s.id](const std::string& text) { updateStatusByID(id, cError, text); },
            });
    }
    return step.wait();
}

std::string SoftwareManager::installServices(
    const sync::Context& ctx, const SoftwareUpdate& update, const std::map<std::string, DownloadResult>& results)
{
    Step step(mActionHandler, ctx);
    auto logFailure = [](const cloudprotocol::ServiceInfo& s, const std::string& text) {
        logService(log::Level::Error, fmt::format("Can't install service: {}", text), s.id, s.versionInfo.nuvVersion);
    };
    auto setError = [this](const std::string& id) {
        return [this, id](const std::string& text) { updateStatusByID(id, cError, text); };
    };
    auto records = installRecords(
        update.InstallServices, results, [](const cloudprotocol::ServiceInfo& s) { return s.id; },
        [&](const cloudprotocol::ServiceInfo& s, const std::string& text) {
            logFailure(s, text);
            step.fail(text, setError(s.id));
        });

    for (const auto& s : records) {
        logService(log::Level::Debug, "Install service", s.id, s.versionInfo.nuvVersion);
        updateServiceStatusByID(s.id, cInstalling, {});
        step.run(s.id,
            {
                .operation = [this, s] { return mSoftwareUpdater.InstallService(s); },
                .ownText = false,
                .succeeded =
                    [this, s] {
                        logService(log::Level::Info, "Service successfully installed", s.id, s.versionInfo.nuvVersion);
                        updateServiceStatusByID(s.id, cInstalled, {});
                    },
                .logFailure = [s, logFailure](const std::string& text) { logFailure(s, text); },
                .setErrorStatus = setError(s.id),
            });
    }
    return step.wait();
}

std::string SoftwareManager::processRemoveRestoreLayers(const sync::Context& ctx,
    const json::List<cloudprotocol::LayerStatus>& layers, std::string_view operation, const std::string& successStatus,
    LayerOperation layerOperation)
{
    Step step(mActionHandler, ctx);
    const std::string op(operation);
    for (const auto& l : layers) {
        logLayer(log::Level::Debug, fmt::format("{} layer", op), l.id, l.nuvVersion, l.digest);
        {
            // No status until it is done: none is reported for the start.
            StatusWriteLock statusLock(mStatusMutex);
            mState.LayerStatuses[l.digest] = layerStatus(l.id, l.nuvVersion, l.digest, {});
        }
        step.run(l.digest,
            {
                .operation = [this, layerOperation, digest = l.digest] {
                    return (mSoftwareUpdater.*layerOperation)(digest);
                },
                .ownText = false,
                .succeeded =
                    [this, l, op, successStatus] {
                        logLayer(log::Level::Info, fmt::format("Layer successfully {}d", op), l.id, l.nuvVersion,
                            l.digest);
                        updateLayerStatusByID(l.digest, successStatus, {});
                    },
                .logFailure =
                    [l, op](const std::string& text) {
                        logLayer(log::Level::Error, fmt::format("Can't {} layer: {}", op, text), l.id, l.nuvVersion,
                            l.digest);
                    },
                .setErrorStatus =
                    [this, digest = l.digest](const std::string& text) { updateLayerStatusByID(digest, cError, text); },
            });
    }
    return step.wait();
}

std::string SoftwareManager::runInstances(const sync::Context& ctx, const SoftwareUpdate& update)
{
    // Also with no instances at all: the service managers stop what is no longer desired.
    const std::vector<cloudprotocol::InstanceInfo> instances(update.RunInstances.begin(), update.RunInstances.end());
    auto err = mSoftwareUpdater.RunInstances(instances);
    if (!err) {
        return {};
    }
    auto text = nuverrors::Wrap(err).Message();
    return cancelledWith(ctx, text) ? std::string() : text;
}

} // namespace nuv::unitstatushandler
