// JSON codec of the cloud records, the configuration and the stored states.
//
// A record describes itself once with a field table (json::Fields<T>); the codec
// gives every record the same wire rules: keys in table order, keys read without
// regard to letter case, omit-when-empty, strict integers, bytes as base64,
// RFC 3339 times with the offset kept, raw JSON kept as its exact text, and
// invalid UTF-8 replaced rather than refused.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::json {

using nuverrors::Error;
using nuverrors::Result;

// A JSON value carried as its exact text; empty means absent (written as null).
struct RawJSON {
    std::string text;

    bool empty() const { return text.empty(); }
    bool operator==(const RawJSON&) const = default;
};

// A point in time with its zone offset, as RFC 3339 carries it.
struct Timestamp {
    // Seconds since the Unix epoch (UTC); the default is 0001-01-01T00:00:00Z,
    // the "zero" time.
    int64_t seconds = cZeroSeconds;
    int32_t nanos = 0;         // 0 to 999999999
    int32_t offsetSeconds = 0; // zone offset to print the time in; 0 prints Z

    static constexpr int64_t cZeroSeconds = -62135596800;

    bool IsZero() const { return seconds == cZeroSeconds && nanos == 0; }

    static Timestamp FromSysTime(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);
    static Timestamp Now() { return FromSysTime(std::chrono::system_clock::now()); }
    std::chrono::system_clock::time_point ToSysTime() const;

    // "2006-01-02T15:04:05.999999999Z07:00", fraction without trailing zeros.
    std::string String() const;
    static Result<Timestamp> Parse(std::string_view text);

    // Same instant, whatever the offset.
    bool Equal(const Timestamp& other) const { return seconds == other.seconds && nanos == other.nanos; }
    bool operator==(const Timestamp&) const = default;
};

