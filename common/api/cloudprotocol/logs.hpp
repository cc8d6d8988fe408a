// Log requests and log parts, and the service instance state messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

// Body of "requestSystemLog"; an absent bound leaves that side of the period open.
struct RequestSystemLog {
    std::string logId;
    std::optional<json::Timestamp> from;
    std::optional<json::Timestamp> till;

    bool operator==(const RequestSystemLog&) const = default;
};

// Body of "requestServiceLog".
struct RequestServiceLog {
    InstanceFilter filter;
    std::string logId;
    std::optional<json::Timestamp> from;
    std::optional<json::Timestamp> till;

    bool operator==(const RequestServiceLog&) const = default;
};

// Body of "requestServiceCrashLog": the keys of RequestServiceLog, a type of its own
// so that the two requests stay apart in a received message.
struct RequestServiceCrashLog {
    InstanceFilter filter;
    std::string logId;
    std::optional<json::Timestamp> from;
    std::optional<json::Timestamp> till;

    bool operator==(const RequestServiceCrashLog&) const = default;
};

// Body of "pushLog": one part of a requested log.
struct PushLog {
    std::string logId;
    uint64_t partCount = 0;
    uint64_t part = 0;
    std::vector<uint8_t> data;
    std::string error;

    bool operator==(const PushLog&) const = default;
};

// Body of "updateState": the cloud sets an instance's state.
struct UpdateState {
    InstanceIdent ident;
    std::string stateChecksum;
    std::string state;

    bool operator==(const UpdateState&) const = default;
};

// Body of "newState": an instance reports a new state.
struct NewState {
    InstanceIdent ident;
    std::string stateChecksum;
    std::string state;

    bool operator==(const NewState&) const = default;
};

// Body of "stateRequest".
struct StateRequest {
    InstanceIdent ident;
    bool defaultState = false; // asks for the default state

    bool operator==(const StateRequest&) const = default;
};

// Body of "stateAcceptance".
struct StateAcceptance {
    InstanceIdent ident;
    std::string checksum;
    std::string result;
    std::string reason;

    bool operator==(const StateAcceptance&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in logs.cpp.
extern template struct Record<cloudprotocol::RequestSystemLog>;
extern template struct Record<cloudprotocol::RequestServiceLog>;
extern template struct Record<cloudprotocol::RequestServiceCrashLog>;
extern template struct Record<cloudprotocol::PushLog>;
extern template struct Record<cloudprotocol::UpdateState>;
extern template struct Record<cloudprotocol::NewState>;
extern template struct Record<cloudprotocol::StateRequest>;
extern template struct Record<cloudprotocol::StateAcceptance>;

} // namespace nuv::json
