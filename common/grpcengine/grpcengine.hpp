// gRPC's event engine and log on the daemon's terms: its timers on a sync::Clock and
// its closures on a few threads of ours, started only while every started one
// is busy. gRPC's built-in engine starts one thread per core and a timer
// thread of its own that wakes about twice a second, also when nothing is due.
#pragma once

#include <cstddef>

#include <grpcpp/server_builder.h>

#include "common/sync/clock.hpp"

namespace nuv::grpcengine {

struct Options {
    // Threads that run gRPC's closures at most. A closure queued while every
    // started thread is busy starts one more, up to this; none ever stops.
    size_t maxThreads = 2;
};

// Every event engine that gRPC makes from now on runs on one engine of ours,
// on clock, which lives until the process ends. Called before the first use of
// gRPC, so that the built-in engine never starts; later calls change nothing.
void Install(sync::Clock& clock, const Options& opts = {});

// gRPC's own log lines go through the daemon's logger, so that its level and
// its journal output govern them too: gRPC's errors as warnings, its info and
// debug lines at debug. Called once the logger's level is set: gRPC formats
// its debug and info lines only when that level shows debug.
void RouteLogs();

// Bounds the threads of a server's synchronous methods: one thread polls for
// calls (gRPC's default lets a second one start), and at most calls run at
// once, each on a thread of its own. A call beyond them is refused with
// RESOURCE_EXHAUSTED instead of costing one more thread.
void BoundSyncServer(grpc::ServerBuilder& builder, int calls);

} // namespace nuv::grpcengine