std::string Base64Encode(const std::vector<uint8_t>& data);
std::string Base64Encode(std::string_view data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Appends s to out with every invalid UTF-8 sequence replaced by U+FFFD.
void AppendValidUTF8(std::string& out, std::string_view s);

class Writer {
public:
    // capacity: the text size expected, to write without growing.
    explicit Writer(size_t capacity = cInitialCapacity);

    void Null()
    {
        separate();
        put("null");
        mNeedComma = true;
    }
    void Bool(bool v)
    {
        separate();
        put(v ? std::string_view("true") : std::string_view("false"));
        mNeedComma = true;
    }
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Double(double v);
    void String(std::string_view v);
    // Bytes as a base64 string.
    void Bytes(std::span<const uint8_t> data);
    // Writes text that must already be valid JSON; empty text writes null.
    void Raw(std::string_view text);

    void BeginObject()
    {
        separate();
        put('{');
        mNeedComma = false;
    }
    void Key(std::string_view key);
    void EndObject()
    {
        put('}');
        mNeedComma = true;
    }
    void BeginArray()
    {
        separate();
        put('[');
        mNeedComma = false;
    }
    void EndArray()
    {
        put(']');
        mNeedComma = true;
    }

    std::string_view Str() const { return {mOut.data(), mSize}; }
    std::string Take();

private:
    // Room for a small record; larger texts grow from there (or start from
    // Marshal's hint), and a text keeps at most this much room beyond twice its size.
    static constexpr size_t cInitialCapacity = 256;

    // The next n bytes to write; mSize grows once they are written.
    char* room(size_t n)
    {
        if (mOut.size() - mSize < n) {
            grow(n);
        }
        return mOut.data() + mSize;
    }
    void grow(size_t n);
    void put(char c)
    {
        *room(1) = c;
        ++mSize;
    }
    void put(std::string_view s)
    {
        std::memcpy(room(s.size()), s.data(), s.size());
        mSize += s.size();
    }
    void separate()
    {
        if (mNeedComma) {
            put(',');
        }
    }
    void appendString(std::string_view v);
    void appendEscaped(std::string_view v);

    // The text is the first mSize bytes; the rest of mOut is room to write in.
    std::string mOut;
    size_t mSize = 0;
    bool mNeedComma = false; // a value was written in the open container
};

class Reader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

    explicit Reader(std::string_view text) : mText(text) {}

    // The kind of the next value (skips white space).
    Kind Peek();

    Error ReadNull();
    Result<bool> ReadBool();
    // The number's literal text, validated against the JSON grammar.
    Result<std::string_view> ReadNumber();
    Error ReadString(std::string& out);
    Result<std::string> ReadString()
    {
        std::string s;
        if (auto err = ReadString(s); err) {
            return nuverrors::Fail(err);
        }
        return s;
    }
    // A string's text: a view into the input when it needs no decoding (no
    // escapes, valid UTF-8), else decoded into scratch.
    Result<std::string_view> ReadStringView(std::string& scratch);
    // Skips one value and returns its exact text. Nesting is followed without
    // recursion, so skipping needs little stack whatever the depth.
    Result<std::string_view> ReadRaw();
    Error Skip() { return nuverrors::ErrOf(ReadRaw()); }
    // Runs read, which must consume exactly one value, and returns that value's
    // exact text: decoding and keeping the text in one pass.
    template <class F>
    Result<std::string_view> Capture(F&& read);

    // Calls onMember(key) for every member; the callback must consume the value.
    // Decoded containers recurse and nest at most 64 deep; skipped and raw
    // values nest up to 512 in all.
    template <class F>
    Error ReadObject(F&& onMember);
    // Calls onItem(index) for every element; the callback must consume it.
    template <class F>
    Error ReadArray(F&& onItem);

    // Fails unless only white space is left.
    Error Finish();

    // "json: cannot unmarshal <what> into "<path>" of type <type>"
    Error TypeError(std::string_view what, std::string_view type);
    // An error of a value's own codec, with the path of the value added.
    Error Fail(std::string message);
    static std::string_view KindName(Kind kind);

    std::string Path() const;

private:
    // One step of the path to the value being read: a member key (a view into
    // text that lives while its member is read) or, without a key, a list
    // index. Two words, so that keeping the path costs two stores per value;
    // its text is only built when an error needs it.
    struct PathStep {
        const char* key = nullptr;
        size_t size = 0; // of the key, or the index
    };

    void skipSpace()
    {
        // Compact text has no white space between tokens: one look decides.
        if (mPos < mText.size() && static_cast<unsigned char>(mText[mPos]) > ' ') {
            return;
        }
        skipSpaceRun();
    }
    void skipSpaceRun();
    void pushStep(const char* key, size_t size)
    {
        if (mPathSize == mPath.size()) {
            growPath();
        }
        mPath[mPathSize++] = {key, size};
    }
    void growPath();
    void popStep() { --mPathSize; }
    Error syntaxError();
    // Opens a container that is decoded (ReadObject, ReadArray) or skipped.
    Error enter(bool decoded);
    void leave() { --mDepth; }
    // A member key: a view into the input when it has no escapes, else decoded into scratch.
    Error readKey(std::string& scratch, std::string_view& key);
    Error readLiteral(std::string_view literal);
    // The rest of a string from mPos on, decoded and appended to out.
    Error readStringRest(std::string& out);
    // Validates a string without decoding it.
    Error skipString();
    // Validates one value of any kind without decoding it.
    Error skipValue();

    std::string_view mText;
    size_t mPos = 0;
    int mDepth = 0;
    std::vector<PathStep> mPath; // the first mPathSize steps are in use
    size_t mPathSize = 0;

    template <class F>
    friend Error readObjectImpl(Reader&, F&);
};

// Codec<T>: static void Write(Writer&, const T&); static Error Read(Reader&, T&);
// static bool Empty(const T&). Read decodes over the value it is given, so defaults
// survive keys the input does not hold; JSON null leaves the value unchanged
// unless the type says otherwise (optional values become absent).
template <class T, class Enable = void>
struct Codec;

// Field rules.
enum Rule : uint32_t {
    OmitEmpty = 1,  // key left out when the value is empty, zero, false or absent
    EmptyArray = 2, // an empty list is written as [] instead of null
};

template <class C, class M>
struct FieldDef {
    std::string_view key;
    M C::*member;
    uint32_t rules;
};

template <class C, class M>
struct EmbedDef {
    M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, uint32_t rules = 0)
{
    return {key, member, rules};
}

// The embedded record's keys are written directly into the enclosing object.
template <class C, class M>
constexpr EmbedDef<C, M> Embed(M C::*member)
{
    return {member};
}

// Specialise with `static constexpr auto value = std::make_tuple(json::Field(...), ...);`
template <class T>
struct Fields;

template <class T, class = void>
struct HasFields : std::false_type { };
template <class T>
struct HasFields<T, std::void_t<decltype(Fields<T>::value)>> : std::true_type { };

template <class T>
bool IsEmpty(const T& v)
{
    if constexpr (requires { Codec<T>::Empty(v); }) {
        return Codec<T>::Empty(v);
    } else {
        return false;
    }
}

