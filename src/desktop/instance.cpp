#include "desktop/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

namespace vorn::desktop {

namespace {

constexpr int connect_limit_ms = 400;
constexpr int read_limit_ms = 800;
constexpr std::size_t read_buffer = 32;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One read into a zeroed 32-byte buffer within the limit; the bytes read (empty on failure).
std::string read_once(int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return {};
    std::array<char, read_buffer> buffer{};
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string{};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool holder_answers(const std::filesystem::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, connect_limit_ms) <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    if (!write_all(fd.get(), instance_ping)) return false;
    return read_once(fd.get(), read_limit_ms) == instance_answer;
}

int listen_at(const std::filesystem::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return -1;
    ::unlink(socket_path.c_str());  // a stale socket of an ended holder
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    mode_t old = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(old);
    if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) return -1;
    return fd.release();
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

}  // namespace

std::filesystem::path instance_folder(const std::optional<std::filesystem::path>& runtime_dir,
                                      const std::filesystem::path& config_dir) {
    if (runtime_dir && !runtime_dir->empty()) return *runtime_dir / "vorn";
    return config_dir;
}

InstanceCheck acquire_single_instance(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    auto lock = core::fs::FileLock::try_acquire(folder / "instance.lock");
    if (lock && *lock) {
        int listener = listen_at(folder / "instance.sock");
        if (listener >= 0) return Primary{std::move(**lock), listener};
        // The lock is ours but no socket could be made: run unguarded.
        return PortBusy{};
    }
    if (lock && holder_answers(folder / "instance.sock")) return AlreadyRunning{};
    return PortBusy{};
}

InstanceServer::InstanceServer(Primary primary, std::function<void()> bring_forward)
    : primary_(std::move(primary)), bring_forward_(std::move(bring_forward)) {
    thread_ = std::thread([this] {
        const int listener = primary_.listener;
        while (true) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listener was shut down
            }
            Fd connection(client);
            if (!same_user(client)) continue;
            if (read_once(client, read_limit_ms) != instance_ping) continue;
            (void)write_all(client, instance_answer);
            if (bring_forward_) bring_forward_();
        }
    });
}

InstanceServer::~InstanceServer() {
    ::shutdown(primary_.listener, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(primary_.listener);
}

}  // namespace vorn::desktop
