// One program per user: a real holder on a Unix socket in a temporary runtime folder, and the
// prober against every kind of peer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "desktop/instance.hpp"
#include "support/service_clock.hpp"
#include "support/temp_home.hpp"

namespace vorn::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int connect_to(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the pieces (with the pause between them) and gives what came back before the close.
std::string exchange(const fs::path& socket_path, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause = 0ms) {
    int fd = connect_to(socket_path);
    if (fd < 0) return "(no connection)";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    std::string got;
    char buf[64];
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

class InstanceGuard : public ::testing::Test {
protected:
    fs::path folder() const { return instance_folder(home_.path() / "run", home_.path() / "config"); }
    test::TempHome home_;
};

TEST_F(InstanceGuard, HolderAnswersOnlyTheExactPing) {
    auto first = acquire_single_instance(folder());
    ASSERT_TRUE(std::holds_alternative<Primary>(first));
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder() / "instance.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::atomic<int> forward{0};
    InstanceServer server(std::move(std::get<Primary>(first)), [&] { ++forward; });

    const fs::path sock = folder() / "instance.sock";
    const std::string ping(instance_ping);
    EXPECT_EQ(exchange(sock, {ping}), instance_answer);
    EXPECT_TRUE(test::eventually([&] { return forward == 1; }));
    struct Row {
        const char* what;
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause;
    } rows[] = {
        {"ping and a line feed", {ping + "\n"}, 0ms},
        {"ping in two writes", {ping.substr(0, 10), ping.substr(10)}, 200ms},
        {"32 bytes", {ping + "1234567"}, 0ms},
        {"an immediate close", {}, 0ms},
        {"25 other bytes", {std::string(25, 'x')}, 0ms},
    };
    for (const Row& row : rows) EXPECT_EQ(exchange(sock, row.pieces, row.pause), "") << row.what;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(forward, 1);

    // A second start sees a running program.
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(acquire_single_instance(folder())));
    EXPECT_TRUE(test::eventually([&] { return forward == 2; }));
}

TEST_F(InstanceGuard, ProberTellsABusyLockFromARunningProgram) {
    // Lock held by another process, no socket at all.
    fs::create_directories(folder());
    pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = core::fs::FileLock::acquire(folder() / "instance.lock");
        ::sleep(30);
        ::_exit(0);
    }
    ASSERT_TRUE(test::eventually([&] {
        auto probe = core::fs::FileLock::try_acquire(folder() / "instance.lock");
        return probe && !*probe;
    }));
    EXPECT_TRUE(std::holds_alternative<PortBusy>(acquire_single_instance(folder())));

    // A socket that accepts and never answers, then one that answers 25 other bytes.
    const fs::path sock = folder() / "instance.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<PortBusy>(acquire_single_instance(folder())));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The unanswered connection of the probe before is still in the backlog: take it before the
    // answering thread starts, or that thread could take it and leave this accept waiting for a
    // connection that only the next probe makes.
    int stale = ::accept(listener, nullptr, nullptr);
    ::close(stale);
    std::thread other([&] {
        int c = ::accept(listener, nullptr, nullptr);
        char buf[32];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, "another program answering", 25, MSG_NOSIGNAL);
        ::close(c);
    });
    EXPECT_TRUE(std::holds_alternative<PortBusy>(acquire_single_instance(folder())));
    other.join();
    ::close(listener);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // The lock free again: this process is the holder, the stale socket file replaced.
    auto again = acquire_single_instance(folder());
    ASSERT_TRUE(std::holds_alternative<Primary>(again));
    InstanceServer server(std::move(std::get<Primary>(again)), [] {});
    EXPECT_EQ(exchange(sock, {std::string(instance_ping)}), instance_answer);
}

TEST(InstanceFolder, RuntimeFolderElseConfiguration) {
    EXPECT_EQ(instance_folder(fs::path("/run/user/1"), "/c"), fs::path("/run/user/1/vorn"));
    EXPECT_EQ(instance_folder(std::nullopt, "/c"), fs::path("/c"));
}

}  // namespace
}  // namespace vorn::desktop
