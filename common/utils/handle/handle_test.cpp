#include "common/utils/handle/handle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::handle {
namespace {

// A C-style object and its free function, recording what was freed.
struct Object {
    int id;
};
std::vector<int> gFreed;
void freeObject(Object* o)
{
    gFreed.push_back(o->id);
    delete o;
}

TEST(Handle, FreesOnceWhateverHappensToIt)
{
    gFreed.clear();
    {
        Handle<Object, freeObject> a(new Object {1});
        Handle<Object, freeObject> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_TRUE(gFreed.empty());

        Handle<Object, freeObject> c(new Object {2});
        c = std::move(b); // frees 2, keeps 1
        EXPECT_EQ(gFreed, std::vector<int> {2});

        Handle<Object, freeObject> none; // never calls free with null
        Object* raw = Handle<Object, freeObject>(new Object {3}).release();
        freeObject(raw);
    }
    EXPECT_EQ(gFreed, (std::vector<int> {2, 3, 1}));
    static_assert(sizeof(Handle<Object, freeObject>) == sizeof(Object*));
}

// Closing a non-pointer handle needs what opened it: here a log of closes.
struct CloseSession {
    std::vector<std::string>* log = nullptr;
    std::string name;
    void operator()(unsigned long session) const noexcept { log->push_back(name + ":" + std::to_string(session)); }
};
using Session = Unique<unsigned long, CloseSession>;

TEST(Unique, ClosesWithItsOwnDeleter)
{
    std::vector<std::string> log;
    {
        Session a(7, CloseSession {&log, "a"});
        Session b(8, CloseSession {&log, "b"});
        EXPECT_TRUE(a);

        // Assignment closes the old value with the old deleter, then takes both.
        b = std::move(a);
        EXPECT_FALSE(a); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
        EXPECT_EQ(b.Get(), 7u);
        EXPECT_EQ(log, std::vector<std::string> {"b:8"});

        Session c(std::move(b));
        EXPECT_EQ(c.Release(), 7u); // given up, never closed
        EXPECT_FALSE(c);
        c.Reset(9);
        c.Reset(10);
        EXPECT_EQ(log, (std::vector<std::string> {"b:8", "a:9"}));

        c = std::move(c); // self-assignment keeps it
        EXPECT_EQ(c.Get(), 10u);
    }
    EXPECT_EQ(log, (std::vector<std::string> {"b:8", "a:9", "a:10"}));

    // A value other than zero can mean "nothing held".
    struct CloseFd {
        int* closes;
        void operator()(int) const noexcept { ++*closes; }
    };
    int closes = 0;
    {
        Unique<int, CloseFd, -1> fd0(0, CloseFd {&closes});
        Unique<int, CloseFd, -1> none(-1, CloseFd {&closes});
        EXPECT_TRUE(fd0);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(closes, 1);
}

} // namespace
} // namespace nuv::handle
