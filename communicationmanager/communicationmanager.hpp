// The daemon's spine: builds every component once, runs the loops, closes all in order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/nuverrors/nuverrors.hpp"
#include "config/config.hpp"
#include "database/database.hpp"

namespace nuv::communicationmanager {

// How each component is made; tests replace entries to fail a step or record it.
struct Factories {
    std::function<nuverrors::Result<std::unique_ptr<database::Database>>(const config::Config&)> database =
        [](const config::Config& cfg) { return database::Database::New(cfg); };
};

struct Hooks {
    // Called with the component's name right after it is closed.
    std::function<void(std::string_view)> closed;
    // Called instead of the real reset of the working directory when set.
    std::function<nuverrors::Error(const config::Config&)> reset;
};

class CommunicationManager;

// Builds the components in start-up order; on error nothing built stays open.
nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
    const config::Config& cfg, Factories factories = {}, Hooks hooks = {});

class CommunicationManager {
public:
    CommunicationManager(const CommunicationManager&) = delete;
    CommunicationManager& operator=(const CommunicationManager&) = delete;
    ~CommunicationManager() { close(); }

    // Closes every component that is present, in shutdown order; idempotent.
    void close();

    database::Database* Database() const { return mDB.get(); }

private:
    friend nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
        const config::Config&, Factories, Hooks);

    explicit CommunicationManager(Hooks hooks) : mHooks(std::move(hooks)) {}

    template <class T>
    void closeOne(std::unique_ptr<T>& component, std::string_view name);

    Hooks mHooks;

    // One field per component, in start-up order; absent until built.
    std::unique_ptr<database::Database> mDB;
};

// Removes the working directory with everything below it. A missing directory is
// no error and an empty workingDir removes nothing; "/", ".", ".." (or only ".."
// steps), paths that resolve to the file system root and paths holding a NUL
// byte are refused. It never leaves the working directory's mount: one that is
// a mount point is emptied in place, and a mount inside it stays with its
// content, which is an error naming it once the rest is removed.
nuverrors::Error reset(const config::Config& cfg);

} // namespace nuv::communicationmanager
