// JSON of the cloud records, the configuration and the stored states: the
// value types the records hold, the reader and writer, and the entry points
// Marshal and Unmarshal.
//
// This header is what a record's header includes. It carries no codec: a
// record's codec is compiled once, in its library, from its field table (see
// codec.hpp), and its header only declares that it exists:
//
//     struct ErrorInfo { ... };
//     extern template struct json::Record<ErrorInfo>;   // in the header
//
//     template <> struct json::Fields<ErrorInfo> { ... };  // in the library's .cpp,
//     template struct json::Record<ErrorInfo>;            // after including codec.hpp
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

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

// A credential received at run time: it travels as a plain JSON string, but
// no printed form shows it. Marshal writes its text (the wire needs it);
// MarshalRedacted, the test printers, fmt and Redacted write "***".
struct Secret {
    // Read it only where the credential is used; never convert it for a log.
    std::string value;

    bool empty() const { return value.empty(); }
    bool operator==(const Secret&) const = default;
};

inline constexpr std::string_view cSecretMask = "***";

void PrintTo(const Secret&, std::ostream* os);

// A list of a record: remembers whether it was ever filled, as the wire tells
// a list never filled (null) from an empty one ([]). A default list is null;
// reading [] or any change (push_back, insert, erase, clear, assigning items)
// makes it filled; reading null makes it null again. A field that is left out
// when empty is left out for both.
template <class T>
class List {
public:
    using Items = std::vector<T>;
    using value_type = T;
    using size_type = typename Items::size_type;
    using difference_type = typename Items::difference_type;
    using reference = typename Items::reference;
    using const_reference = typename Items::const_reference;
    using iterator = typename Items::iterator;
    using const_iterator = typename Items::const_iterator;

    List() = default; // null
    List(std::initializer_list<T> items) : mItems(items), mFilled(true) {}
    List(Items items) : mItems(std::move(items)), mFilled(true) {} // NOLINT: a filled list
    List& operator=(std::initializer_list<T> items)
    {
        mItems = items;
        mFilled = true;
        return *this;
    }

    // True while the list was never filled: it is written as null.
    bool IsNull() const { return !mFilled; }
    // Back to never filled.
    void Reset()
    {
        mItems.clear();
        mFilled = false;
    }

    bool empty() const { return mItems.empty(); }
    size_type size() const { return mItems.size(); }
    iterator begin() { return mItems.begin(); }
    iterator end() { return mItems.end(); }
    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }
    const_iterator cbegin() const { return mItems.cbegin(); }
    const_iterator cend() const { return mItems.cend(); }
    reference operator[](size_type i) { return mItems[i]; }
    const_reference operator[](size_type i) const { return mItems[i]; }
    reference front() { return mItems.front(); }
    const_reference front() const { return mItems.front(); }
    reference back() { return mItems.back(); }
    const_reference back() const { return mItems.back(); }

    void push_back(const T& v) { filled().push_back(v); }
    void push_back(T&& v) { filled().push_back(std::move(v)); }
    template <class... Args>
    reference emplace_back(Args&&... args)
    {
        return filled().emplace_back(std::forward<Args>(args)...);
    }
    iterator insert(const_iterator pos, const T& v) { return filled().insert(pos, v); }
    iterator insert(const_iterator pos, T&& v) { return filled().insert(pos, std::move(v)); }
    template <class It>
    iterator insert(const_iterator pos, It first, It last)
    {
        return filled().insert(pos, first, last);
    }
    iterator erase(const_iterator pos) { return filled().erase(pos); }
    iterator erase(const_iterator first, const_iterator last) { return filled().erase(first, last); }
    // Empties the list and marks it filled: it is written as [].
    void clear() { filled().clear(); }
    void reserve(size_type n) { mItems.reserve(n); }
    void resize(size_type n) { filled().resize(n); }

    // Two lists are equal when both are null, or both are filled with equal items.
    bool operator==(const List&) const = default;

private:
    Items& filled()
    {
        mFilled = true;
        return mItems;
    }

    Items mItems;
    bool mFilled = false;
};

