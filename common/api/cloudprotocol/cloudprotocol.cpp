#include "common/api/cloudprotocol/cloudprotocol.hpp"

#include <array>
#include <utility>

#include "common/json/codec.hpp"

namespace nuv::cloudprotocol {

namespace {

using Received = KindsOf<Direction::FromCloud>;

using BodyReader = json::Error (*)(json::Reader& r, ReceivedBody& out);

// Each parse starts from a fresh record.
template <size_t I>
json::Error readBody(json::Reader& r, ReceivedBody& out)
{
    using Body = std::variant_alternative_t<I, ReceivedBody>;
    return json::Codec<Body>::Read(r, out.emplace<I>());
}

struct BodyKind {
    std::string_view type;
    BodyReader read;
};

template <size_t... I>
constexpr std::array<BodyKind, sizeof...(I)> bodyKinds(std::index_sequence<I...>)
{
    return {BodyKind {std::tuple_element_t<I, Received>::cType, &readBody<I>}...};
}

constexpr auto cBodyKinds = bodyKinds(std::make_index_sequence<std::tuple_size_v<Received>>());

// How the body of a received message type is parsed; none for other types.
BodyReader bodyReaderOf(std::string_view messageType)
{
    for (const auto& kind : cBodyKinds) {
        if (kind.type == messageType) {
            return kind.read;
        }
    }
    return nullptr;
}

nuverrors::Result<ReceivedBody> parseBody(BodyReader parse, std::string_view data)
{
    json::Reader r(data);
    ReceivedBody body;
    if (auto err = parse(r, body); err) {
        return err;
    }
    if (auto err = r.Finish(); err) {
        return err;
    }
    return body;
}

// "data" of a received envelope read in one pass: parsed by the message type
// when the header came first, else only checked; its text is kept either way.
struct ReceivedData {
    const MessageHeader* header = nullptr; // of the envelope being read
    std::string_view text;
    bool looked = false;           // the type below was looked up when "data" was met
    std::string lookedType;        // the header's type then
    BodyReader parsedBy = nullptr; // the body was parsed by it
    ReceivedBody body;
};

struct ReceivedEnvelopeText {
    MessageHeader header;
    ReceivedData data;
};

// "data" only checked and kept as text.
struct DataText {
    std::string_view text;
};

struct EnvelopeText {
    MessageHeader header;
    DataText data;
};

} // namespace

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Codec<cloudprotocol::ReceivedData> {
    static Error Read(Reader& r, cloudprotocol::ReceivedData& v)
    {
        v.looked = true;
        v.lookedType = v.header->messageType;
        const auto parse = cloudprotocol::bodyReaderOf(v.lookedType);
        v.parsedBy = nullptr;
        auto text = r.Capture([&]() -> Error {
            if (parse == nullptr) {
                return r.Skip();
            }
            if (auto err = parse(r, v.body); err) {
                return err;
            }
            v.parsedBy = parse;
            return {};
        });
        if (!text) {
            return text.error();
        }
        v.text = *text;
        return {};
    }
};

template <>
struct Fields<cloudprotocol::ReceivedEnvelopeText> {
    using T = cloudprotocol::ReceivedEnvelopeText;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

template <>
struct Codec<cloudprotocol::DataText> {
    static Error Read(Reader& r, cloudprotocol::DataText& v)
    {
        auto text = r.ReadRaw();
        if (!text) {
            return text.error();
        }
        v.text = *text;
        return {};
    }
};

// The same keys as Message: a text that fails here fails as a Message.
template <>
struct Fields<cloudprotocol::EnvelopeText> {
    using T = cloudprotocol::EnvelopeText;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

} // namespace nuv::json

namespace nuv::cloudprotocol {

nuverrors::Result<ReceivedEnvelope> UnmarshalReceivedMessage(std::string_view text)
{
    ReceivedEnvelopeText env;
    env.data.header = &env.header;
    if (auto err = json::UnmarshalInto(text, env); !err) {
        ReceivedEnvelope out {std::move(env.header), env.data.text, std::nullopt};
        if (env.data.looked && env.data.lookedType == out.header.messageType) {
            if (env.data.parsedBy != nullptr) {
                out.body.emplace(std::move(env.data.body));
            }
            return out;
        }
        // The body came first, or another header replaced the first one.
        if (const auto parse = bodyReaderOf(out.header.messageType)) {
            out.body.emplace(parseBody(parse, out.data));
        }
        return out;
    }
    // Something failed while the body was parsed in passing: read again with the
    // body as text, to tell a bad envelope from a bad body and to report a bad
    // body as its own parse does (its paths and offsets, not the envelope's).
    EnvelopeText raw;
    if (auto err = json::UnmarshalInto(text, raw); err) {
        return err;
    }
    ReceivedEnvelope out {std::move(raw.header), raw.data.text, std::nullopt};
    if (const auto parse = bodyReaderOf(out.header.messageType)) {
        out.body.emplace(parseBody(parse, out.data));
    }
    return out;
}

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::MessageHeader> {
    using T = cloudprotocol::MessageHeader;
    static constexpr auto value = std::make_tuple(
        Field("version", &T::version), Field("systemId", &T::systemId), Field("messageType", &T::messageType));
};

template <>
struct Fields<cloudprotocol::Message> {
    using T = cloudprotocol::Message;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

template struct Record<cloudprotocol::MessageHeader>;
template struct Record<cloudprotocol::Message>;

template <>
void Record<cloudprotocol::MessageData>::Write(Writer& w, const cloudprotocol::MessageData& v)
{
    std::visit([&](const auto& data) { Codec<std::decay_t<decltype(data)>>::Write(w, data); }, v);
}

template <>
Error Record<cloudprotocol::MessageData>::Read(Reader& r, cloudprotocol::MessageData& v)
{
    RawJSON raw;
    if (auto err = Codec<RawJSON>::Read(r, raw); err) {
        return err;
    }
    v = std::move(raw);
    return {};
}

} // namespace nuv::json