template <class T>
std::string Marshal(const T& v)
{
    // Texts of one type tend to have about one size: start from a little more
    // than the last one's, so that a large text is written without growing (and
    // copying) its buffer.
    static std::atomic<size_t> sizeHint {0};
    const size_t last = sizeHint.load(std::memory_order_relaxed);
    Writer w(last + last / 8);
    Codec<T>::Write(w, v);
    sizeHint.store(w.Str().size(), std::memory_order_relaxed);
    return w.Take();
}

// Decodes text over an existing value (defaults already set).
template <class T>
Error UnmarshalInto(std::string_view text, T& v)
{
    Reader r(text);
    if (auto err = Codec<T>::Read(r, v); err) {
        return err;
    }
    return r.Finish();
}

template <class T>
Result<T> Unmarshal(std::string_view text)
{
    T v {};
    if (auto err = UnmarshalInto(text, v); err) {
        return nuverrors::Fail(err);
    }
    return v;
}

// ---- implementation of the templates ----

template <class F>
Result<std::string_view> Reader::Capture(F&& read)
{
    Peek(); // past white space: the text starts at the value
    const size_t start = mPos;
    if (Error err = read(); err) {
        return nuverrors::Fail(err);
    }
    return mText.substr(start, mPos - start);
}

template <class F>
Error Reader::ReadObject(F&& onMember)
{
    return readObjectImpl(*this, onMember);
}

template <class F>
Error readObjectImpl(Reader& r, F& onMember)
{
    if (auto err = r.enter(true); err) {
        return err;
    }
    r.mPos++; // '{'
    r.skipSpace();
    if (r.mPos < r.mText.size() && r.mText[r.mPos] == '}') {
        r.mPos++;
        r.leave();
        return {};
    }
    std::string scratch;
    for (;;) {
        r.skipSpace();
        if (r.mPos >= r.mText.size() || r.mText[r.mPos] != '"') {
            return r.syntaxError();
        }
        std::string_view key;
        if (auto err = r.readKey(scratch, key); err) {
            return err;
        }
        r.skipSpace();
        if (r.mPos >= r.mText.size() || r.mText[r.mPos] != ':') {
            return r.syntaxError();
        }
        r.mPos++;
        r.pushStep(key.data() != nullptr ? key.data() : "", key.size());
        Error err = onMember(key);
        r.popStep();
        if (err) {
            return err;
        }
        r.skipSpace();
        if (r.mPos >= r.mText.size()) {
            return r.syntaxError();
        }
        if (r.mText[r.mPos] == ',') {
            r.mPos++;
            continue;
        }
        if (r.mText[r.mPos] == '}') {
            r.mPos++;
            r.leave();
            return {};
        }
        return r.syntaxError();
    }
}

template <class F>
Error Reader::ReadArray(F&& onItem)
{
    if (auto err = enter(true); err) {
        return err;
    }
    mPos++; // '['
    skipSpace();
    if (mPos < mText.size() && mText[mPos] == ']') {
        mPos++;
        leave();
        return {};
    }
    for (size_t index = 0;; ++index) {
        pushStep(nullptr, index);
        Error err = onItem(index);
        popStep();
        if (err) {
            return err;
        }
        skipSpace();
        if (mPos >= mText.size()) {
            return syntaxError();
        }
        if (mText[mPos] == ',') {
            mPos++;
            continue;
        }
        if (mText[mPos] == ']') {
            mPos++;
            leave();
            return {};
        }
        return syntaxError();
    }
}

// Reads a JSON string; null keeps the value.
template <>
struct Codec<std::string> {
    static void Write(Writer& w, const std::string& v) { w.String(v); }
    static Error Read(Reader& r, std::string& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            return r.ReadNull();
        }
        if (kind != Reader::Kind::String) {
            return r.TypeError(Reader::KindName(kind), "string");
        }
        return r.ReadString(v);
    }
    static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static void Write(Writer& w, bool v) { w.Bool(v); }
    static Error Read(Reader& r, bool& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            return r.ReadNull();
        }
        if (kind != Reader::Kind::Bool) {
            return r.TypeError(Reader::KindName(kind), "bool");
        }
        auto b = r.ReadBool();
        if (!b) {
            return b.error();
        }
        v = *b;
        return {};
    }
    static bool Empty(bool v) { return !v; }
};

