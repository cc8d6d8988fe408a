#include "common/nuverrors/nuverrors.hpp"

#include <gtest/gtest.h>

namespace nuv::test {

using nuverrors::Error;

struct Store {
    int line = 0;
    Error Get() { line = __LINE__; return nuverrors::New("entry does not exist"); }
    Error Named() { return nuverrors::Wrap(nuverrors::ErrNotConnected); }
    template <class T>
    nuverrors::Result<T> Templated() { return nuverrors::Fail(nuverrors::New("t")); }
};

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
    EXPECT_EQ(err.Message().find('[', err.Message().find('[') + 1), std::string::npos) << err.Message();
}

TEST(Nuverrors, ErrorfEmbedsInnerPlace)
{
    auto inner = Store().Get();
    Error outer = nuverrors::Errorf("can't read: {}", inner);
    auto text = outer.Message();
    EXPECT_TRUE(text.starts_with("can't read: entry does not exist [nuv::test::Store::Get:")) << text;
    EXPECT_NE(text.find("[nuv::test::Nuverrors_ErrorfEmbedsInnerPlace_Test::TestBody:"), std::string::npos) << text;
}

TEST(Nuverrors, NamedErrorMatchesThroughChain)
{
    auto pass = [](Error e) { return nuverrors::Wrap(e); };
    auto err = pass(pass(Store().Named()));
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrNotConnected));
    EXPECT_FALSE(nuverrors::Is(err, nuverrors::ErrNoSpace));
    EXPECT_FALSE(nuverrors::Is(nuverrors::Plain("not connected"), nuverrors::ErrNotConnected));
    EXPECT_TRUE(err.Message().starts_with("not connected [nuv::test::Store::Named:")) << err.Message();
}

TEST(Nuverrors, TrimFunctionName)
{
    struct Case {
        const char* pretty;
        const char* want;
    };
    const Case cases[] = {
        {"int main()", "main"},
        {"void nuv::a::B::C(int, std::string)", "nuv::a::B::C"},
        {"std::expected<std::vector<int>, nuv::nuverrors::Error> nuv::db::Database::Get() const", "nuv::db::Database::Get"},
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
