// Field tables of the records that others embed (the instance's key and the
// instance filter). Included only by the .cpp files of this library.
#pragma once

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/codec.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::InstanceIdent> {
    using T = cloudprotocol::InstanceIdent;
    static constexpr auto value = std::make_tuple(
        Field("serviceId", &T::serviceId), Field("subjectId", &T::subjectId), Field("instance", &T::instance));
};

template <>
struct Fields<cloudprotocol::InstanceFilter> {
    using T = cloudprotocol::InstanceFilter;
    static constexpr auto value = std::make_tuple(Field("serviceId", &T::serviceId),
        Field("subjectId", &T::subjectId, OmitEmpty), Field("instance", &T::instance, OmitEmpty));
};

} // namespace nuv::json
