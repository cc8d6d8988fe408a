// The daemon's spine: builds every component once, runs the loops, closes all in order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/nuverrors/nuverrors.hpp"
#include "config/config.hpp"
#include "communicationmanager/workdirlock.hpp"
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
    // Runs the reset of the working directory in place of the plain reset when
    // set: the process entry guards it against stop requests, tests record it.
    std::function<nuverrors::Error(const config::Config&)> reset;
};

class CommunicationManager;

// Takes the working directory's lock, then builds the components in start-up
// order; on error nothing built stays open and the lock is let go.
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
    // Held from before the store is opened until after it is closed.
    WorkDirLock mLock;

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
