// Field tables of the shared records that other records embed (the resource
// monitor's configuration holds the alert rules' keys directly). Included only
// by .cpp files that compile field tables.
#pragma once

#include "common/json/codec.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::json {

template <>
struct Fields<nuvtypes::ServiceAlertRules> {
    using T = nuvtypes::ServiceAlertRules;
    static constexpr auto value = std::make_tuple(Field("ram", &T::ram, OmitEmpty), Field("cpu", &T::cpu, OmitEmpty),
        Field("usedDisk", &T::usedDisk, OmitEmpty), Field("inTraffic", &T::inTraffic, OmitEmpty),
        Field("outTraffic", &T::outTraffic, OmitEmpty));
};

} // namespace nuv::json
