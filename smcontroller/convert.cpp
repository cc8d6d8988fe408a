/*
 * Converts between the service manager's protobuf messages (pb) and the cloud protocol types (cp).
 * ToSM builds service manager requests from cloud data, and ToCloud turns the service manager's
 * statuses, alerts, monitoring, logs and state messages into cloud types. The functions keep no
 * state and call one another: message converters use the identity, filter and time helpers for
 * nested fields. An instance filter's missing subject and instance travel in pb as an empty
 * subject id and instance -1, and FilterToCloud reverses that. Timestamps from the peer are
 * clamped into the range the cloud reads before they are passed on.
 */
#include "smcontroller/convert.hpp"

#include <algorithm>

namespace nuv::smcontroller {

namespace cp = cloudprotocol;

namespace {

// Protobuf returns a default ErrorInfo for an unset submessage, so the caller passes
// has_error_info() and an absent one becomes nullopt rather than an error with empty fields.
std::optional<cp::ErrorInfo> errorInfo(bool present, const pb::ErrorInfo& info)
{
    if (!present) {
        return std::nullopt;
    }
    return cp::ErrorInfo {.nuvCode = info.nuvcode(), .exitCode = info.exitcode(), .message = info.message()};
}

// Passes the raw state bytes through json::AppendValidUTF8 into a fresh string, so only what that
// function appends reaches the cloud message.
std::string text(const std::string& bytes)
{
    std::string out;
    json::AppendValidUTF8(out, bytes);
    return out;
}

} // namespace

pb::InstanceIdent ToSM(const cp::InstanceIdent& ident)
{
    pb::InstanceIdent out;
    out.set_service_id(ident.serviceId);
    out.set_subject_id(ident.subjectId);
    // The cloud keeps the instance index unsigned and pb keeps it signed; ToCloud below casts it
    // back.
    out.set_instance(static_cast<int64_t>(ident.instance));
    return out;
}

cp::InstanceIdent ToCloud(const pb::InstanceIdent& ident)
{
    return {.serviceId = ident.service_id(),
        .subjectId = ident.subject_id(),
        .instance = static_cast<uint64_t>(ident.instance())};
}

pb::InstanceIdent FilterToSM(const cp::InstanceFilter& filter)
{
    pb::InstanceIdent out;
    out.set_service_id(filter.serviceId);
    out.set_subject_id(filter.subjectId.value_or(""));
    // A filter with no instance is sent as -1 and one with no subject as an empty id, the encoding
    // FilterToCloud decodes; for example {serviceId "s", no subject, no instance} becomes ("s",
    // "", -1).
    out.set_instance(filter.instance ? static_cast<int64_t>(*filter.instance) : -1);
    return out;
}

cp::InstanceFilter FilterToCloud(const pb::InstanceIdent& ident)
{
    // Both optional parts start empty and are filled only when pb carries a value, so ("s", "",
    // -1) turns back into {serviceId "s"} with no subject and no instance.
    cp::InstanceFilter out {.serviceId = ident.service_id(), .subjectId = {}, .instance = {}};
    if (!ident.subject_id().empty()) {
        out.subjectId = ident.subject_id();
    }
    // Only -1 marks a missing instance.
    if (ident.instance() != -1) {
        out.instance = static_cast<uint64_t>(ident.instance());
    }
    return out;
}

void SetTime(const json::Timestamp& time, google::protobuf::Timestamp* out)
{
    // Copied as is, with no range check; only the TimeToCloud direction clamps.
    out->set_seconds(time.seconds);
    out->set_nanos(time.nanos);
}

json::Timestamp TimeToCloud(const google::protobuf::Timestamp& time)
{
    // A peer may send any numbers; the cloud reads years 1 to 9999 only, so an
    // instant outside them is held at the nearest end rather than sent unreadable.
    constexpr int64_t cFirst = -62135596800; // 0001-01-01T00:00:00Z
    constexpr int64_t cLast = 253402300799;  // 9999-12-31T23:59:59Z
    constexpr int32_t cMaxNanos = 999999999;
    // For example seconds -62135596801 gives the first instant with nanos 0, and 253402300800
    // gives the last second with nanos 999999999, the latest instant the range allows. Within
    // range only nanos are clamped, so -5 becomes 0 and 1500000000 becomes 999999999. Every result
    // has offsetSeconds 0.
    if (time.seconds() < cFirst) {
        return json::Timestamp {.seconds = cFirst, .nanos = 0, .offsetSeconds = 0};
    }
    if (time.seconds() > cLast) {
        return json::Timestamp {.seconds = cLast, .nanos = cMaxNanos, .offsetSeconds = 0};
    }
    return json::Timestamp {
        .seconds = time.seconds(), .nanos = std::clamp(time.nanos(), 0, cMaxNanos), .offsetSeconds = 0};
}

cp::InstanceStatus ToCloud(const pb::InstanceStatus& status)
{
    return {.ident = ToCloud(status.instance()),
        .nuvVersion = status.nuv_version(),
        .stateChecksum = status.state_checksum(),
        .runState = status.run_state(),
        .errorInfo = errorInfo(status.has_error_info(), status.error_info())};
}

cp::ServiceStatus ToCloud(const pb::ServiceError& err)
{
    return {.id = err.service_id(),
        .nuvVersion = err.nuv_version(),
        .status = std::string(cp::cErrorStatus),
        .errorInfo = errorInfo(err.has_error_info(), err.error_info())};
}

unitstatushandler::RunInstancesStatus ToCloud(const pb::RunInstancesStatus& status)
{
    unitstatushandler::RunInstancesStatus out;
    out.UnitSubjects.assign(status.unit_subjects().begin(), status.unit_subjects().end());
    for (const auto& instance : status.instances()) {
        out.Instances.push_back(ToCloud(instance));
    }
    for (const auto& err : status.error_services()) {
        out.ErrorServices.push_back(ToCloud(err));
    }
    return out;
}

std::vector<cp::InstanceStatus> ToCloud(const pb::UpdateInstancesStatus& status)
{
    std::vector<cp::InstanceStatus> out;
    for (const auto& instance : status.instances()) {
        out.push_back(ToCloud(instance));
    }
    return out;
}

cp::AlertItem ToCloud(const pb::Alert& alert, bool* known)
{
    // The payload starts empty and stays so for an unset or unknown payload case, which is also
    // what sets known to false.
    cp::AlertItem out {.timestamp = TimeToCloud(alert.timestamp()), .tag = alert.tag(), .payload = {}};
    bool found = true;
    // Each case copies one pb oneof member into the matching cp alert variant, with nested
    // instance identities converted through ToCloud.
    switch (alert.Payload_case()) {
    case pb::Alert::kSystemQuotaAlert: {
        const auto& a = alert.system_quota_alert();
        out.payload = cp::SystemQuotaAlert {.parameter = a.parameter(), .value = a.value()};
        break;
    }
    case pb::Alert::kInstanceQuotaAlert: {
        const auto& a = alert.instance_quota_alert();
        out.payload =
            cp::InstanceQuotaAlert {.ident = ToCloud(a.instance()), .parameter = a.parameter(), .value = a.value()};
        break;
    }
    case pb::Alert::kResourceValidateAlert: {
        cp::ResourceValidateAlert payload;
        // Set to an empty Items value before the loop, which then appends one entry per pb error
        // with its name and all its messages.
        payload.resourcesErrors = json::List<cp::ResourceValidateError>::Items {};
        for (const auto& e : alert.resource_validate_alert().errors()) {
            payload.resourcesErrors.push_back(
                {.name = e.name(), .errors = std::vector<std::string>(e.errormsg().begin(), e.errormsg().end())});
        }
        out.payload = std::move(payload);
        break;
    }
    case pb::Alert::kDeviceAllocateAlert: {
        const auto& a = alert.device_allocate_alert();
        out.payload =
            cp::DeviceAllocateAlert {.ident = ToCloud(a.instance()), .device = a.device(), .message = a.message()};
        break;
    }
    case pb::Alert::kSystemAlert:
        out.payload = cp::SystemAlert {.message = alert.system_alert().message()};
        break;
    case pb::Alert::kCoreAlert: {
        const auto& a = alert.core_alert();
        out.payload = cp::CoreAlert {.coreComponent = a.core_component(), .message = a.message()};
        break;
    }
    case pb::Alert::kInstanceAlert: {
        const auto& a = alert.instance_alert();
        out.payload = cp::ServiceInstanceAlert {
            .ident = ToCloud(a.instance()), .nuvVersion = a.nuv_version(), .message = a.message()};
        break;
    }
    default:
        found = false;
        break;
    }
    // known may be null for callers that only want the item; PAYLOAD_NOT_SET falls into the
    // default case, so it reports false.
    if (known != nullptr) {
        *known = found;
    }
    return out;
}

// Checks that the payload kind agrees with the tag: four tags each allow only their own kind, the
// download progress tag fails with any payload, and every other tag passes with any payload. An
// alert without payload always passes.
bool PayloadFitsTag(const pb::Alert& alert)
{
    const auto& tag = alert.tag();
    auto payload = alert.Payload_case();
    if (payload == pb::Alert::PAYLOAD_NOT_SET) {
        return true; // sent without payload, read back as none
    }
    if (tag == cp::cAlertTagSystemAlert) {
        return payload == pb::Alert::kSystemAlert;
    }
    if (tag == cp::cAlertTagCoreAlert) {
        return payload == pb::Alert::kCoreAlert;
    }
    if (tag == cp::cAlertTagServiceInstanceAlert) {
        return payload == pb::Alert::kInstanceAlert;
    }
    if (tag == cp::cAlertTagSystemQuotaAlert) {
        return payload == pb::Alert::kSystemQuotaAlert;
    }
    // A download alert has no service manager kind.
    return tag != cp::cAlertTagDownloadProgress;
}

cp::MonitoringData ToCloud(const pb::Monitoring& monitoring)
{
    const auto& sys = monitoring.system_monitoring();
    // Protobuf returns a default message for an unset system_monitoring, so its figures then
    // arrive as zeros.
    cp::MonitoringData out {.timestamp = TimeToCloud(monitoring.timestamp()),
        .global = {.ram = sys.ram(),
            .cpu = sys.cpu(),
            .usedDisk = sys.used_disk(),
            .inTraffic = sys.in_traffic(),
            .outTraffic = sys.out_traffic()},
        .serviceInstances = json::List<cp::InstanceMonitoringData>::Items {}};
    // One cloud entry per pb instance, in pb order.
    for (const auto& m : monitoring.instance_monitoring()) {
        out.serviceInstances.push_back({.ident = ToCloud(m.instance()),
            .ram = m.ram(),
            .cpu = m.cpu(),
            .usedDisk = m.used_disk(),
            .inTraffic = m.in_traffic(),
            .outTraffic = m.out_traffic()});
    }
    return out;
}

cp::PushLog ToCloud(const pb::LogData& log)
{
    // The log bytes are copied into a byte vector; part and partCount pass through unchecked.
    return {.logId = log.log_id(),
        .partCount = log.part_count(),
        .part = log.part(),
        .data = std::vector<uint8_t>(log.data().begin(), log.data().end()),
        .error = log.error()};
}

cp::NewState ToCloud(const pb::InstanceState& state)
{
    // The state is passed through text() so the JSON message gets what AppendValidUTF8 produced
    // from the raw bytes.
    return {.ident = ToCloud(state.instance()), .stateChecksum = state.state_checksum(), .state = text(state.state())};
}

cp::StateRequest ToCloud(const pb::InstanceStateRequest& request)
{
    return {.ident = ToCloud(request.instance()), .defaultState = request.default_()};
}

cp::OverrideEnvVarsStatus ToCloud(const pb::OverrideEnvVarStatus& status)
{
    cp::OverrideEnvVarsStatus out;
    out.overrideEnvVarsStatus = json::List<cp::EnvVarsInstanceStatus>::Items {};
    for (const auto& instance : status.env_vars_status()) {
        cp::EnvVarsInstanceStatus item {
            .filter = FilterToCloud(instance.instance()), .statuses = json::List<cp::EnvVarStatus>::Items {}};
        for (const auto& var : instance.vars_status()) {
            item.statuses.push_back({.id = var.var_id(), .error = var.error()});
        }
        out.overrideEnvVarsStatus.push_back(std::move(item));
    }
    return out;
}

unitstatushandler::ServiceStatus ToCloud(const pb::ServiceStatus& status)
{
    unitstatushandler::ServiceStatus out;
    out.id = status.service_id();
    out.nuvVersion = status.nuv_version();
    // Every service the service manager reports is recorded as installed, with only Cached taken
    // from pb.
    out.status = cp::cInstalledStatus;
    out.Cached = status.cached();
    return out;
}

unitstatushandler::LayerStatus ToCloud(const pb::LayerStatus& status)
{
    unitstatushandler::LayerStatus out;
    out.id = status.layer_id();
    out.nuvVersion = status.nuv_version();
    out.digest = status.digest();
    // As with services, every reported layer is recorded as installed.
    out.status = cp::cInstalledStatus;
    out.Cached = status.cached();
    return out;
}

pb::InstallServiceRequest ToSM(const cp::ServiceInfo& service, const std::string& url)
{
    const auto& data = service.decryptDataStruct;
    pb::InstallServiceRequest out;
    out.set_url(url);
    out.set_service_id(service.id);
    out.set_provider_id(service.providerId);
    out.set_nuv_version(service.versionInfo.nuvVersion);
    out.set_vendor_version(service.versionInfo.vendorVersion);
    out.set_description(service.versionInfo.description);
    // The digests are set from pointer and size, so the bytes go as raw binary and zero bytes
    // inside them are kept.
    out.set_sha256(data.sha256.data(), data.sha256.size());
    out.set_sha512(data.sha512.data(), data.sha512.size());
    out.set_size(data.size);
    return out;
}

pb::InstallLayerRequest ToSM(const cp::LayerInfo& layer, const std::string& url)
{
    const auto& data = layer.decryptDataStruct;
    pb::InstallLayerRequest out;
    out.set_url(url);
    out.set_layer_id(layer.id);
    out.set_nuv_version(layer.versionInfo.nuvVersion);
    out.set_vendor_version(layer.versionInfo.vendorVersion);
    out.set_digest(layer.digest);
    out.set_description(layer.versionInfo.description);
    out.set_sha256(data.sha256.data(), data.sha256.size());
    out.set_sha512(data.sha512.data(), data.sha512.size());
    out.set_size(data.size);
    return out;
}

// One pb entry per cloud instance, in the same order.
pb::RunInstancesRequest ToSM(const std::vector<cp::InstanceInfo>& instances)
{
    pb::RunInstancesRequest out;
    for (const auto& instance : instances) {
        auto* req = out.add_instances();
        req->set_service_id(instance.serviceId);
        req->set_subject_id(instance.subjectId);
        req->set_num_instances(instance.numInstances);
    }
    return out;
}

pb::StateAcceptance ToSM(const cp::StateAcceptance& acceptance)
{
    pb::StateAcceptance out;
    *out.mutable_instance() = ToSM(acceptance.ident);
    out.set_state_checksum(acceptance.checksum);
    out.set_result(acceptance.result);
    out.set_reason(acceptance.reason);
    return out;
}

pb::InstanceState ToSM(const cp::UpdateState& state)
{
    pb::InstanceState out;
    *out.mutable_instance() = ToSM(state.ident);
    out.set_state_checksum(state.stateChecksum);
    out.set_state(state.state);
    return out;
}

pb::OverrideEnvVarsRequest ToSM(const cp::DecodedOverrideEnvVars& envVars)
{
    pb::OverrideEnvVarsRequest out;
    for (const auto& instance : envVars.overrideEnvVars) {
        auto* item = out.add_env_vars();
        *item->mutable_instance() = FilterToSM(instance.filter);
        for (const auto& var : instance.envVars) {
            auto* v = item->add_vars();
            v->set_var_id(var.id);
            v->set_variable(var.variable);
            // A missing ttl leaves the field unset, so the service manager sees no ttl rather than
            // a zero time.
            if (var.ttl) {
                SetTime(*var.ttl, v->mutable_ttl());
            }
        }
    }
    return out;
}

pb::SystemLogRequest ToSM(const cp::RequestSystemLog& request)
{
    pb::SystemLogRequest out;
    out.set_log_id(request.logId);
    // Either bound may be missing; each one that is missing leaves its pb field unset.
    if (request.from) {
        SetTime(*request.from, out.mutable_from());
    }
    if (request.till) {
        SetTime(*request.till, out.mutable_till());
    }
    return out;
}

pb::InstanceLogRequest ToSM(const cp::InstanceFilter& filter, const std::string& logID,
    const std::optional<json::Timestamp>& from, const std::optional<json::Timestamp>& till)
{
    pb::InstanceLogRequest out;
    out.set_log_id(logID);
    *out.mutable_instance() = FilterToSM(filter);
    if (from) {
        SetTime(*from, out.mutable_from());
    }
    if (till) {
        SetTime(*till, out.mutable_till());
    }
    return out;
}

} // namespace nuv::smcontroller
