/*
 * Exercises the error library through small helpers: a struct that records the line of its failing
 * call, a three-level call chain, and integer functions that pass failures up with NUV_TRY and
 * NUV_TRY_ASSIGN. The tests check rendered text and recorded function names, each Unwrap step,
 * identity matching through chains, copy and move sharing, named errors defined in this file, and
 * function-name trimming on typical compiler strings.
 */
#include "common/nuverrors/nuverrors.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace nuv::test {

using nuverrors::Error;

struct Store {
    int line = 0;
    Error Get()
    {
        // The New call sits on the next line, so the recorded line equals the source_location line
        // captured there.
        line = __LINE__ + 1;
        return nuverrors::New("entry does not exist");
    }
    // A named error carries no location, so Wrap adds this function's place.
    Error Named() { return nuverrors::Wrap(nuverrors::ErrNotConnected); }
    template <class T>
    nuverrors::Result<T> Templated()
    {
        // The Error converts implicitly into a failed Result<T>. The template argument must not
        // appear in the recorded function name.
        return nuverrors::New("t");
    }
};

// Only this call adds a place: second and third wrap an error that is already located and return
// it unchanged.
Error first() { return nuverrors::Wrap(nuverrors::Plain("platform failure")); }
Error second() { return nuverrors::Wrap(first()); }
Error third() { return nuverrors::Wrap(second()); }

TEST(Nuverrors, TextNamesQualifiedFunctionAndLine)
{
    Store store;
    auto err = store.Get();
    EXPECT_EQ(err.Message(), fmt::format("entry does not exist [nuv::test::Store::Get:{}]", store.line));

    auto tmpl = store.Templated<std::string>();
    ASSERT_FALSE(tmpl.has_value());
    EXPECT_EQ(tmpl.error().Function(), "nuv::test::Store::Templated");
}

TEST(Nuverrors, WrapKeepsFirstPlace)
{
    EXPECT_FALSE(nuverrors::Wrap(Error()));

    auto err = third();
    EXPECT_EQ(err.Function(), "nuv::test::first");
    EXPECT_TRUE(err.Message().starts_with("platform failure [nuv::test::first:"));
    // A second '[' would mean an outer Wrap had added its own place.
    EXPECT_EQ(err.Message().find('[', err.Message().find('[') + 1), std::string::npos) << err.Message();
}

TEST(Nuverrors, ErrorfEmbedsInnerPlace)
{
    auto inner = Store().Get();
    // inner is the first Error argument, so it becomes the cause, and its text with its place
    // fills the placeholder before the outer place is appended.
    Error outer = nuverrors::Errorf("can't read: {}", inner);
    auto text = outer.Message();
    EXPECT_TRUE(text.starts_with("can't read: entry does not exist [nuv::test::Store::Get:")) << text;
    EXPECT_NE(text.find("[nuv::test::Nuverrors_ErrorfEmbedsInnerPlace_Test::TestBody:"), std::string::npos) << text;
}

TEST(Nuverrors, ContextKeepsTheCause)
{
    // Words added twice, in two places: the named error is still found and
    // every place shows in the text.
    auto read = []() -> Error { return nuverrors::Errorf("can't read {}: {}", "cursor", Store().Named()); };
    Error outer = nuverrors::Errorf("can't start: {}", read());
    EXPECT_TRUE(nuverrors::Is(outer, nuverrors::ErrNotConnected));
    EXPECT_FALSE(nuverrors::Is(outer, nuverrors::ErrNoSpace));
    auto text = outer.Message();
    EXPECT_TRUE(text.starts_with("can't start: can't read cursor: not connected [nuv::test::Store::Named:")) << text;
    // One place each from Named's Wrap, the lambda's Errorf and the outer Errorf.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 3) << text;

    // An Errorf without an error argument has no cause beyond its message.
    Error plain = nuverrors::Errorf("bad value {}", 7);
    // The first Unwrap reaches the plain message node, which has no cause.
    EXPECT_EQ(plain.Unwrap().Message(), "bad value 7");
    EXPECT_FALSE(plain.Unwrap().Unwrap());
}

TEST(Nuverrors, UnwrapSteps)
{
    // New: the located error wraps its plain message.
    Error made = nuverrors::New("entry does not exist");
    auto message = made.Unwrap();
    ASSERT_TRUE(message);
    EXPECT_FALSE(message.HasLocation());
    EXPECT_EQ(message.Message(), "entry does not exist");
    EXPECT_EQ(made.Text(), "entry does not exist");

    // Wrap: the error it received.
    Error wrapped = nuverrors::Wrap(nuverrors::ErrNoSpace);
    EXPECT_EQ(wrapped.Unwrap(), nuverrors::ErrNoSpace);
    EXPECT_EQ(wrapped.Text(), "not enough space");

    // Errorf with a cause: message, then the cause.
    Error outer = nuverrors::Errorf("can't reserve: {}", wrapped);
    // Errorf's located node wraps its message node, and that node's cause is the same node as
    // wrapped.
    EXPECT_EQ(outer.Unwrap().Unwrap(), wrapped);
    // A named error is a single plain node with no cause.
    EXPECT_FALSE(nuverrors::ErrNoSpace.Unwrap());
}

// Named errors are usable while other files' statics are still being built.
const std::string cCopiedAtStart = nuverrors::ErrNotExist.Message();

// Only holds because named errors are constant-initialised before any dynamic initialiser runs.
TEST(Nuverrors, NamedErrorsAreReadyBeforeMain) { EXPECT_EQ(cCopiedAtStart, "entry does not exist"); }

