// Package decryption against OpenSSL's padded AES-CBC decryption of the same
// file. A package that decrypts leaves exactly OpenSSL's plaintext after what
// the clear file held before its position; one that fails leaves no clear byte:
// the clear file is as it was, or cut back to the position it started at.
// Input: the algorithm and padding name, how often the data repeats (to span
// several 64 KiB chunks), key, IV, what the clear file held and where it stood,
// then the data: a plaintext encrypted without padding (so the padding is the
// fuzzer's), or the encrypted file itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fcrypt/fcrypt.hpp"
#include "aescbc.hpp"
#include "fuzzcheck.hpp"
#include "quietlog.hpp"

using Bytes = std::vector<uint8_t>;
using fuzzcheck::Check;

namespace {

struct Variant {
    const char* name;
    size_t keyLen;
};
constexpr Variant cVariants[] = {{"AES128", 16}, {"aes192", 24}, {"AES256", 32}};
constexpr const char* cPaddings[] = {"", "/CBC", "/CBC/PKCS7PADDING", "/CBC/pkcs7", "/CBC/NOPADDING"};

class MemFile {
public:
    explicit MemFile(const Bytes& content) : mFd(::memfd_create("package_fuzz", MFD_CLOEXEC))
    {
        Check(mFd >= 0, "memfd_create failed");
        Check(::write(mFd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write failed");
    }
    ~MemFile() { ::close(mFd); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int Fd() const { return mFd; }

    Bytes Content() const
    {
        struct stat st {};
        Check(::fstat(mFd, &st) == 0, "fstat failed");
        Bytes out(static_cast<size_t>(st.st_size));
        Check(::pread(mFd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()), "read failed");
        return out;
    }

private:
    int mFd;
};

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    uint8_t shape = in.Byte();
    const auto& variant = cVariants[shape % 3];
    const char* padding = cPaddings[(shape / 3) % 5];
    const bool fromPlaintext = (shape & 0x80) == 0;
    const size_t repeat = 1 + (in.Byte() % 4) * 24;
    auto key = in.Bytes(variant.keyLen);
    auto iv = in.Bytes(16);
    Bytes before(in.Byte(), 'c');
    const size_t start = before.empty() ? 0 : in.Byte() % (before.size() + 1);
    auto rest = in.Rest();

    Bytes payload;
    for (size_t i = 0; i < repeat; ++i) {
        payload.insert(payload.end(), rest.begin(), rest.end());
    }
    Bytes encrypted = payload;
    if (fromPlaintext) {
        payload.resize(payload.size() / 16 * 16);
        encrypted = payload.empty() ? Bytes {} : *fuzzcheck::OpenSSLCBC(true, false, key, iv, payload);
    }

    // What OpenSSL makes of the file.
    std::string wantError;
    std::optional<Bytes> wantPlain;
    if (encrypted.size() % 16 != 0) {
        wantError = "file size is incorrect";
    } else if (encrypted.empty()) {
        wantPlain = Bytes {};
    } else if (std::string_view(padding).ends_with("NOPADDING")) {
        wantError = "unsupported padding type";
    } else {
        wantPlain = fuzzcheck::OpenSSLCBC(false, true, key, iv, encrypted);
        wantError = wantPlain ? "" : "padding error";
    }

    MemFile enc(encrypted);
    MemFile clear(before);
    Check(::lseek(clear.Fd(), static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start), "seek failed");

    nuv::fcrypt::SymmetricCipherContext sym;
    auto name = std::string(variant.name) + padding;
    auto err = sym.set(name, key, iv);
    Check(!err, [&] { return name + ": " + err.Text(); });
    err = sym.DecryptFile({}, enc.Fd(), clear.Fd());

    auto got = clear.Content();
    if (wantPlain) {
        Check(!err, [&] { return "DecryptFile failed with " + err.Text() + " where OpenSSL decrypts"; });
        auto want = prefix(before, start);
        want.insert(want.end(), wantPlain->begin(), wantPlain->end());
        Check(got == want, "the clear file is not what it held before its position and OpenSSL's plaintext");
    } else {
        Check(err && err.Text() == wantError,
            [&] { return "DecryptFile gave \"" + err.Text() + "\", expected " + wantError; });
        Check(got == before || got == prefix(before, start), "clear bytes are left after a failure");
        Check(::lseek(clear.Fd(), 0, SEEK_CUR) == static_cast<off_t>(start),
            "the clear file does not stand where it started");
    }

    // The CBC state is spent once the size was accepted, whatever followed.
    if (encrypted.size() % 16 == 0) {
        auto second = sym.DecryptFile({}, enc.Fd(), clear.Fd());
        Check(second && second.Text() == "symmetric key is not ready", "a context decrypted twice");
    }
    return 0;
}
