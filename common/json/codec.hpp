// The codec: field tables and the JSON form of every value type. Included only
// by .cpp files: the libraries that define records' field tables, and tests or
// tools that marshal values other than records (lists, numbers, text).
//
// A record describes itself once with a field table (json::Fields<T>); the codec
// gives every record the same wire rules: keys in table order, keys read without
// regard to letter case, omit-when-empty, a never-filled list written as null and
// an empty one as [], strict integers, bytes as base64, RFC 3339 times with the
// offset kept, raw JSON kept as its exact text, and invalid UTF-8 replaced rather
// than refused.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"

namespace nuv::json {

// Codec<T>: static void Write(Writer&, const T&); static Error Read(Reader&, T&);
// and, for types that can be left out when empty, static bool Empty(const T&).
// Read decodes over the value it is given; JSON null leaves the value unchanged
// unless the type says otherwise (lists and optional values become null).
//
// The primary template is a record's: it calls the record's entry points, which
// are compiled in its library, so a record's code is never instantiated twice.
template <class T, class Enable = void>
struct Codec {
    static constexpr bool cRecord = true;

    static void Write(Writer& w, const T& v) { Record<T>::Write(w, v); }
    static Error Read(Reader& r, T& v) { return Record<T>::Read(r, v); }
};

// Field rules.
enum Rule : uint32_t {
    OmitEmpty = 1, // key left out when the value is empty, zero, false, absent or a null or empty list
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

// The embedded record's keys are written directly into the enclosing object; its
// table must be visible where the enclosing record's table is compiled.
template <class C, class M>
constexpr EmbedDef<C, M> Embed(M C::*member)
{
    return {member};
}

// Specialise with `static constexpr auto value = std::make_tuple(json::Field(...), ...);`
template <class T>
struct Fields;

template <class T>
constexpr bool cHasEmpty = requires(const T& v)
{
    Codec<T>::Empty(v);
};

template <class T>
bool IsEmpty(const T& v)
{
    return Codec<T>::Empty(v);
}

namespace detail {

// The one prologue of reading a value: JSON null is consumed and reported, so
// the codec leaves its value as it is (or makes it null); any other kind than
// the one wanted is a type error naming type.
inline Error ReadStart(Reader& r, Reader::Kind want, std::string_view type, bool& isNull)
{
    const auto kind = r.Peek();
    isNull = kind == Reader::Kind::Null;
    if (isNull) {
        return r.ReadNull();
    }
    if (kind != want) {
        return r.TypeError(Reader::KindName(kind), type);
    }
    return {};
}

} // namespace detail

// Reads a JSON string; null keeps the value.
template <>
struct Codec<std::string> {
    static void Write(Writer& w, const std::string& v) { w.String(v); }
    static Error Read(Reader& r, std::string& v)
    {
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::String, "string", isNull); err || isNull) {
            return err;
        }
        return r.ReadString(v);
    }
    static bool Empty(const std::string& v) { return v.empty(); }
};

// Written in clear, except by a redacting writer; read like text.
template <>
struct Codec<Secret> {
    static void Write(Writer& w, const Secret& v) { w.String(w.RedactsSecrets() ? cSecretMask : v.value); }
    static Error Read(Reader& r, Secret& v) { return Codec<std::string>::Read(r, v.value); }
    static bool Empty(const Secret& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static void Write(Writer& w, bool v) { w.Bool(v); }
    static Error Read(Reader& r, bool& v)
    {
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::Bool, "bool", isNull); err || isNull) {
            return err;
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
        case 1:
            return "int8";
        case 2:
            return "int16";
        case 4:
            return "int32";
        default:
            return "int64";
        }
    } else {
        switch (sizeof(T)) {
        case 1:
            return "uint8";
        case 2:
            return "uint16";
        case 4:
            return "uint32";
        default:
            return "uint64";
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
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::Number, IntTypeName<T>(), isNull); err || isNull) {
            return err;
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
    static constexpr std::string_view cType = sizeof(T) == sizeof(float) ? "float32" : "float64";

    static void Write(Writer& w, T v) { w.Double(static_cast<double>(v)); }
    static Error Read(Reader& r, T& v)
    {
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::Number, cType, isNull); err || isNull) {
            return err;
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
            return r.TypeError("number " + std::string(*lit), cType);
        }
        v = static_cast<T>(*d);
        return {};
    }
    static bool Empty(T v) { return v == 0; }
};

// Bytes (not a list): standard base64 with padding; empty bytes are written as null.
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

// A list: null while never filled, else its items; reading replaces the list.
template <class T>
struct Codec<List<T>> {
    static void Write(Writer& w, const List<T>& v)
    {
        if (v.IsNull()) {
            w.Null();
            return;
        }
        w.BeginArray();
        for (const auto& item : v) {
            Codec<T>::Write(w, item);
        }
        w.EndArray();
    }
    static Error Read(Reader& r, List<T>& v)
    {
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::Array, "array", isNull); err) {
            return err;
        }
        if (isNull) {
            v.Reset();
            return {};
        }
        List<T> out;
        out.clear();
        if (auto err = r.ReadArray([&](size_t) { return Codec<T>::Read(r, out.emplace_back()); }); err) {
            return err;
        }
        v = std::move(out);
        return {};
    }
    static bool Empty(const List<T>& v) { return v.empty(); }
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
        bool isNull = false;
        if (auto err = detail::ReadStart(r, Reader::Kind::Object, "object", isNull); err) {
            return err;
        }
        if (isNull) {
            v.clear();
            return {};
        }
        return r.ReadObject([&](std::string_view key) { return Codec<T>::Read(r, v[std::string(key)]); });
    }
    static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// An optional value: absent is written as null; null makes it absent; a present
