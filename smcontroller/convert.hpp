// Conversions between the cloud records and the messages of the service
// manager API. Internal to the controller; its own header for the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/envvars.hpp"
#include "common/api/cloudprotocol/logs.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "servicemanager/v2/servicemanager.pb.h"
#include "unitstatushandler/unitstatushandler.hpp"

namespace nuv::smcontroller {

namespace pb = ::servicemanager::v2;

// Instance numbers are copied bit for bit: -1 is 18446744073709551615.
pb::InstanceIdent ToSM(const cloudprotocol::InstanceIdent& ident);
cloudprotocol::InstanceIdent ToCloud(const pb::InstanceIdent& ident);
// An absent subject is empty, an absent instance -1.
pb::InstanceIdent FilterToSM(const cloudprotocol::InstanceFilter& filter);
// The inverse: an empty subject and an instance of -1 are left out.
cloudprotocol::InstanceFilter FilterToCloud(const pb::InstanceIdent& ident);

// An optional time is sent only when given: callers set the field only then.
void SetTime(const json::Timestamp& time, google::protobuf::Timestamp* out);
// In UTC; an unset time is the Unix epoch.
json::Timestamp TimeToCloud(const google::protobuf::Timestamp& time);

cloudprotocol::InstanceStatus ToCloud(const pb::InstanceStatus& status);
// A service in error.
cloudprotocol::ServiceStatus ToCloud(const pb::ServiceError& err);
// The three lists are filled, also when empty.
unitstatushandler::RunInstancesStatus ToCloud(const pb::RunInstancesStatus& status);
std::vector<cloudprotocol::InstanceStatus> ToCloud(const pb::UpdateInstancesStatus& status);
// An alert of no known kind has no payload; known reports whether it had one.
cloudprotocol::AlertItem ToCloud(const pb::Alert& alert, bool* known = nullptr);
// False when the tag is one that names its own payload record ("systemAlert",
// "systemQuotaAlert", ...) and the alert carries another kind: the cloud reads
// the payload by the tag, so such an alert would arrive as a different record.
bool PayloadFitsTag(const pb::Alert& alert);
cloudprotocol::MonitoringData ToCloud(const pb::Monitoring& monitoring);
cloudprotocol::PushLog ToCloud(const pb::LogData& log);
// The state's bytes as text; invalid UTF-8 is replaced, never refused.
cloudprotocol::NewState ToCloud(const pb::InstanceState& state);
cloudprotocol::StateRequest ToCloud(const pb::InstanceStateRequest& request);
cloudprotocol::OverrideEnvVarsStatus ToCloud(const pb::OverrideEnvVarStatus& status);
// Installed items; vendor_version is not carried.
unitstatushandler::ServiceStatus ToCloud(const pb::ServiceStatus& status);
unitstatushandler::LayerStatus ToCloud(const pb::LayerStatus& status);

// url: the item's first URL, already translated for the service manager.
pb::InstallServiceRequest ToSM(const cloudprotocol::ServiceInfo& service, const std::string& url);
pb::InstallLayerRequest ToSM(const cloudprotocol::LayerInfo& layer, const std::string& url);
pb::RunInstancesRequest ToSM(const std::vector<cloudprotocol::InstanceInfo>& instances);
pb::StateAcceptance ToSM(const cloudprotocol::StateAcceptance& acceptance);
pb::InstanceState ToSM(const cloudprotocol::UpdateState& state);
pb::OverrideEnvVarsRequest ToSM(const cloudprotocol::DecodedOverrideEnvVars& envVars);
pb::SystemLogRequest ToSM(const cloudprotocol::RequestSystemLog& request);
// For both instance log requests.
pb::InstanceLogRequest ToSM(const cloudprotocol::InstanceFilter& filter, const std::string& logID,
    const std::optional<json::Timestamp>& from, const std::optional<json::Timestamp>& till);

} // namespace nuv::smcontroller
