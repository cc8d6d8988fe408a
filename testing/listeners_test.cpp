// Every peer of the tests listens on 127.0.0.1 alone: the unit stand's
// servers in this process and the broker's processes (the node, Erlang's port
// mapper) below it.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/e2e/stand.hpp"

namespace nuv::testing {
namespace {

namespace fsys = std::filesystem;

// This process and every process below it.
std::set<int> processTree()
{
    std::map<int, int> parents;
    for (const auto& entry : fsys::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // pid (comm) state ppid ...: comm may hold blanks and parentheses.
        auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parents[std::stoi(name)] = ppid;
    }
    std::set<int> tree {getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parents) {
            if (tree.contains(ppid) && tree.insert(pid).second) {
                grew = true;
            }
        }
    }
    return tree;
}

std::string command(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The socket inodes the processes hold, and which process holds each.
std::map<std::string, int> socketInodes(const std::set<int>& pids)
{
    std::map<std::string, int> inodes;
    for (int pid : pids) {
        std::error_code ec;
        for (const auto& fd : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            auto target = fsys::read_symlink(fd.path(), ec).string();
            if (!ec && target.starts_with("socket:[")) {
                inodes[target.substr(8, target.size() - 9)] = pid;
            }
        }
    }
    return inodes;
}

struct Listener {
    std::string address; // as the kernel shows it: hexadecimal
    uint16_t port = 0;
    int pid = 0;
};

// The listening TCP sockets of /proc/net/tcp or tcp6 that the processes hold.
std::vector<Listener> listeners(const std::string& table, const std::map<std::string, int>& inodes)
{
    std::vector<Listener> found;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto holder = inodes.find(inode);
        if (state != "0A" || holder == inodes.end()) {
            continue;
        }
        auto colon = local.find(':');
        found.push_back({local.substr(0, colon),
            static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), holder->second});
    }
    return found;
}

TEST(Listeners, StandAndBrokerListenOnTheLoopbackOnly)
{
    NUV_NEED_BROKER(broker);
    TempDir dir;
    auto stand = e2e::Stand::Start(dir.Path(), {});
    ASSERT_TRUE(stand.has_value()) << stand.error().Message();

    const auto inodes = socketInodes(processTree());
    // 127.0.0.1, also as an IPv4-mapped IPv6 address, in the kernel's byte
    // order; and ::1, which Erlang's port mapper always adds beside the
    // addresses it is given.
    const std::map<std::string, std::set<std::string>> loopback {{"/proc/net/tcp", {"0100007F"}},
        {"/proc/net/tcp6", {"0000000000000000FFFF00000100007F", "00000000000000000000000001000000"}}};
    std::set<uint16_t> ports;
    for (const auto& [table, addresses] : loopback) {
        for (const auto& l : listeners(table, inodes)) {
            ports.insert(l.port);
            EXPECT_TRUE(addresses.contains(l.address)) << table << ": " << l.address << " port " << l.port << " of "
                                                       << command(l.pid) << " (pid " << l.pid << ")";
        }
    }
    // What was read is what the peers listen on: each of these is among it.
    std::vector<uint16_t> expected = broker->OtherPorts();
    expected.push_back(broker->TLSPort());
    expected.push_back((*stand)->Packages().Port());
    for (auto port : expected) {
        EXPECT_TRUE(ports.contains(port)) << "no listener found on port " << port;
    }
}

} // namespace
} // namespace nuv::testing