template <class T>
constexpr std::string_view IntTypeName()
{
    if constexpr (std::is_signed_v<T>) {
        switch (sizeof(T)) {
        case 1: return "int8";
        case 2: return "int16";
        case 4: return "int32";
        default: return "int64";
        }
    } else {
        switch (sizeof(T)) {
        case 1: return "uint8";
        case 2: return "uint16";
        case 4: return "uint32";
        default: return "uint64";
        }
    }
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void Write(Writer& w, T v)
    {
        if constexpr (std::is_signed_v<T>) {
            w.Int(static_cast<int64_t>(v));
        } else {
            w.Uint(static_cast<uint64_t>(v));
        }
    }
    static Error Read(Reader& r, T& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            return r.ReadNull();
        }
        if (kind != Reader::Kind::Number) {
            return r.TypeError(Reader::KindName(kind), IntTypeName<T>());
        }
        auto lit = r.ReadNumber();
        if (!lit) {
            return lit.error();
        }
        T out {};
        auto [ptr, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), out);
        if (ec != std::errc() || ptr != lit->data() + lit->size()) {
            return r.TypeError("number " + std::string(*lit), IntTypeName<T>());
        }
        v = out;
        return {};
    }
    static bool Empty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static void Write(Writer& w, T v) { w.Double(static_cast<double>(v)); }
    static Error Read(Reader& r, T& v);
    static bool Empty(T v) { return v == 0; }
};

// Parses a validated JSON number literal as a double, whatever the process
// locale; values too small for a double become zero, too large ones fail.
Result<double> ParseDouble(std::string_view literal);

template <class T>
Error Codec<T, std::enable_if_t<std::is_floating_point_v<T>>>::Read(Reader& r, T& v)
{
    auto kind = r.Peek();
    if (kind == Reader::Kind::Null) {
        return r.ReadNull();
    }
    constexpr std::string_view type = sizeof(T) == sizeof(float) ? "float32" : "float64";
    if (kind != Reader::Kind::Number) {
        return r.TypeError(Reader::KindName(kind), type);
    }
    auto lit = r.ReadNumber();
    if (!lit) {
        return lit.error();
    }
    auto d = ParseDouble(*lit);
    // A narrowing cast of a value beyond the target's range is undefined.
    if (!d
        || (sizeof(T) < sizeof(double)
            && (*d > std::numeric_limits<T>::max() || *d < std::numeric_limits<T>::lowest()))) {
        return r.TypeError("number " + std::string(*lit), type);
    }
    v = static_cast<T>(*d);
    return {};
}

// Bytes: standard base64 with padding; empty bytes are written as null.
template <>
struct Codec<std::vector<uint8_t>> {
    static void Write(Writer& w, const std::vector<uint8_t>& v)
    {
        if (v.empty()) {
            w.Null();
        } else {
            w.Bytes(v);
        }
    }
    static Error Read(Reader& r, std::vector<uint8_t>& v);
    static bool Empty(const std::vector<uint8_t>& v) { return v.empty(); }
};

template <>
struct Codec<RawJSON> {
    static void Write(Writer& w, const RawJSON& v) { w.Raw(v.text); }
    static Error Read(Reader& r, RawJSON& v);
    static bool Empty(const RawJSON& v) { return v.empty(); }
};

template <>
struct Codec<Timestamp> {
    static void Write(Writer& w, const Timestamp& v) { w.String(v.String()); }
    static Error Read(Reader& r, Timestamp& v);
    static bool Empty(const Timestamp& v) { return v.IsZero(); }
};

// A list: a never-filled (empty) list is written as null unless the field says EmptyArray;
// reading replaces the list.
template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    static void Write(Writer& w, const std::vector<T>& v) { WriteList(w, v, false); }
    static void WriteList(Writer& w, const std::vector<T>& v, bool emptyAsArray)
    {
        if (v.empty() && !emptyAsArray) {
            w.Null();
            return;
        }
        w.BeginArray();
        for (const auto& item : v) {
            Codec<T>::Write(w, item);
        }
        w.EndArray();
    }
    static Error Read(Reader& r, std::vector<T>& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            v.clear();
            return r.ReadNull();
        }
        if (kind != Reader::Kind::Array) {
            return r.TypeError(Reader::KindName(kind), "array");
        }
        std::vector<T> out;
        if (auto err = r.ReadArray([&](size_t) {
                out.emplace_back();
                return Codec<T>::Read(r, out.back());
            });
            err) {
            return err;
        }
        v = std::move(out);
        return {};
    }
    static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

