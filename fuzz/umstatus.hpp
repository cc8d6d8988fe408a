// The plain reading of an update manager's status that the targets over its
// messages compare with: components without an ID are left out, the others
// copied, with enum values as their lower-case names and unknown ones as
// numbers.
#pragma once

#include <cctype>
#include <string>

#include "umcontroller/componentstatus.hpp"
#include "updatemanager/v1/updatemanager.pb.h"

namespace fuzzcheck {

inline nuv::umcontroller::UmStatus PlainUmStatus(const ::updatemanager::v1::UpdateStatus& msg)
{
    namespace umpb = ::updatemanager::v1;
    auto lower = [](std::string s) {
        for (auto& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    nuv::umcontroller::UmStatus out;
    out.umState = umpb::UmState_IsValid(msg.um_state()) ? umpb::UmState_Name(msg.um_state())
                                                        : std::to_string(msg.um_state());
    for (const auto& c : msg.components()) {
        if (!c.id().empty()) {
            out.componsStatus.push_back({.id = c.id(),
                .vendorVersion = c.vendor_version(),
                .nuvVersion = c.nuv_version(),
                .status = umpb::ComponentStatus_IsValid(c.status()) ? lower(umpb::ComponentStatus_Name(c.status()))
                                                                    : std::to_string(c.status()),
                .err = c.error()});
        }
    }
    return out;
}

} // namespace fuzzcheck
