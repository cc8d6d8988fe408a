// The algorithm names of session keys and signatures, against a plain reading
// of their rules: the name splits at "/" into at most three parts (further
// parts ignored, missing ones defaulted, empty ones kept), the symmetric
// algorithm, the session key's RSA form and the signature's hash are found by
// their names in any letter case, and every other name is refused with its
// own text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fcrypt/algnames.hpp"
#include "fuzzcheck.hpp"

namespace cu = nuv::cryptutils;
namespace fc = nuv::fcrypt;
using fuzzcheck::Check;

namespace {

// Splits at each "/" and keeps the first three parts, taking second and third from the defaults
// only when the name has fewer parts: "aes128//X/Y" gives {"aes128", "", "X"}, "AES256" gives
// {"AES256", second, third}.
std::array<std::string, 3> parts(std::string_view name, std::string_view second, std::string_view third)
{
    std::vector<std::string> split;
    for (auto part : std::views::split(name, '/')) {
        split.emplace_back(part.begin(), part.end());
    }
    if (split.empty()) {
        split.emplace_back(); // split of "" gives no part; the name's first part is then empty
    }
    return {
        split[0], split.size() > 1 ? split[1] : std::string(second), split.size() > 2 ? split[2] : std::string(third)};
}

// Folds only ASCII a to z in the first argument, so the second must already be upper case:
// "aes128" matches "AES128", but "AES128" never matches "aes128".
bool sameUpper(std::string_view a, std::string_view upper)
{
    if (a.size() != upper.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

// The reference table of key lengths in bytes; any other name, including the empty one, has none.
std::optional<size_t> keyLength(std::string_view alg)
{
    for (auto [name, len] : {std::pair {"AES128", 16}, {"AES192", 24}, {"AES256", 32}}) {
        if (sameUpper(alg, name)) {
            return len;
        }
    }
    return std::nullopt;
}

// The reference digest of a signature hash name; nullptr for every other name, which the library's
// lookup must then also return.
const EVP_MD* signHash(std::string_view hash)
{
    if (sameUpper(hash, "SHA256")) {
        return EVP_sha256();
    }
    if (sameUpper(hash, "SHA384")) {
        return EVP_sha384();
    }
    return sameUpper(hash, "SHA512") ? EVP_sha512() : nullptr;
}

// The whole name, not its split parts, picks the expected session key form, and keyLen is what
// PKCS#1 v1.5 must carry through unchanged.
void sessionKey(std::string_view name, size_t keyLen)
{
    auto got = fc::sessionKeyOptions(name, keyLen);
    std::optional<cu::Hash> oaep;
    // The three names differ, so at most one entry sets oaep.
    for (auto [n, h] : {std::pair {"RSA/OAEP", cu::Hash::SHA1}, {"RSA/OAEP-256", cu::Hash::SHA256},
             {"RSA/OAEP-512", cu::Hash::SHA512}}) {
        if (sameUpper(name, n)) {
            oaep = h;
        }
    }
    if (oaep) {
        // get_if gives nullptr both when the call failed and when it chose another alternative, so
        // either fails the check.
        const auto* opts = got ? std::get_if<cu::OAEPOptions>(&*got) : nullptr;
        Check(opts != nullptr && opts->hash == *oaep && opts->label.empty(),
            [&] { return "session key form " + std::string(name) + " is not OAEP with its hash"; });
    } else if (sameUpper(name, "RSA/PKCS1V1_5")) {
        const auto* opts = got ? std::get_if<cu::PKCS1v15DecryptOptions>(&*got) : nullptr;
        Check(opts != nullptr && opts->sessionKeyLen == keyLen,
            [&] { return "session key form " + std::string(name) + " is not PKCS#1 v1.5 of the key's length"; });
    } else {
        // Anything else must fail, and its error text must end with the name exactly as given.
        Check(!got && got.error().Text() == "unsupported asymmetric alg in import key: " + std::string(name),
            [&] { return "session key form " + std::string(name) + " is not refused as unsupported"; });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto name = fuzzcheck::Text({data, size});

    auto sym = fc::decodeAlgNames(name);
    // A name without "/" splits to itself with mode CBC and padding PKCS7PADDING.
    auto want = parts(name, "CBC", "PKCS7PADDING");
    Check(sym.alg == want[0] && sym.mode == want[1] && sym.padding == want[2], [&] {
        return "symmetric name " + std::string(name) + " splits to " + sym.alg + " " + sym.mode + " " + sym.padding;
    });

    auto alg = fc::findSymmetricAlg(sym.alg);
    auto len = keyLength(sym.alg);
    // The library and the table must agree on which names are known before their lengths are
    // compared.
    Check(alg.has_value() == len.has_value(), [&] { return "algorithm " + sym.alg + " found by one side only"; });
    if (alg) {
        // Every known algorithm has a 16-byte IV, whatever its key length.
        Check(alg->keyLen == *len && alg->ivLen == 16, [&] { return "algorithm " + sym.alg + " has other lengths"; });
    } else {
        Check(alg.error().Text() == "unsupported symmetric algorithm", "an unknown algorithm has another text");
    }
    // Varies the key length from 0 to 63 with the input's size, so the PKCS#1 v1.5 check sees
    // lengths that the name does not fix.
    sessionKey(name, size % 64);

    auto sign = fc::decodeSignAlgNames(name);
    // Signature names default to SHA256 and PKCS1v1_5 when those parts are missing.
    auto wantSign = parts(name, "SHA256", "PKCS1v1_5");
    Check(sign.alg == wantSign[0] && sign.hash == wantSign[1] && sign.scheme == wantSign[2], [&] {
        return "signature name " + std::string(name) + " splits to " + sign.alg + " " + sign.hash + " " + sign.scheme;
    });
    // Compares the digest pointers, so an unknown hash must give nullptr on both sides.
    Check(fc::getHashFuncBySignHash(sign.hash) == signHash(sign.hash),
        [&] { return "hash " + sign.hash + " reads as another digest"; });
    return 0;
}