std::string Base64Encode(const std::vector<uint8_t>& data);
std::string Base64Encode(std::string_view data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Appends s to out with every invalid UTF-8 sequence replaced by U+FFFD.
void AppendValidUTF8(std::string& out, std::string_view s);

class Writer {
public:
    // How Secret values are written: in clear on the wire, as "***" in text for people.
    enum class Secrets { Clear, Redacted };

    // capacity: the text size expected, to write without growing.
    explicit Writer(Secrets secrets = Secrets::Clear, size_t capacity = cInitialCapacity);
    bool RedactsSecrets() const { return mSecrets == Secrets::Redacted; }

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
    Secrets mSecrets = Secrets::Clear;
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
            return err;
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

// ---- Reader templates ----

template <class F>
Result<std::string_view> Reader::Capture(F&& read)
{
    Peek(); // past white space: the text starts at the value
    const size_t start = mPos;
    if (Error err = read(); err) {
        return err;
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

// Parses a validated JSON number literal as a double, whatever the process
// locale; values too small for a double become zero, too large ones fail.
Result<double> ParseDouble(std::string_view literal);

// The entry points of one type's JSON form. For a record they are defined by
// its field table in codec.hpp and compiled once, in the record's library
// (`template struct json::Record<T>;` there, `extern template` in its header);
// a type with a hand-written form declares explicit specialisations of Write
// and Read in its header instead. For the codec's own types (text, numbers,
// json::List, ...) they come from codec.hpp. Read decodes over the value it is
// given, so defaults survive keys the input does not hold.
template <class T>
struct Record {
    static void Write(Writer& w, const T& v);
    static Error Read(Reader& r, T& v);
};

// The wire form. A record needs only its own header for this; any other type
// (a list, a number) needs codec.hpp.
template <class T>
std::string Marshal(const T& v)
{
    // Texts of one type tend to have about one size: start from a little more
    // than the last one's, so that a large text is written without growing (and
    // copying) its buffer.
    static std::atomic<size_t> sizeHint {0};
    const size_t last = sizeHint.load(std::memory_order_relaxed);
    Writer w(Writer::Secrets::Clear, last + last / 8);
    Record<T>::Write(w, v);
    sizeHint.store(w.Str().size(), std::memory_order_relaxed);
    return w.Take();
}

// The wire form with every Secret written as "***": the only form of a record
// for logs, test output and diagnostics.
template <class T>
std::string MarshalRedacted(const T& v)
{
    Writer w(Writer::Secrets::Redacted);
    Record<T>::Write(w, v);
    return w.Take();
}

// Decodes text over an existing value (defaults already set).
template <class T>
Error UnmarshalInto(std::string_view text, T& v)
{
    Reader r(text);
    if (auto err = Record<T>::Read(r, v); err) {
        return err;
    }
    return r.Finish();
}

template <class T>
Result<T> Unmarshal(std::string_view text)
{
    T v {};
    if (auto err = UnmarshalInto(text, v); err) {
        return err;
    }
    return v;
}

namespace detail {

template <class T>
struct IsSpecialisation : std::false_type {
};
template <template <class...> class C, class... Args>
struct IsSpecialisation<C<Args...>> : std::true_type {
};

void printText(std::ostream* os, std::string_view text);

// Formats text under the specifications f parsed; out of line, so that this
// header needs only fmt/core.h.
fmt::format_context::iterator formatText(
    const fmt::formatter<std::string_view>& f, std::string_view text, fmt::format_context& ctx);

} // namespace detail

// The records are plain structs; a class template (a list, an optional, a
// variant) is printed by its own printer, item by item.
template <class T>
concept PlainRecord = std::is_class_v<T> && !detail::IsSpecialisation<T>::value;

// The gtest printer of every record: its redacted JSON, never its bytes (which
// would show a short password's text). A namespace of records takes it in with
// `using json::PrintTo;`.
template <PlainRecord T>
void PrintTo(const T& v, std::ostream* os)
{
    detail::printText(os, MarshalRedacted(v));
}

// A log field of a record: log::Debug("...", {{"status", json::Redacted(status)}})
// writes its redacted JSON, and only when the line is written.
template <class T>
struct Redacted {
    const T& value;
};
template <class T>
Redacted(const T&) -> Redacted<T>;

// The codec's own value types, compiled in json.cpp.
extern template struct Record<RawJSON>;
extern template struct Record<Timestamp>;
extern template struct Record<Secret>;
extern template struct Record<std::string>;

} // namespace nuv::json

template <>
struct fmt::formatter<nuv::json::Secret> : fmt::formatter<std::string_view> {
    auto format(const nuv::json::Secret&, fmt::format_context& ctx) const
    {
        return nuv::json::detail::formatText(*this, nuv::json::cSecretMask, ctx);
    }
};

template <class T>
struct fmt::formatter<nuv::json::Redacted<T>> : fmt::formatter<std::string_view> {
    auto format(const nuv::json::Redacted<T>& v, fmt::format_context& ctx) const
    {
        return nuv::json::detail::formatText(*this, nuv::json::MarshalRedacted(v.value), ctx);
    }
};
