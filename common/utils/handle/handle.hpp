// Owning handles for what C libraries hand out.
#pragma once

#include <memory>
#include <utility>

namespace nuv::handle {

// Calls Free with the pointer; unique_ptr never calls it with null.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

// An owning pointer freed by a C function: Handle<CURL, curl_easy_cleanup>,
// Handle<EVP_PKEY, EVP_PKEY_free>. Where the library's free is a macro or takes
// more than the pointer, name a small inline function instead.
template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

// An owning handle that is not a pointer (a descriptor, a PKCS#11 session, a
// TPM object), closed by a deleter object that may carry what closing needs
// (a function list, a context). Move-only; Invalid means "nothing held".
template <class T, class Deleter, T Invalid = T {}>
class Unique {
public:
    Unique() noexcept = default;
    explicit Unique(T value, Deleter deleter = Deleter()) noexcept : mValue(value), mDeleter(std::move(deleter)) {}
    Unique(Unique&& other) noexcept : mValue(other.Release()), mDeleter(std::move(other.mDeleter)) {}
    Unique& operator=(Unique&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
            mDeleter = std::move(other.mDeleter);
        }
        return *this;
    }
    ~Unique() { Reset(); }

    T Get() const noexcept { return mValue; }
    explicit operator bool() const noexcept { return mValue != Invalid; }
    Deleter& GetDeleter() noexcept { return mDeleter; }

    // Gives the handle up without closing it.
    T Release() noexcept { return std::exchange(mValue, Invalid); }

    // Closes what is held and takes value.
    void Reset(T value = Invalid) noexcept
    {
        T old = std::exchange(mValue, value);
        if (old != Invalid) {
            mDeleter(old);
        }
    }

private:
    T mValue = Invalid;
    [[no_unique_address]] Deleter mDeleter;
};

} // namespace nuv::handle