// An object with text keys; written in key order, read by merging.
template <class T>
struct Codec<std::map<std::string, T>> {
    static void Write(Writer& w, const std::map<std::string, T>& v)
    {
        w.BeginObject();
        for (const auto& [key, item] : v) {
            w.Key(key);
            Codec<T>::Write(w, item);
        }
        w.EndObject();
    }
    static Error Read(Reader& r, std::map<std::string, T>& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            v.clear();
            return r.ReadNull();
        }
        if (kind != Reader::Kind::Object) {
            return r.TypeError(Reader::KindName(kind), "object");
        }
        return r.ReadObject([&](std::string_view key) { return Codec<T>::Read(r, v[std::string(key)]); });
    }
    static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// An optional value: absent is written as null; null makes it absent; a present
// value is decoded over the existing one. A present list is written as a list,
// [] when it holds nothing: presence is what the optional says.
template <class T>
struct Codec<std::optional<T>> {
    static void Write(Writer& w, const std::optional<T>& v)
    {
        if (!v) {
            w.Null();
        } else if constexpr (requires { Codec<T>::WriteList(w, *v, true); }) {
            Codec<T>::WriteList(w, *v, true);
        } else {
            Codec<T>::Write(w, *v);
        }
    }
    static Error Read(Reader& r, std::optional<T>& v)
    {
        if (r.Peek() == Reader::Kind::Null) {
            v.reset();
            return r.ReadNull();
        }
        if (!v) {
            v.emplace();
        }
        return Codec<T>::Read(r, *v);
    }
    static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

namespace detail {

bool EqualFold(std::string_view a, std::string_view b);

// Exact match of two keys, done here: keys are short, and calling memcmp for
// each field of a table costs more than comparing them word by word.
inline bool SameKey(std::string_view a, std::string_view b)
{
    const size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

template <class T>
void writeFields(Writer& w, const T& obj);

template <class C, class M>
void writeOne(Writer& w, const C& obj, const FieldDef<C, M>& f)
{
    const M& value = obj.*(f.member);
    if ((f.rules & OmitEmpty) && IsEmpty(value)) {
        return;
    }
    w.Key(f.key);
    if constexpr (requires { Codec<M>::WriteList(w, value, true); }) {
        Codec<M>::WriteList(w, value, (f.rules & EmptyArray) != 0);
    } else {
        Codec<M>::Write(w, value);
    }
}

template <class C, class M>
void writeOne(Writer& w, const C& obj, const EmbedDef<C, M>& e)
{
    writeFields(w, obj.*(e.member));
}

template <class T>
void writeFields(Writer& w, const T& obj)
{
    std::apply([&](const auto&... f) { (writeOne(w, obj, f), ...); }, Fields<T>::value);
}

// Finds the field for key (exactly or case-insensitively) and decodes into it.
template <class T>
bool readField(Reader& r, T& obj, std::string_view key, bool fold, Error& err);

template <class C, class M>
bool readOne(Reader& r, C& obj, const FieldDef<C, M>& f, std::string_view key, bool fold, Error& err)
{
    if (fold ? !EqualFold(f.key, key) : !SameKey(f.key, key)) {
        return false;
    }
    err = Codec<M>::Read(r, obj.*(f.member));
    return true;
}

template <class C, class M>
bool readOne(Reader& r, C& obj, const EmbedDef<C, M>& e, std::string_view key, bool fold, Error& err)
{
    return readField(r, obj.*(e.member), key, fold, err);
}

template <class T>
bool readField(Reader& r, T& obj, std::string_view key, bool fold, Error& err)
{
    return std::apply(
        [&](const auto&... f) { return (readOne(r, obj, f, key, fold, err) || ...); }, Fields<T>::value);
}

} // namespace detail

// Records with a field table.
template <class T>
struct Codec<T, std::enable_if_t<HasFields<T>::value>> {
    static void Write(Writer& w, const T& v)
    {
        w.BeginObject();
        detail::writeFields(w, v);
        w.EndObject();
    }
    static Error Read(Reader& r, T& v)
    {
        auto kind = r.Peek();
        if (kind == Reader::Kind::Null) {
            return r.ReadNull();
        }
        if (kind != Reader::Kind::Object) {
            return r.TypeError(Reader::KindName(kind), "object");
        }
        return r.ReadObject([&](std::string_view key) -> Error {
            Error err;
            if (detail::readField(r, v, key, false, err) || detail::readField(r, v, key, true, err)) {
                return err;
            }
            return r.Skip();
        });
    }
};

} // namespace nuv::json
