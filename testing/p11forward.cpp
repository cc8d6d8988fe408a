/*
 * Test side of the forwarding PKCS#11 module. Reset loads the module once and reaches its
 * P11Recorder through the exported nuv_p11forward_recorder. The other methods read or change that
 * recorder under its mutex, while the module's wrappers record calls and consume rules from the
 * same object.
 */
#include "testing/p11forward.hpp"

#include <cstdlib>

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace nuv::testing {

const std::string& P11Forward::ModulePath()
{
    static const std::string path = NUV_P11FORWARD_PATH;
    return path;
}

P11Forward& P11Forward::Reset(const std::string& target)
{
    // Loaded once and never unloaded: the recorder outlives every context.
    static P11Forward* forward = [] {
        void* lib = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = lib == nullptr ? nullptr
                                  : reinterpret_cast<P11Recorder* (*)()>(::dlsym(lib, "nuv_p11forward_recorder"));
        if (get == nullptr) {
            ADD_FAILURE() << "can't load " << ModulePath() << ": " << ::dlerror();
            // Without the recorder no test of the module can work, so the process stops after
            // reporting.
            std::abort();
        }
        return new P11Forward(get());
    }();
    std::lock_guard lock(forward->mRec->mutex);
    forward->mRec->target = target;
    forward->mRec->calls.clear();
    forward->mRec->rules.clear();
    return *forward;
}

void P11Forward::Add(P11Rule rule)
{
    std::lock_guard lock(mRec->mutex);
    mRec->rules.push_back(std::move(rule));
}

std::vector<P11Call> P11Forward::Calls(std::string_view fn) const
{
    std::lock_guard lock(mRec->mutex);
    std::vector<P11Call> out;
    for (const auto& c : mRec->calls) {
        // An empty fn returns every recorded call.
        if (fn.empty() || c.fn == fn) {
            out.push_back(c);
        }
    }
    return out;
}

size_t P11Forward::Count(std::string_view fn) const
{
    std::lock_guard lock(mRec->mutex);
    size_t n = 0;
    for (const auto& c : mRec->calls) {
        n += c.fn == fn ? 1 : 0;
    }
    return n;
}

void P11Forward::ClearCalls()
{
    std::lock_guard lock(mRec->mutex);
    mRec->calls.clear();
}

} // namespace nuv::testing
