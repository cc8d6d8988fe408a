#include "unitstatushandler/updatestatemachine.hpp"

#include <gtest/gtest.h>

namespace nuv::unitstatushandler {
namespace {

TEST(UpdateStateMachine, StatesAsTheSchedulerShowsThem)
{
    const std::pair<std::string_view, cmserver::UpdateState> cases[] = {
        {"noUpdate", cmserver::UpdateState::NoUpdate},
        {"downloading", cmserver::UpdateState::Downloading},
        {"readyToUpdate", cmserver::UpdateState::ReadyToUpdate},
        {"updating", cmserver::UpdateState::Updating},
        {"", cmserver::UpdateState::NoUpdate},
        {"Updating", cmserver::UpdateState::NoUpdate},
        {"ready to update", cmserver::UpdateState::NoUpdate},
    };
    for (const auto& [state, want] : cases) {
        SCOPED_TRACE(state);
        EXPECT_EQ(toUpdateState(state), want);
    }
}

} // namespace
} // namespace nuv::unitstatushandler