// value is decoded over the existing one.
template <class T>
struct Codec<std::optional<T>> {
    static void Write(Writer& w, const std::optional<T>& v)
    {
        if (!v) {
            w.Null();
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
constexpr bool cHasTable = requires
{
    Fields<T>::value;
};

// ---- the keys of a table, checked when the table is compiled ----

template <class T>
constexpr size_t countKeys();

template <class C, class M>
constexpr size_t countOne(const FieldDef<C, M>&)
{
    return 1;
}

template <class C, class M>
constexpr size_t countOne(const EmbedDef<C, M>&)
{
    static_assert(
        cHasTable<M>, "an embedded record's field table must be visible where the enclosing table is compiled");
    return countKeys<M>();
}

template <class T>
constexpr size_t countKeys()
{
    return std::apply([](const auto&... f) { return (size_t {0} + ... + countOne(f)); }, Fields<T>::value);
}

template <class T, size_t N>
constexpr void collectKeys(std::array<std::string_view, N>& out, size_t& n);

template <class C, class M, size_t N>
constexpr void collectOne(const FieldDef<C, M>& f, std::array<std::string_view, N>& out, size_t& n)
{
    out[n++] = f.key;
}

template <class C, class M, size_t N>
constexpr void collectOne(const EmbedDef<C, M>&, std::array<std::string_view, N>& out, size_t& n)
{
    collectKeys<M>(out, n);
}

template <class T, size_t N>
constexpr void collectKeys(std::array<std::string_view, N>& out, size_t& n)
{
    std::apply([&](const auto&... f) { (collectOne(f, out, n), ...); }, Fields<T>::value);
}

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalFoldASCII(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

template <class T>
constexpr std::array<std::string_view, countKeys<T>()> tableKeys()
{
    std::array<std::string_view, countKeys<T>()> keys {};
    size_t n = 0;
    collectKeys<T>(keys, n);
    return keys;
}

// Keys are read without regard to letter case, so two keys of one object
// (embedded records' keys included) must differ in more than case.
template <class T>
constexpr bool keysDistinct()
{
    constexpr auto keys = tableKeys<T>();
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) {
            if (equalFoldASCII(keys[i], keys[j])) {
                return false;
            }
        }
    }
    return true;
}

// Table keys are plain ASCII, which is what the check above folds.
template <class T>
constexpr bool keysASCII()
{
    for (auto key : tableKeys<T>()) {
        for (char c : key) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
    }
    return true;
}

template <class C, class M>
constexpr bool omitsOnlyEmptiable(const FieldDef<C, M>& f)
{
    return (f.rules & OmitEmpty) == 0 || cHasEmpty<M>;
}

template <class C, class M>
constexpr bool omitsOnlyEmptiable(const EmbedDef<C, M>&)
{
    return true;
}

// OmitEmpty needs a type with an empty value (a record has none).
template <class T>
constexpr bool rulesApply()
{
    return std::apply([](const auto&... f) { return (true && ... && omitsOnlyEmptiable(f)); }, Fields<T>::value);
}

// ---- writing and reading by the table ----

template <class T>
void writeFields(Writer& w, const T& obj);

template <class C, class M>
void writeOne(Writer& w, const C& obj, const FieldDef<C, M>& f)
{
    const M& value = obj.*(f.member);
    if constexpr (cHasEmpty<M>) {
        if ((f.rules & OmitEmpty) && IsEmpty(value)) {
            return;
        }
    }
    w.Key(f.key);
    Codec<M>::Write(w, value);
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
    return std::apply([&](const auto&... f) { return (readOne(r, obj, f, key, fold, err) || ...); }, Fields<T>::value);
}

template <class T>
constexpr bool checkTable()
{
    if constexpr (!cHasTable<T>) {
        static_assert(cHasTable<T>,
            "no field table for this type here: a record's codec is compiled in its library (its header "
            "declares `extern template struct json::Record<T>;`), and a list is json::List<T>");
        return false;
    } else {
        static_assert(keysASCII<T>(), "a key of this field table is not ASCII");
        static_assert(rulesApply<T>(), "OmitEmpty on a field whose type has no empty value");
        static_assert(
            keysDistinct<T>(), "two fields of this table share a key (keys are read without regard to letter case)");
        return true;
    }
}

} // namespace detail

// The entry points: a record's come from its table, other types' from their codec.
template <class T>
void Record<T>::Write(Writer& w, const T& v)
{
    if constexpr (requires { Codec<T>::cRecord; }) {
        if constexpr (detail::checkTable<T>()) {
            w.BeginObject();
            detail::writeFields(w, v);
            w.EndObject();
        }
    } else {
        Codec<T>::Write(w, v);
    }
}

template <class T>
Error Record<T>::Read(Reader& r, T& v)
{
    if constexpr (requires { Codec<T>::cRecord; }) {
        if constexpr (detail::checkTable<T>()) {
            bool isNull = false;
            if (auto err = detail::ReadStart(r, Reader::Kind::Object, "object", isNull); err || isNull) {
                return err;
            }
            return r.ReadObject([&](std::string_view key) -> Error {
                Error err;
                if (detail::readField(r, v, key, false, err) || detail::readField(r, v, key, true, err)) {
                    return err;
                }
                return r.Skip();
            });
        } else {
            return {};
        }
    } else {
        return Codec<T>::Read(r, v);
    }
}

} // namespace nuv::json
