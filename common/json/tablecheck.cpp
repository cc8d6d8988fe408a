// Tables the codec must refuse at compile time; the tests of CMakeLists.txt
// compile this file once per case and expect the refusal's text. Without a
// case it compiles cleanly, which shows the refusals come from the cases alone.
#include "common/json/codec.hpp"

namespace nuv::json {

struct Ident {
    std::string serviceId;
    uint64_t instance = 0;
};

struct Status {
    Ident ident;
    std::string state;
    std::string other;
};

template <>
struct Fields<Ident> {
    static constexpr auto value = std::make_tuple(
        Field("serviceId", &Ident::serviceId), Field("instance", &Ident::instance));
};

template <>
struct Fields<Status> {
    static constexpr auto value = std::make_tuple(Embed(&Status::ident), Field("state", &Status::state),
#if defined(CASE_SAME_KEY)
        Field("state", &Status::other)
#elif defined(CASE_KEY_IN_OTHER_CASE)
        Field("State", &Status::other)
#elif defined(CASE_KEY_OF_EMBEDDED_RECORD)
        Field("serviceID", &Status::other)
#elif defined(CASE_OMIT_EMPTY_RECORD)
        Field("ident", &Status::ident, OmitEmpty)
#else
        Field("other", &Status::other)
#endif
    );
};

template struct Record<Status>;

} // namespace nuv::json
