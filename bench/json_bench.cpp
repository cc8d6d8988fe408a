// JSON codec of the cloud records against two references doing the same text:
//
//  - nlohmann, which only builds or dumps its document (ours also fills or
//    reads the typed record);
//  - RapidJSON, through its SAX reader and writer to and from the very same
//    structs, with the binding hand-written below. It runs with its default
//    flags and its portable build (no SSE): it does not check UTF-8, which ours
//    does both ways. Bytes go through a plain table-driven base64 codec, as a
//    RapidJSON user would write one.
//
// Three documents built from the records: the decoded desired status (100
// services, layers, components with annotations and instances), the desired
// status as received (mostly base64 blobs) and a unit status of 1,000 instances;
// and the received desired status in its envelope, read as the cloud link
// reads it (envelope and body in one pass).
// At start the references are checked to write exactly our text and to read it
// back into the same records. Prints times, then ours / reference per document
// and direction (below 1 means ours is faster) from the fastest of repetitions
// run in random order, and the speed of base64.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/api/cloudprotocol/cloudprotocol.hpp"
#include "common/json/codec.hpp"

using namespace nuv;
namespace cp = nuv::cloudprotocol;

namespace {

// ---- the documents ----

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed)
{
    // Each byte comes from a running 64-bit state, so the same n and seed always give the same
    // bytes, and the documents are the same on every run.
    std::vector<uint8_t> out(n);
    // The multiply-and-add turns seed 0 into state 1: shift-and-xor steps on a zero state would
    // only ever give zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        // Three shift-and-xor steps per byte; then bits 24 to 31 of the state become the byte.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The blobs take seed through seed+5. Callers pass 10*i, 10*i+1000 and 10*i+2000 with i below 100,
// for example 990 to 995 at most for services, so no two blobs in the desired status share a seed.
cp::DecryptDataStruct makeDecryptData(const std::string& name, uint64_t seed)
{
    cp::DecryptDataStruct d;
    d.urls = {"https://cloud.example.com/packages/" + name + ".tar.gz"};
    d.sha256 = randomBytes(32, seed);
    d.sha512 = randomBytes(64, seed + 1);
    // For example, seed 1000 gives a size of 1048576 + 1000 = 1049576.
    d.size = (1u << 20) + seed;
    d.decryptionInfo = cp::DecryptionInfo {"AES256/CBC/pkcs7", randomBytes(16, seed + 2), randomBytes(256, seed + 3),
        "RSA/PKCS1v1_5", cp::ReceiverInfo {"4f2a91c7d3e8b6a0", randomBytes(90, seed + 4)}};
    d.signs = cp::Signs {"online", "RSA/SHA256", randomBytes(256, seed + 5), "", {"ocsp-" + name}};
    return d;
}

cp::ScheduleRule makeSchedule()
{
    cp::ScheduleRule rule {3600, std::string(cp::cTimetableSchedule), {}};
    // Days 1 to 5 each get two time slots, so one rule carries ten slots in five entries.
    for (uint64_t day = 1; day <= 5; ++day) {
        rule.timetable.push_back({day, {{{8, 0, 0}, {12, 30, 0}}, {{20, 0, 0}, {23, 59, 59}}}});
    }
    return rule;
}

json::List<cp::CertificateChain> makeChains()
{
    return {{"online", {"fp-online-1", "fp-online-2", "fp-root"}}, {"offline", {"fp-offline-1", "fp-root"}}};
}

json::List<cp::Certificate> makeCertificates()
{
    json::List<cp::Certificate> out;
    for (uint64_t i = 0; i < 4; ++i) {
        // Four certificates of 1200 bytes each, seeded 100 to 103, so the certificate blobs differ
        // from the decrypt-data blobs.
        out.push_back({"fp-" + std::to_string(i), randomBytes(1200, 100 + i)});
    }
    return out;
}

cp::DecodedDesiredStatus makeDesired()
{
    cp::DecodedDesiredStatus d;
    // Kept as raw JSON, which both writers copy as it stands rather than re-encode.
    d.boardConfig.text = R"({"formatVersion":1,"vendorVersion":"1.0","devices":[],"resources":[]})";
    // One hundred each of services, layers, components and instances. A layer's digest repeats one
    // letter cycling from 'a' to 'f': i = 7 gives 7 % 6 = 1, so 64 'b's. numInstances runs from 1
    // to 4.
    for (uint64_t i = 0; i < 100; ++i) {
        auto n = std::to_string(i);
        cp::VersionInfo version {i, "1.2." + n, "build " + n + " of the nightly line"};
        d.services.push_back(
            {version, "service" + n, "provider" + std::to_string(i % 5), makeDecryptData("service" + n, 10 * i)});
        d.layers.push_back({version, "layer" + n, "sha256:" + std::string(64, static_cast<char>('a' + i % 6)),
            makeDecryptData("layer" + n, 10 * i + 1000)});
        d.components.push_back({version, "component" + n,
            {R"({"type":"rootfs","partition":")" + n + R"(","options":{"verity":true,"size":1048576}})"},
            makeDecryptData("component" + n, 10 * i + 2000)});
        d.instances.push_back({"service" + n, "subject" + std::to_string(i % 3), 1 + i % 4});
    }
    d.fotaSchedule = makeSchedule();
    d.sotaSchedule = makeSchedule();
    d.certificateChains = makeChains();
    d.certificates = makeCertificates();
    return d;
}

// The received form of the same status: each part is a CMS blob of about the
// size of its plaintext plus the envelope's overhead.
cp::DesiredStatus makeOuter(const cp::DecodedDesiredStatus& d)
{
    // Each blob is the length of that part's JSON as our codec writes it, plus 600 bytes. Separate
    // seeds, 1 to 7, keep the blobs distinct.
    auto blob = [](size_t plain, uint64_t seed) { return randomBytes(plain + 600, seed); };
    cp::DesiredStatus s;
    s.boardConfig = blob(d.boardConfig.text.size(), 1);
    s.services = blob(json::Marshal(d.services).size(), 2);
    s.layers = blob(json::Marshal(d.layers).size(), 3);
    s.instances = blob(json::Marshal(d.instances).size(), 4);
    s.components = blob(json::Marshal(d.components).size(), 5);
    s.fotaSchedule = blob(json::Marshal(d.fotaSchedule).size(), 6);
    s.sotaSchedule = blob(json::Marshal(d.sotaSchedule).size(), 7);
    // Chains and certificates stay structured in the received form, so the outer document mixes
    // seven base64 blobs with these lists.
    s.certificateChains = d.certificateChains;
    s.certificates = d.certificates;
    return s;
}

cp::UnitStatus makeUnitStatus()
{
    cp::UnitStatus status;
    // One board config entry, 100 services and 100 layers, 10 components and 1,000 instances.
    status.boardConfig.push_back({"1.0", std::string(cp::cInstalledStatus), {}});
    for (uint64_t i = 0; i < 100; ++i) {
        auto n = std::to_string(i);
        status.services.push_back({"service" + n, i, std::string(cp::cInstalledStatus), {}});
        status.layers.push_back(
            {"layer" + n, 1, "sha256:" + std::string(64, 'a'), std::string(cp::cInstalledStatus), {}});
    }
    for (uint64_t i = 0; i < 10; ++i) {
        status.components.push_back(
            {"component" + std::to_string(i), i, "2.0." + std::to_string(i), std::string(cp::cInstalledStatus), {}});
    }
    for (uint64_t i = 0; i < 1000; ++i) {
        cp::InstanceStatus inst;
        // The instance number is i itself, so each of the 1,000 identities is distinct although
        // services and subjects repeat.
        inst.ident = {"service" + std::to_string(i % 100), "subject" + std::to_string(i % 3), i};
        inst.nuvVersion = 3;
        inst.stateChecksum = std::string(64, 'f');
        inst.runState = i % 7 == 0 ? "failed" : "active";
        // Every seventh instance (0, 7, 14, ...) fails and carries an error whose message holds a
        // quote and a newline, so string escaping is exercised in both directions.
        if (i % 7 == 0) {
            inst.errorInfo = cp::ErrorInfo {1, 2, "instance \"crashed\" at start\n"};
        }
        status.instances.push_back(inst);
    }
    status.unitSubjects = {"subject0", "subject1", "subject2"};
    return status;
}

// ---- base64 of the RapidJSON reference ----

constexpr char cAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void refEncode(const std::vector<uint8_t>& in, std::string& out)
{
    // Every 3 input bytes, or a final 1 or 2, take 4 characters. For example, 4 bytes give (4 + 2)
    // / 3 * 4 = 8 characters.
    out.resize((in.size() + 2) / 3 * 4);
    char* p = out.data();
    size_t i = 0;
    // Only whole groups of three pass this test. With 4 bytes, i = 0 runs and i = 3 stops, because
    // 3 + 2 < 4 fails.
    for (; i + 2 < in.size(); i += 3) {
        // The three bytes form one 24-bit value, which is then cut into four 6-bit alphabet
        // indices.
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *p++ = cAlphabet[v >> 18];
        *p++ = cAlphabet[(v >> 12) & 63];
        *p++ = cAlphabet[(v >> 6) & 63];
        *p++ = cAlphabet[v & 63];
    }
    // One leftover byte yields two characters and "==". Two leftover bytes yield three characters
    // and "=".
    if (size_t rest = in.size() - i; rest > 0) {
        uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        *p++ = cAlphabet[v >> 18];
        *p++ = cAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? cAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

bool refDecode(const char* s, size_t n, std::vector<uint8_t>& out)
{
    // Built once on the first call. Every byte outside the alphabet, '=' included, maps to 0xFF,
    // whose top bit marks it invalid.
    static const auto table = [] {
        std::array<uint8_t, 256> t {};
        t.fill(0xFF);
        for (uint8_t i = 0; i < 64; ++i) {
            t[static_cast<uint8_t>(cAlphabet[i])] = i;
        }
        return t;
    }();
    // Only full groups of four are accepted, so no length from 1 to 3 reaches the s[n - 2] read
    // below.
    if (n % 4 != 0) {
        return false;
    }
    // Counts the trailing '=' signs. An empty input has none, and its output is empty.
    size_t pad = n == 0 ? 0 : (s[n - 1] == '=') + (s[n - 2] == '=');
    // For example, "QUJDRA==" has n = 8 and pad = 2, which gives 8 / 4 * 3 - 2 = 4 bytes.
    out.resize(n / 4 * 3 - pad);
    uint8_t* p = out.data();
    for (size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        uint32_t a = table[static_cast<uint8_t>(s[i])];
        uint32_t b = table[static_cast<uint8_t>(s[i + 1])];
        // In the last group, padded positions count as zero instead of going through the table,
        // where '=' would fail.
        uint32_t c = last && pad == 2 ? 0 : table[static_cast<uint8_t>(s[i + 2])];
        uint32_t d = last && pad >= 1 ? 0 : table[static_cast<uint8_t>(s[i + 3])];
        // Valid indices are below 64, so any 0xFF from the table shows up in bit 7. An '=' outside
        // the padded tail is rejected this way.
        if ((a | b | c | d) & 0x80) {
            return false;
        }
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *p++ = static_cast<uint8_t>(v >> 16);
        // The final group yields one byte with two '=' signs, two bytes with one, and three with
        // none.
        if (!last || pad < 2) {
            *p++ = static_cast<uint8_t>(v >> 8);
        }
        if (!last || pad < 1) {
            *p++ = static_cast<uint8_t>(v);
        }
    }
    return true;
}

// ---- RapidJSON writer of the records ----

using RefWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
    rapidjson::CrtAllocator, rapidjson::kWriteDefaultFlags>;

// Write helpers around the RapidJSON writer that give the same null, key and encoding choices as
// our codec, so that checkReference finds identical text.
struct Out {
    RefWriter& w;
    // Reused for each base64 encoding, so blobs after the first need no new allocation for the
    // encoded text.
    std::string scratch;

    template <size_t N>
    void key(const char (&k)[N])
    {
        // N counts the terminating NUL of the literal, so N - 1 is the key's length.
        w.Key(k, N - 1);
    }
    void str(const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    void bytes(const std::vector<uint8_t>& b)
    {
        // An empty byte vector becomes null, not "".
        if (b.empty()) {
            w.Null();
            return;
        }
        refEncode(b, scratch);
        str(scratch);
    }
    void raw(const json::RawJSON& r)
    {
        if (r.empty()) {
            w.Null();
        } else {
            // The stored text is copied into the output unchanged, without being parsed or
            // re-escaped.
            w.RawValue(r.text.data(), r.text.size(), rapidjson::kObjectType);
        }
    }
    void time(const nuvtypes::Time& t) { str(t.String()); }

    // A list never filled is null, a filled one is written even when empty.
    template <class T, class F>
    void list(const json::List<T>& v, F&& item)
    {
        // A null list and an empty list give different text: null versus [].
        if (v.IsNull()) {
            w.Null();
            return;
        }
        w.StartArray();
        for (const auto& x : v) {
            item(x);
        }
        w.EndArray();
    }
    void strings(const json::List<std::string>& v)
    {
        list(v, [&](const std::string& s) { str(s); });
    }
};

void fields(Out& o, const cp::VersionInfo& v)
{
    o.key("nuvVersion");
    o.w.Uint64(v.nuvVersion);
    o.key("vendorVersion");
    o.str(v.vendorVersion);
    o.key("description");
    o.str(v.description);
}

void fields(Out& o, const cp::DecryptDataStruct& v)
{
    o.key("urls");
    o.strings(v.urls);
    o.key("sha256");
    o.bytes(v.sha256);
    o.key("sha512");
    o.bytes(v.sha512);
    o.key("size");
    o.w.Uint64(v.size);
    // decryptionInfo and signs are left out entirely when absent, but inside decryptionInfo the
    // receiverInfo key is always present, as null when missing.
    if (const auto& di = v.decryptionInfo) {
        o.key("decryptionInfo");
        o.w.StartObject();
        o.key("blockAlg");
        o.str(di->blockAlg);
        o.key("blockIv");
        o.bytes(di->blockIv);
        o.key("blockKey");
        o.bytes(di->blockKey);
        o.key("asymAlg");
        o.str(di->asymAlg);
        o.key("receiverInfo");
        if (di->receiverInfo) {
            o.w.StartObject();
            o.key("serial");
            o.str(di->receiverInfo->serial);
            o.key("issuer");
            o.bytes(di->receiverInfo->issuer);
            o.w.EndObject();
        } else {
            o.w.Null();
        }
        o.w.EndObject();
    }
    if (const auto& s = v.signs) {
        o.key("signs");
        o.w.StartObject();
        o.key("chainName");
        o.str(s->chainName);
        o.key("alg");
        o.str(s->alg);
        o.key("value");
        o.bytes(s->value);
        o.key("trustedTimestamp");
        o.str(s->trustedTimestamp);
        o.key("ocspValues");
        o.strings(s->ocspValues);
        o.w.EndObject();
    }
}

// The version fields and decrypt fields are flattened into the record's own object, in this order
// around id and providerId. The text is compared byte for byte, so the key order must match our
// codec.
void write(Out& o, const cp::ServiceInfo& v)
{
    o.w.StartObject();
    fields(o, v.versionInfo);
    o.key("id");
    o.str(v.id);
    o.key("providerId");
    o.str(v.providerId);
    fields(o, v.decryptDataStruct);
    o.w.EndObject();
}

void write(Out& o, const cp::LayerInfo& v)
{
    o.w.StartObject();
    fields(o, v.versionInfo);
    o.key("id");
    o.str(v.id);
    o.key("digest");
    o.str(v.digest);
    fields(o, v.decryptDataStruct);
    o.w.EndObject();
}

void write(Out& o, const cp::ComponentInfo& v)
{
    o.w.StartObject();
    fields(o, v.versionInfo);
    o.key("id");
    o.str(v.id);
    // The key is written only for annotations that are not empty; the reader then leaves the
    // member untouched.
    if (!v.annotations.empty()) {
        o.key("annotations");
        o.raw(v.annotations);
    }
    fields(o, v.decryptDataStruct);
    o.w.EndObject();
}

void write(Out& o, const cp::InstanceInfo& v)
{
    o.w.StartObject();
    o.key("serviceId");
    o.str(v.serviceId);
    o.key("subjectId");
    o.str(v.subjectId);
    o.key("numInstances");
    o.w.Uint64(v.numInstances);
    o.w.EndObject();
}

void write(Out& o, const cp::ScheduleRule& v)
{
    o.w.StartObject();
    o.key("ttl");
    o.w.Uint64(v.ttl);
    o.key("type");
    o.str(v.type);
    o.key("timetable");
    o.list(v.timetable, [&](const cp::TimetableEntry& e) {
        o.w.StartObject();
        o.key("dayOfWeek");
        o.w.Uint64(e.dayOfWeek);
        o.key("timeSlots");
        o.list(e.timeSlots, [&](const cp::TimeSlot& t) {
            o.w.StartObject();
            o.key("start");
            o.time(t.start);
            o.key("finish");
            o.time(t.finish);
            o.w.EndObject();
        });
        o.w.EndObject();
    });
    o.w.EndObject();
}

void writeCertificates(Out& o, const json::List<cp::CertificateChain>& chains, const json::List<cp::Certificate>& certs)
{
    // Each key is left out whenever its list reports empty.
    if (!chains.empty()) {
        o.key("certificateChains");
        o.list(chains, [&](const cp::CertificateChain& c) {
            o.w.StartObject();
            o.key("name");
            o.str(c.name);
            o.key("fingerprints");
            o.strings(c.fingerprints);
            o.w.EndObject();
        });
    }
    if (!certs.empty()) {
        o.key("certificates");
        o.list(certs, [&](const cp::Certificate& c) {
            o.w.StartObject();
            o.key("fingerprint");
            o.str(c.fingerprint);
            o.key("certificate");
            o.bytes(c.certificate);
            o.w.EndObject();
        });
    }
}

void write(Out& o, const cp::DecodedDesiredStatus& v)
{
    // One generic lambda serves all four lists, with overload resolution picking the write for
    // each element type.
    auto each = [&](const auto& x) { write(o, x); };
    o.w.StartObject();
    // Key order follows our codec's text, which puts components, layers and services in that
    // order.
    o.key("boardConfig");
    o.raw(v.boardConfig);
    o.key("components");
    o.list(v.components, each);
    o.key("layers");
    o.list(v.layers, each);
    o.key("services");
    o.list(v.services, each);
    o.key("instances");
    o.list(v.instances, each);
    o.key("fotaSchedule");
    write(o, v.fotaSchedule);
    o.key("sotaSchedule");
    write(o, v.sotaSchedule);
    writeCertificates(o, v.certificateChains, v.certificates);
    o.w.EndObject();
}

void write(Out& o, const cp::DesiredStatus& v)
{
    o.w.StartObject();
    o.key("boardConfig");
    o.bytes(v.boardConfig);
    o.key("services");
    o.bytes(v.services);
    o.key("layers");
    o.bytes(v.layers);
    o.key("instances");
    o.bytes(v.instances);
    o.key("components");
    o.bytes(v.components);
    o.key("fotaSchedule");
    o.bytes(v.fotaSchedule);
    o.key("sotaSchedule");
    o.bytes(v.sotaSchedule);
    writeCertificates(o, v.certificateChains, v.certificates);
    o.w.EndObject();
}

void writeError(Out& o, const std::optional<cp::ErrorInfo>& e)
{
    // With no error the key is left out altogether. A message is written only when it is not
    // empty.
    if (!e) {
        return;
    }
    o.key("errorInfo");
    o.w.StartObject();
    o.key("nuvCode");
    o.w.Int64(e->nuvCode);
    o.key("exitCode");
    o.w.Int64(e->exitCode);
    if (!e->message.empty()) {
        o.key("message");
        o.str(e->message);
    }
    o.w.EndObject();
}

void write(Out& o, const cp::UnitStatus& v)
{
    o.w.StartObject();
    o.key("boardConfig");
    o.list(v.boardConfig, [&](const cp::BoardConfigStatus& s) {
        o.w.StartObject();
        o.key("vendorVersion");
        o.str(s.vendorVersion);
        o.key("status");
        o.str(s.status);
        writeError(o, s.errorInfo);
        o.w.EndObject();
    });
    o.key("services");
    o.list(v.services, [&](const cp::ServiceStatus& s) {
        o.w.StartObject();
        o.key("id");
        o.str(s.id);
        o.key("nuvVersion");
        o.w.Uint64(s.nuvVersion);
        o.key("status");
        o.str(s.status);
        writeError(o, s.errorInfo);
        o.w.EndObject();
    });
    // Layers are the only list of the unit status that is left out when empty; the others are
    // always keyed.
    if (!v.layers.empty()) {
        o.key("layers");
        o.list(v.layers, [&](const cp::LayerStatus& s) {
            o.w.StartObject();
            o.key("id");
            o.str(s.id);
            o.key("nuvVersion");
            o.w.Uint64(s.nuvVersion);
            o.key("digest");
            o.str(s.digest);
            o.key("status");
            o.str(s.status);
            writeError(o, s.errorInfo);
            o.w.EndObject();
        });
    }
    o.key("components");
    o.list(v.components, [&](const cp::ComponentStatus& s) {
        o.w.StartObject();
        o.key("id");
        o.str(s.id);
        o.key("nuvVersion");
        o.w.Uint64(s.nuvVersion);
        o.key("vendorVersion");
        o.str(s.vendorVersion);
        o.key("status");
        o.str(s.status);
        writeError(o, s.errorInfo);
        o.w.EndObject();
    });
    o.key("instances");
    o.list(v.instances, [&](const cp::InstanceStatus& s) {
        o.w.StartObject();
        o.key("serviceId");
        o.str(s.ident.serviceId);
        o.key("subjectId");
        o.str(s.ident.subjectId);
        o.key("instance");
        o.w.Uint64(s.ident.instance);
        o.key("nuvVersion");
        o.w.Uint64(s.nuvVersion);
        if (!s.stateChecksum.empty()) {
            o.key("stateChecksum");
            o.str(s.stateChecksum);
        }
        o.key("runState");
        o.str(s.runState);
        writeError(o, s.errorInfo);
        o.w.EndObject();
    });
    o.key("unitSubjects");
    o.list(v.unitSubjects, [&](const std::string& s) { o.str(s); });
    o.w.EndObject();
}

template <class T>
std::string refMarshal(const T& v)
{
    // A fresh buffer and writer on each call, so every benchmark iteration pays for its own
    // allocation and copy, like json::Marshal.
    rapidjson::StringBuffer buf;
    RefWriter w(buf);
    Out o {w, {}};
    write(o, v);
    return std::string(buf.GetString(), buf.GetSize());
}

// ---- RapidJSON reader of the records ----
//
// Each open container has a frame; an object's frame binds a key to the slot
// its value goes to, a list's frame makes the slot of its next element.

enum class Kind : uint8_t { Skip, Str, U64, I64, Bool, Bytes, Raw, Time, Container };

// The reader keeps no tree: each value's destination is found at the moment it starts, through
// type-erased function pointers built from the record types.
struct Frame;
using BindFn = struct Slot (*)(void* obj, std::string_view key);
using ElemFn = struct Slot (*)(void* list);

// Where the next value goes and how to fill it. A default Slot is Skip: the value is read and
// discarded.
struct Slot {
    Kind kind = Kind::Skip;
    void* ptr = nullptr;
    // Containers: opens the value (emplacing optionals) and gives its frame; resets it on null.
    void (*open)(void* ptr, Frame& f) = nullptr;
    void (*reset)(void* ptr) = nullptr;
};

// A frame has either bind, for an object, or elem, for a list. pending holds the slot that the
// last key chose, until its value arrives.
struct Frame {
    void* obj = nullptr;
    BindFn bind = nullptr;
    ElemFn elem = nullptr;
    Slot pending;
};

// Declared only. Each record type gets its own specialization below; a type without one fails to
// link.
template <class T>
Slot bind(T& v, std::string_view key);

template <class T>
Slot slotOf(T& v);

// Restores the record's type from obj, so that a frame can keep a plain function pointer for any
// record.
template <class T>
Slot bindThunk(void* obj, std::string_view key)
{
    return bind(*static_cast<T*>(obj), key);
}

// Each list element is appended before its value is read, and the returned slot points into that
// new element.
template <class L>
Slot elemThunk(void* list)
{
    auto& v = *static_cast<L*>(list);
    v.emplace_back();
    return slotOf(v.back());
}

// Chooses the kind at compile time: scalars first, then optionals (has_value), then lists
// (IsNull), and everything else as a record whose keys go through bind.
template <class T>
Slot slotOf(T& v)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return {Kind::Str, &v};
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return {Kind::U64, &v};
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return {Kind::I64, &v};
    } else if constexpr (std::is_same_v<T, bool>) {
        return {Kind::Bool, &v};
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        return {Kind::Bytes, &v};
    } else if constexpr (std::is_same_v<T, json::RawJSON>) {
        return {Kind::Raw, &v};
    } else if constexpr (std::is_same_v<T, nuvtypes::Time>) {
        return {Kind::Time, &v};
    } else if constexpr (requires { v.has_value(); }) {
        return {Kind::Container, &v,
            [](void* p, Frame& f) {
                auto& o = *static_cast<T*>(p);
                o.emplace();
                // The optional is emplaced and its inner value opened, so the wrapped type must
                // itself be a list or record with an open.
                slotOf(*o).open(&*o, f);
            },
            [](void* p) { static_cast<T*>(p)->reset(); }};
    } else if constexpr (requires { v.IsNull(); }) {
        return {Kind::Container, &v,
            [](void* p, Frame& f) {
                static_cast<T*>(p)->clear(); // filled, even if nothing follows
                f.obj = p;
                f.elem = &elemThunk<T>;
            },
            [](void* p) { static_cast<T*>(p)->Reset(); }};
    } else {
        // Records have no reset, so null for a record slot leaves the record as it was.
        return {Kind::Container, &v,
            [](void* p, Frame& f) {
                f.obj = p;
                f.bind = &bindThunk<T>;
            },
            nullptr};
    }
}

template <>
Slot bind(cp::VersionInfo& v, std::string_view k)
{
    // Keys not listed give a Skip slot, so unknown members are read and ignored rather than
    // failing the parse.
    return k == "nuvVersion"    ? slotOf(v.nuvVersion)
         : k == "vendorVersion" ? slotOf(v.vendorVersion)
         : k == "description"   ? slotOf(v.description)
                                : Slot {};
}

template <>
Slot bind(cp::ReceiverInfo& v, std::string_view k)
{
    return k == "serial" ? slotOf(v.serial) : k == "issuer" ? slotOf(v.issuer) : Slot {};
}

template <>
Slot bind(cp::DecryptionInfo& v, std::string_view k)
{
    return k == "blockAlg"     ? slotOf(v.blockAlg)
         : k == "blockIv"      ? slotOf(v.blockIv)
         : k == "blockKey"     ? slotOf(v.blockKey)
         : k == "asymAlg"      ? slotOf(v.asymAlg)
         : k == "receiverInfo" ? slotOf(v.receiverInfo)
                               : Slot {};
}

template <>
Slot bind(cp::Signs& v, std::string_view k)
{
    return k == "chainName"        ? slotOf(v.chainName)
         : k == "alg"              ? slotOf(v.alg)
         : k == "value"            ? slotOf(v.value)
         : k == "trustedTimestamp" ? slotOf(v.trustedTimestamp)
         : k == "ocspValues"       ? slotOf(v.ocspValues)
                                   : Slot {};
}

template <>
Slot bind(cp::DecryptDataStruct& v, std::string_view k)
{
    return k == "urls"           ? slotOf(v.urls)
         : k == "sha256"         ? slotOf(v.sha256)
         : k == "sha512"         ? slotOf(v.sha512)
         : k == "size"           ? slotOf(v.size)
         : k == "decryptionInfo" ? slotOf(v.decryptionInfo)
         : k == "signs"          ? slotOf(v.signs)
                                 : Slot {};
}

template <>
Slot bind(cp::ServiceInfo& v, std::string_view k)
{
    // The record's own keys are tried first, then VersionInfo's, then the decrypt data's. A Skip
    // result means the key had no match there.
    Slot s = k == "id" ? slotOf(v.id) : k == "providerId" ? slotOf(v.providerId) : bind(v.versionInfo, k);
    return s.kind != Kind::Skip ? s : bind(v.decryptDataStruct, k);
}

template <>
Slot bind(cp::LayerInfo& v, std::string_view k)
{
    Slot s = k == "id" ? slotOf(v.id) : k == "digest" ? slotOf(v.digest) : bind(v.versionInfo, k);
    return s.kind != Kind::Skip ? s : bind(v.decryptDataStruct, k);
}

template <>
Slot bind(cp::ComponentInfo& v, std::string_view k)
{
    Slot s = k == "id" ? slotOf(v.id) : k == "annotations" ? slotOf(v.annotations) : bind(v.versionInfo, k);
    return s.kind != Kind::Skip ? s : bind(v.decryptDataStruct, k);
}

template <>
Slot bind(cp::InstanceInfo& v, std::string_view k)
{
    return k == "serviceId"    ? slotOf(v.serviceId)
         : k == "subjectId"    ? slotOf(v.subjectId)
         : k == "numInstances" ? slotOf(v.numInstances)
                               : Slot {};
}

template <>
Slot bind(cp::TimeSlot& v, std::string_view k)
{
    return k == "start" ? slotOf(v.start) : k == "finish" ? slotOf(v.finish) : Slot {};
}

template <>
Slot bind(cp::TimetableEntry& v, std::string_view k)
{
    return k == "dayOfWeek" ? slotOf(v.dayOfWeek) : k == "timeSlots" ? slotOf(v.timeSlots) : Slot {};
}

template <>
Slot bind(cp::ScheduleRule& v, std::string_view k)
{
    return k == "ttl" ? slotOf(v.ttl) : k == "type" ? slotOf(v.type) : k == "timetable" ? slotOf(v.timetable) : Slot {};
}

template <>
Slot bind(cp::CertificateChain& v, std::string_view k)
{
    return k == "name" ? slotOf(v.name) : k == "fingerprints" ? slotOf(v.fingerprints) : Slot {};
}

template <>
Slot bind(cp::Certificate& v, std::string_view k)
{
    return k == "fingerprint" ? slotOf(v.fingerprint) : k == "certificate" ? slotOf(v.certificate) : Slot {};
}

template <>
Slot bind(cp::DecodedDesiredStatus& v, std::string_view k)
{
    return k == "boardConfig"       ? slotOf(v.boardConfig)
         : k == "components"        ? slotOf(v.components)
         : k == "layers"            ? slotOf(v.layers)
         : k == "services"          ? slotOf(v.services)
         : k == "instances"         ? slotOf(v.instances)
         : k == "fotaSchedule"      ? slotOf(v.fotaSchedule)
         : k == "sotaSchedule"      ? slotOf(v.sotaSchedule)
         : k == "certificateChains" ? slotOf(v.certificateChains)
         : k == "certificates"      ? slotOf(v.certificates)
                                    : Slot {};
}

template <>
Slot bind(cp::DesiredStatus& v, std::string_view k)
{
    return k == "boardConfig"       ? slotOf(v.boardConfig)
         : k == "services"          ? slotOf(v.services)
         : k == "layers"            ? slotOf(v.layers)
         : k == "instances"         ? slotOf(v.instances)
         : k == "components"        ? slotOf(v.components)
         : k == "fotaSchedule"      ? slotOf(v.fotaSchedule)
         : k == "sotaSchedule"      ? slotOf(v.sotaSchedule)
         : k == "certificateChains" ? slotOf(v.certificateChains)
         : k == "certificates"      ? slotOf(v.certificates)
                                    : Slot {};
}

template <>
Slot bind(cp::ErrorInfo& v, std::string_view k)
{
    return k == "nuvCode"  ? slotOf(v.nuvCode)
         : k == "exitCode" ? slotOf(v.exitCode)
         : k == "message"  ? slotOf(v.message)
                           : Slot {};
}

template <>
Slot bind(cp::BoardConfigStatus& v, std::string_view k)
{
    return k == "vendorVersion" ? slotOf(v.vendorVersion)
         : k == "status"        ? slotOf(v.status)
         : k == "errorInfo"     ? slotOf(v.errorInfo)
                                : Slot {};
}

template <>
Slot bind(cp::ServiceStatus& v, std::string_view k)
{
    return k == "id"         ? slotOf(v.id)
         : k == "nuvVersion" ? slotOf(v.nuvVersion)
         : k == "status"     ? slotOf(v.status)
         : k == "errorInfo"  ? slotOf(v.errorInfo)
                             : Slot {};
}

template <>
Slot bind(cp::LayerStatus& v, std::string_view k)
{
    return k == "id"         ? slotOf(v.id)
         : k == "nuvVersion" ? slotOf(v.nuvVersion)
         : k == "digest"     ? slotOf(v.digest)
         : k == "status"     ? slotOf(v.status)
         : k == "errorInfo"  ? slotOf(v.errorInfo)
                             : Slot {};
}

template <>
Slot bind(cp::ComponentStatus& v, std::string_view k)
{
    return k == "id"            ? slotOf(v.id)
         : k == "nuvVersion"    ? slotOf(v.nuvVersion)
         : k == "vendorVersion" ? slotOf(v.vendorVersion)
         : k == "status"        ? slotOf(v.status)
         : k == "errorInfo"     ? slotOf(v.errorInfo)
                                : Slot {};
}

template <>
Slot bind(cp::InstanceStatus& v, std::string_view k)
{
    return k == "serviceId"     ? slotOf(v.ident.serviceId)
         : k == "subjectId"     ? slotOf(v.ident.subjectId)
         : k == "instance"      ? slotOf(v.ident.instance)
         : k == "nuvVersion"    ? slotOf(v.nuvVersion)
         : k == "stateChecksum" ? slotOf(v.stateChecksum)
         : k == "runState"      ? slotOf(v.runState)
         : k == "errorInfo"     ? slotOf(v.errorInfo)
                                : Slot {};
}

template <>
Slot bind(cp::UnitStatus& v, std::string_view k)
{
    return k == "boardConfig"  ? slotOf(v.boardConfig)
         : k == "services"     ? slotOf(v.services)
         : k == "layers"       ? slotOf(v.layers)
         : k == "components"   ? slotOf(v.components)
         : k == "instances"    ? slotOf(v.instances)
         : k == "unitSubjects" ? slotOf(v.unitSubjects)
                               : Slot {};
}

// A received envelope with the desired status as its body.
struct RefEnvelope {
    cp::MessageHeader header;
    cp::DesiredStatus data;

    // Defaulted so that checkReceived can compare a whole read envelope with cEnvelope.
    bool operator==(const RefEnvelope&) const = default;
};

template <>
Slot bind(cp::MessageHeader& v, std::string_view k)
{
    return k == "version"     ? slotOf(v.version)
         : k == "systemId"    ? slotOf(v.systemId)
         : k == "messageType" ? slotOf(v.messageType)
                              : Slot {};
}

template <>
Slot bind(RefEnvelope& v, std::string_view k)
{
    return k == "header" ? slotOf(v.header) : k == "data" ? slotOf(v.data) : Slot {};
}

// A SAX handler that writes each value straight into the slot of the record being filled.
// Returning false from any callback stops the RapidJSON parse with an error.
class RefHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RefHandler> {
public:
    RefHandler(const rapidjson::StringStream& in, Slot root) : mIn(in), mRoot(root) {}

    bool Null()
    {
        // Inside a skipped or raw container every event is ignored, and end() counts the closing
        // brackets.
        if (mSkip > 0) {
            return true;
        }
        auto s = next();
        // A raw slot takes the text "null". Lists and optionals are reset; scalar and record slots
        // keep their values.
        if (s.kind == Kind::Raw) {
            static_cast<json::RawJSON*>(s.ptr)->text = "null";
        } else if (s.reset != nullptr) {
            s.reset(s.ptr);
        }
        return true;
    }
    bool Bool(bool b)
    {
        // Bool is accepted only into a bool or skipped slot; any other kind fails the parse.
        return scalar([&](Slot& s) {
            if (s.kind == Kind::Bool) {
                *static_cast<bool*>(s.ptr) = b;
                return true;
            }
            return s.kind == Kind::Skip;
        });
    }
    // The narrower integer events forward to the 64-bit ones, so one pair handles every width.
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(int64_t i)
    {
        return scalar([&](Slot& s) {
            if (s.kind == Kind::I64) {
                *static_cast<int64_t*>(s.ptr) = i;
                return true;
            }
            // A negative number into an unsigned slot fails, as any wrong kind does. For example,
            // -1 for nuvVersion aborts the read.
            return s.kind == Kind::U64 && i >= 0 ? (*static_cast<uint64_t*>(s.ptr) = static_cast<uint64_t>(i), true)
                                                 : s.kind == Kind::Skip;
        });
    }
    bool Uint64(uint64_t u)
    {
        return scalar([&](Slot& s) {
            if (s.kind == Kind::U64) {
                *static_cast<uint64_t*>(s.ptr) = u;
                return true;
            }
            // A value above INT64_MAX cannot enter a signed slot and fails.
            if (s.kind == Kind::I64 && u <= static_cast<uint64_t>(INT64_MAX)) {
                *static_cast<int64_t*>(s.ptr) = static_cast<int64_t>(u);
                return true;
            }
            return s.kind == Kind::Skip;
        });
    }
    bool Double(double)
    {
        // No record field here is floating-point, so a double is accepted only where the value is
        // skipped.
        return scalar([](Slot& s) { return s.kind == Kind::Skip; });
    }
    bool String(const char* str, rapidjson::SizeType len, bool)
    {
        return scalar([&](Slot& s) {
            switch (s.kind) {
            case Kind::Str:
                static_cast<std::string*>(s.ptr)->assign(str, len);
                return true;
            case Kind::Bytes:
                // Invalid base64 returns false, which turns into a parse error, as our codec's
                // decoding failure does.
                return refDecode(str, len, *static_cast<std::vector<uint8_t>*>(s.ptr));
            case Kind::Time: {
                auto t = nuvtypes::ParseTime(std::string_view(str, len));
                if (!t) {
                    return false;
                }
                *static_cast<nuvtypes::Time*>(s.ptr) = *t;
                return true;
            }
            case Kind::Skip:
                return true;
            // A string where a number, a bool or a container is expected fails the parse.
            default:
                return false;
            }
        });
    }
    bool Key(const char* str, rapidjson::SizeType len, bool)
    {
        if (mSkip > 0) {
            return true;
        }
        auto& f = mStack.back();
        // The key picks its slot at once, and next() then hands it to the value that follows.
        f.pending = f.bind(f.obj, std::string_view(str, len));
        // Saved for a raw value that may start next, and used later as the point to scan forward
        // from.
        mKeyStart = mIn.Tell();
        return true;
    }
    bool StartObject() { return start(); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool StartArray() { return start(); }
    bool EndArray(rapidjson::SizeType) { return end(); }

private:
    // The first value of the document goes to the root. A list frame makes a new element for each
    // value; an object frame hands over the pending slot and clears it, so each key's slot is used
    // only once.
    Slot next()
    {
        if (mStack.empty()) {
            return mRoot;
        }
        auto& f = mStack.back();
        if (f.elem != nullptr) {
            return f.elem(f.obj);
        }
        auto s = f.pending;
        f.pending = {};
        return s;
    }

    template <class F>
    bool scalar(F&& set)
    {
        if (mSkip > 0) {
            return true;
        }
        auto s = next();
        // Raw scalars are not needed by these records (and the reader's
        // position is not past a scalar when it reports one).
        return s.kind != Kind::Raw && set(s);
    }

    bool start()
    {
        if (mSkip > 0) {
            ++mSkip;
            return true;
        }
        auto s = next();
        switch (s.kind) {
        // A skipped container or a raw one raises mSkip to 1, and every nested open raises it
        // further, so the matching close brings it back to 0.
        case Kind::Skip:
            mSkip = 1;
            return true;
        case Kind::Raw:
            mSkip = 1;
            mRaw = static_cast<json::RawJSON*>(s.ptr);
            // The start is the key position and not the bracket, so raw values work only as
            // members under a key.
            mRawStart = mKeyStart;
            return true;
        // The slot's open fills the new frame: an emplaced optional, a list cleared to be filled,
        // or a record's bind.
        case Kind::Container: {
            Frame f;
            s.open(s.ptr, f);
            mStack.push_back(f);
            return true;
        }
        // An object or array where a scalar is expected fails the parse.
        default:
            return false;
        }
    }

    bool end()
    {
        if (mSkip > 0) {
            // When the outermost skipped container closes, a pending raw target gets its text.
            if (--mSkip == 0 && mRaw != nullptr) {
                captureRaw(mRaw, mRawStart);
                mRaw = nullptr;
            }
            return true;
        }
        // This closes the container that start() pushed, since skipped containers never reach
        // here.
        mStack.pop_back();
        return true;
    }

    // The value's exact text, from past its key (the reader reports a key with
    // its position still at the key's opening quote), ':' and blanks to here.
    void captureRaw(json::RawJSON* raw, size_t from)
    {
        // Starts one past the key's opening quote and walks to its closing quote. An escape takes
        // two characters, so an escaped quote does not end the key.
        const char* p = mIn.head_ + from + 1;
        const char* e = mIn.src_;
        while (p < e && *p != '"') {
            p += *p == '\\' ? 2 : 1;
        }
        ++p;
        while (p < e && (*p == ':' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
            ++p;
        }
        // src_ is the reader's current position, just past the closing bracket. For example,
        // "annotations": {"a":1} gives {"a":1}.
        raw->text.assign(p, e);
    }

    // A reference to the caller's stream, which must outlive the handler; refUnmarshal keeps both
    // in one scope.
    const rapidjson::StringStream& mIn;
    Slot mRoot;
    std::vector<Frame> mStack;
    // Depth of open containers inside a skipped or raw value, 0 when events are bound.
    int mSkip = 0;
    json::RawJSON* mRaw = nullptr;
    size_t mRawStart = 0;
    size_t mKeyStart = 0;
};

// Reads text into out through the handler. The result is false on malformed JSON or on any value
// that does not fit its slot.
template <class T>
bool refUnmarshal(const std::string& text, T& out)
{
    rapidjson::StringStream in(text.c_str());
    RefHandler handler(in, slotOf(out));
    rapidjson::Reader reader;
    // Default flags: as a RapidJSON user would parse, with UTF-8 left unchecked.
    return !reader.Parse<rapidjson::kParseDefaultFlags>(in, handler).IsError();
}

// ---- the benchmarks ----

struct Document {
    // name labels the table rows and errors; text is our codec's output and the input of every
    // reader; dom is nlohmann's document, parsed once for the dump benchmark.
    const char* name;
    std::string text;
    nlohmann::ordered_json dom;
};

// Globals of one file are set up in the order they are defined, so cOuter, cEnvelope and cDocs
// must stay below the records they read.
const cp::DecodedDesiredStatus cDesired = makeDesired();
const cp::DesiredStatus cOuter = makeOuter(cDesired);
const cp::UnitStatus cUnitStatus = makeUnitStatus();

template <class T>
Document makeDocument(const char* name, const T& record)
{
    auto text = json::Marshal(record);
    return {name, text, nlohmann::ordered_json::parse(text)};
}

// The envelope the received document must read back as; checkReceived compares it with both
// readers' results.
const RefEnvelope cEnvelope {{cp::cProtocolVersion, "unit", std::string(cp::MessageType<cp::DesiredStatus>)}, cOuter};

// What the unit receives: the outer desired status in its envelope, header first.
Document makeEnvelopeDocument()
{
    // The header is written by hand, so checkReceived fails if these values ever differ from
    // cEnvelope's header.
    auto text = R"({"header":{"version":4,"systemId":"unit","messageType":"desiredStatus"},"data":)"
              + json::Marshal(cOuter) + "}";
    return {"received envelope", text, nlohmann::ordered_json::parse(text)};
}

// The order here gives the document numbers 0 to 3 used by registration, checks and the ratio
// table.
const Document cDocs[] = {
    makeDocument("desired status", cDesired),
    makeDocument("outer desired status", cOuter),
    makeDocument("unit status", cUnitStatus),
    makeEnvelopeDocument(),
};
// Must match the position of makeEnvelopeDocument() in cDocs.
constexpr size_t cEnvelopeDoc = 3;

// Maps each record type to its global record; any type not named here falls back to the unit
// status.
template <class T>
const T& recordOf()
{
    if constexpr (std::is_same_v<T, cp::DecodedDesiredStatus>) {
        return cDesired;
    } else if constexpr (std::is_same_v<T, cp::DesiredStatus>) {
        return cOuter;
    } else if constexpr (std::is_same_v<T, RefEnvelope>) {
        return cEnvelope;
    } else {
        return cUnitStatus;
    }
}

template <class T>
void OursMarshal(benchmark::State& state, size_t doc)
{
    const auto& rec = recordOf<T>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(json::Marshal(rec));
    }
    // Throughput is counted in bytes of JSON text in both directions, so marshal and unmarshal
    // rates can be compared with each other.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

template <class T>
void OursUnmarshal(benchmark::State& state, size_t doc)
{
    for (auto _ : state) {
        auto res = json::Unmarshal<T>(cDocs[doc].text);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

// The envelope and its body in one pass, as the cloud link reads it.
void OursReceive(benchmark::State& state, size_t doc)
{
    for (auto _ : state) {
        auto res = cp::UnmarshalReceivedMessage(cDocs[doc].text);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

template <class T>
void RapidMarshal(benchmark::State& state, size_t doc)
{
    const auto& rec = recordOf<T>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(refMarshal(rec));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

template <class T>
void RapidUnmarshal(benchmark::State& state, size_t doc)
{
    for (auto _ : state) {
        // A fresh record in every iteration, so list growth and string allocation are timed as our
        // Unmarshal pays them.
        T out {};
        benchmark::DoNotOptimize(refUnmarshal(cDocs[doc].text, out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

void NlohmannDump(benchmark::State& state, size_t doc)
{
    for (auto _ : state) {
        // Only serializes a document built beforehand; no typed record is read.
        benchmark::DoNotOptimize(cDocs[doc].dom.dump());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

void NlohmannParse(benchmark::State& state, size_t doc)
{
    for (auto _ : state) {
        auto dom = nlohmann::ordered_json::parse(cDocs[doc].text);
        benchmark::DoNotOptimize(dom);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cDocs[doc].text.size()));
}

// One MiB of bytes, encoded once by our codec so that the decode benchmark has valid input.
const std::vector<uint8_t> cBlob = randomBytes(1 << 20, 42);
const std::string cBlobText = json::Base64Encode(cBlob);

void Base64Encode(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(json::Base64Encode(cBlob));
    }
    // Counted in raw bytes, not encoded characters, so encode and decode report the same quantity.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cBlob.size()));
}

void Base64Decode(benchmark::State& state)
{
    for (auto _ : state) {
        auto res = json::Base64Decode(cBlobText);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cBlob.size()));
}

// The custom "min" statistic over repetitions; it gives 0 if there are none.
double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

template <class F, class... Args>
void add(const std::string& name, F&& fn, Args... args)
{
    // The extra arguments, here the document index, are passed on to the benchmark function on
    // each run.
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->ComputeStatistics("min", fastest);
}

// Names follow "library/direction/document", the keys that RatioReporter::Finalize rebuilds to
// pair each result with its reference.
template <class T>
void registerDocument(size_t doc)
{
    const std::string n = std::to_string(doc);
    add("Ours/Marshal/" + n, OursMarshal<T>, doc);
    add("Rapid/Marshal/" + n, RapidMarshal<T>, doc);
    add("Nlohmann/Marshal/" + n, NlohmannDump, doc);
    add("Ours/Unmarshal/" + n, OursUnmarshal<T>, doc);
    add("Rapid/Unmarshal/" + n, RapidUnmarshal<T>, doc);
    add("Nlohmann/Unmarshal/" + n, NlohmannParse, doc);
}

// Received only: reading is all there is to compare.
void registerReceived(size_t doc)
{
    // Only reading is registered, because the unit never writes an envelope; Finalize skips the
    // Marshal row for this document.
    const std::string n = std::to_string(doc);
    add("Ours/Unmarshal/" + n, OursReceive, doc);
    add("Rapid/Unmarshal/" + n, RapidUnmarshal<RefEnvelope>, doc);
    add("Nlohmann/Unmarshal/" + n, NlohmannParse, doc);
}

bool checkReceived()
{
    const auto& text = cDocs[cEnvelopeDoc].text;
    RefEnvelope back {};
    if (!refUnmarshal(text, back) || !(back == cEnvelope)) {
        std::fprintf(stderr, "envelope: RapidJSON reads another record\n");
        return false;
    }
    auto ours = cp::UnmarshalReceivedMessage(text);
    // Our reader must return a body that holds a DesiredStatus equal to cOuter.
    if (!ours || !ours->body || !*ours->body || !(std::get<cp::DesiredStatus>(**ours->body) == cOuter)) {
        std::fprintf(stderr, "envelope: our codec reads another record\n");
        return false;
    }
    return true;
}

// The references must do exactly our work: the same text out, the same records in.
template <class T>
bool checkReference(size_t doc)
{
    // Three checks: RapidJSON writes our exact text, reads it back to an equal record, and our
    // codec reads it back to an equal record too.
    const auto& rec = recordOf<T>();
    if (refMarshal(rec) != cDocs[doc].text) {
        std::fprintf(stderr, "%s: RapidJSON writes another text\n", cDocs[doc].name);
        return false;
    }
    T back {};
    if (!refUnmarshal(cDocs[doc].text, back) || !(back == rec)) {
        std::fprintf(stderr, "%s: RapidJSON reads another record\n", cDocs[doc].name);
        return false;
    }
    auto ours = json::Unmarshal<T>(cDocs[doc].text);
    if (!ours || !(*ours == rec)) {
        std::fprintf(stderr, "%s: our codec reads another record\n", cDocs[doc].name);
        return false;
    }
    return true;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The fastest repetition: the machine's other work only ever adds time.
        for (const auto& run : runs) {
            // Only the "min" aggregate rows are kept; individual repetitions and the other
            // statistics are only printed.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                mTimes[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nours / reference (below 1: ours is faster)\n");
        std::printf("%-22s %9s  %-9s %9s %9s\n", "document", "bytes", "direction", "nlohmann", "rapidjson");
        for (size_t doc = 0; doc < std::size(cDocs); ++doc) {
            for (const char* dir : {"Marshal", "Unmarshal"}) {
                // The envelope has no Marshal benchmarks, so its row would only show "-".
                if (doc == cEnvelopeDoc && std::string_view(dir) == "Marshal") {
                    continue; // the unit never writes one
                }
                auto key = [&](const char* lib) { return std::string(lib) + "/" + dir + "/" + std::to_string(doc); };
                std::printf("%-22s %9zu  %-9s %9s %9s\n", cDocs[doc].name, cDocs[doc].text.size(), dir,
                    ratio(key("Ours"), key("Nlohmann")).c_str(), ratio(key("Ours"), key("Rapid")).c_str());
            }
        }
        for (const char* name : {"Base64Encode", "Base64Decode"}) {
            if (mTimes.contains(name) && mTimes[name] > 0) {
                // Bytes per nanosecond equals gigabytes per second. For example, 1048576 bytes in
                // 200000 ns give 5.24 GB/s.
                std::printf("%s: %.2f GB/s of bytes\n", name, static_cast<double>(cBlob.size()) / mTimes[name]);
            }
        }
    }

private:
    // "-" when either result is missing or the reference time is not positive, so no division by
    // zero happens.
    std::string ratio(const std::string& ours, const std::string& ref)
    {
        if (!mTimes.contains(ours) || !mTimes.contains(ref) || mTimes[ref] <= 0) {
            return "-";
        }
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%.2f", mTimes[ours] / mTimes[ref]);
        return buf;
    }

    std::map<std::string, double> mTimes; // ns
};

} // namespace

int main(int argc, char** argv)
{
    // The benchmarks run only if all four documents match, so every ratio compares codecs doing
    // the same work.
    if (!checkReference<cp::DecodedDesiredStatus>(0) || !checkReference<cp::DesiredStatus>(1)
        || !checkReference<cp::UnitStatus>(2) || !checkReceived()) {
        return 1;
    }
    registerDocument<cp::DecodedDesiredStatus>(0);
    registerDocument<cp::DesiredStatus>(1);
    registerDocument<cp::UnitStatus>(2);
    registerReceived(cEnvelopeDoc);
    add("Base64Encode", Base64Encode);
    add("Base64Decode", Base64Decode);

    // Repetitions in random order, of which the reporter takes the fastest;
    // flags given on the command line come later and win.
    std::vector<char*> args {argv[0]};
    // These strings must live until Initialize has parsed them, since args holds pointers into
    // them.
    std::string defaults[] = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.1", "--benchmark_report_aggregates_only=true"};
    for (auto& d : defaults) {
        args.push_back(d.data());
    }
    // The user's flags follow the defaults, so a repeated flag on the command line comes later.
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();
    // Initialize gets the combined list, defaults first, in place of the real argv.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