Error failWhenNegative(int v)
{
    if (v < 0) {
        return nuverrors::Plain("negative");
    }
    return {};
}

nuverrors::Result<int> halve(int v)
{
    // A negative input fails here: Wrap gives the Plain error halve's place, since it has none.
    NUV_TRY(failWhenNegative(v));
    if (v % 2 != 0) {
        // Errorf converts straight into Result<int> through its Result<T> conversion.
        return nuverrors::Errorf("odd value {}", v);
    }
    return v / 2;
}

nuverrors::Result<int> quarter(int v)
{
    // halve's errors already carry halve's place, so the Wrap here returns them unchanged and
    // quarter adds no place. For 8, halve gives 4 and then 2.
    NUV_TRY_ASSIGN(int half, halve(v));
    NUV_TRY_ASSIGN(auto q, halve(half));
    return q;
}

TEST(Nuverrors, PropagationForms)
{
    EXPECT_EQ(quarter(8), 2);

    // halve(-4) fails at NUV_TRY before any division.
    auto negative = quarter(-4);
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().Message().starts_with("negative [nuv::test::halve:")) << negative.error().Message();

    // halve(6) gives 3, and halve(3) fails as odd, so the text names 3.
    auto odd = quarter(6);
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().Message().starts_with("odd value 3 [nuv::test::halve:")) << odd.error().Message();
}

TEST(Nuverrors, CopiesShareOneNode)
{
    Error a = nuverrors::New("x");
    Error b = a;
    Error c;
    // Moving leaves b as no error and c sharing a's node.
    c = std::move(b);
    EXPECT_EQ(a, c);
    EXPECT_FALSE(b); // NOLINT(bugprone-use-after-move): moved-from is "no error"
    // Self-assignment keeps the same node and its count.
    c = c;
    EXPECT_EQ(a, c);
    // Each New call makes its own node, so equal texts still compare unequal.
    EXPECT_NE(a, nuverrors::New("x"));
}

TEST(Nuverrors, NamedErrorMatchesThroughChain)
{
    auto pass = [](const Error& e) { return nuverrors::Wrap(e); };
    auto err = pass(pass(Store().Named()));
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrNotConnected));
    EXPECT_FALSE(nuverrors::Is(err, nuverrors::ErrNoSpace));
    // Same words, different node: Is matches by identity only.
    EXPECT_FALSE(nuverrors::Is(nuverrors::Plain("not connected"), nuverrors::ErrNotConnected));
    EXPECT_TRUE(err.Message().starts_with("not connected [nuv::test::Store::Named:")) << err.Message();
}

NUV_NAMED_ERROR(ErrLocalFault, "local fault");
// Same text as ErrLocalFault, but a separate node.
NUV_NAMED_ERROR(ErrSameText, "local fault");

// A helper that locates its errors at its own caller, as the store's wrapper does.
Error failAt(const Error& cause, std::source_location loc = std::source_location::current())
{
    // The caller's location goes first, so the error points at the call of failAt, not at this
    // line.
    return nuverrors::Errorf(loc, "helper failed: {}", cause);
}

TEST(Nuverrors, NamedErrorsOfOtherPackages)
{
    // Identity, not text: a second error with the same words is another error.
    Error err = nuverrors::Errorf("can't go on: {}", nuverrors::Wrap(ErrLocalFault));
    EXPECT_TRUE(nuverrors::Is(err, ErrLocalFault));
    EXPECT_FALSE(nuverrors::Is(err, ErrSameText));
    EXPECT_EQ(ErrSameText.Message(), "local fault");

    // The failAt call is on the next line, and that is the place its error records.
    const int line = __LINE__ + 1;
    auto located = failAt(ErrLocalFault);
    EXPECT_TRUE(nuverrors::Is(located, ErrLocalFault));
    // The named cause is unlocated and Errorf does not wrap it, so only one place appears.
    EXPECT_EQ(located.Message(),
        fmt::format(
            "helper failed: local fault [nuv::test::Nuverrors_NamedErrorsOfOtherPackages_Test::TestBody:{}]", line));

    // The formatter takes the specifications of a text.
    EXPECT_EQ(fmt::format("[{:>13}]", ErrLocalFault), "[  local fault]");
}

TEST(Nuverrors, TrimFunctionName)
{
    struct Case {
        const char* pretty;
        const char* want;
    };
    // Each pair is a compiler-style function string and the qualified name expected from it,
    // covering return types, templates, a GCC "[with" suffix, a lambda, and call and comparison
    // operators.
    const Case cases[] = {
        {"int main()", "main"},
        {"void nuv::a::B::C(int, std::string)", "nuv::a::B::C"},
        {"std::expected<std::vector<int>, nuv::nuverrors::Error> nuv::db::Database::Get() const",
            "nuv::db::Database::Get"},
        {"nuv::x::T<int>::Run(std::map<int, int>) [with U = int]", "nuv::x::T::Run"},
        {"nuv::x::F(int)::<lambda(int)>", "nuv::x::F"},
        {"const std::string& nuv::x::Y::Name() const", "nuv::x::Y::Name"},
        {"bool nuv::x::Y::operator<(const Y&) const", "nuv::x::Y::operator<"},
        {"std::ostream& nuv::x::operator<<(std::ostream&, const Y&)", "nuv::x::operator<<"},
        {"void nuv::x::Y::operator()()", "nuv::x::Y::operator()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nuverrors::TrimFunctionName(c.pretty), c.want) << c.pretty;
    }
}

} // namespace nuv::test
