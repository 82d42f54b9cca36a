/*
 * Keeps a random secret on disk and uses it to issue and check expiring tokens without storing any
 * of them. The secret is read or created first; it is then joined with two configuration values to
 * form the HMAC key. Issuing signs the expiry text, and checking signs the presented expiry text
 * again, compares the signatures and only then reads the number. Issuing and checking must
 * therefore see the same secret, the same configuration values and comparable clocks.
 */
#include "webui/session_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/crypto/crypto.hpp"
#include "core/fs/files.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace vorn::webui {

namespace {

constexpr std::size_t secret_bytes = 32;
constexpr std::string_view log_target = "vorn_lib::webui";

// Upper-case digits give -1 like any other foreign character, so a secret file written in upper
// case counts as malformed.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The secret a file holds: 64 lower-case hexadecimal digits (a final line feed allowed).
std::optional<std::string> decode_secret(std::string_view text) {
    // Just one line feed is dropped: 64 digits plus "\n" pass, while "\r\n" leaves 65 characters
    // and fails the length check.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != secret_bytes * 2) return std::nullopt;
    std::string out;
    out.reserve(secret_bytes);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, the first being the high half: "1f" gives (1 << 4) | 15 = 31.
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

core::Error os_failure(int e, std::string message) { return core::fs::os_error(e).wrap(std::move(message)); }

// Writes a new secret to a temporary file and links it to `target`: the link either puts a
// whole file there or fails because one is there already, so no reader ever sees a partial
// file. Gives the secret, nullopt when another program made the file first, or the error.
core::Result<std::optional<std::string>> create_secret(const std::filesystem::path& target) {
    std::string hex = core::crypto::random_hex(secret_bytes * 2);
    std::filesystem::path temp = target;
    temp += ".vorn-tmp." + std::to_string(::getpid()) + "." + core::crypto::random_hex(8);
    // O_EXCL refuses a name that already exists, so two writers can't share one temporary file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(os_failure(errno, "无法写入 WebUI 令牌密钥 " + core::fs::display(temp)));
    int e = 0;
    // A write may take only part of the text, so the loop goes on with the rest; an interrupted
    // call is simply tried again.
    std::string_view rest = hex;
    while (!rest.empty() && !e) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno != EINTR) e = errno;
            continue;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The process umask can take bits away from the mode given to open, so the mode is set again
    // explicitly.
    if (!e && ::fchmod(fd, 0600) != 0) e = errno;
    // The content is flushed before the link makes it visible under the final name; otherwise a
    // crash could leave that name on an incomplete file.
    if (!e && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    if (e) {
        ::unlink(temp.c_str());
        return core::fail(os_failure(e, "无法写入 WebUI 令牌密钥 " + core::fs::display(temp)));
    }
    int linked = ::link(temp.c_str(), target.c_str());
    // Saved before the unlink below, which may overwrite errno.
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_errno == EEXIST) return std::optional<std::string>{};
        return core::fail(os_failure(link_errno, "无法写入 WebUI 令牌密钥 " + core::fs::display(target)));
    }
    // Flushes the new directory entry as well. This is best effort: a failure here doesn't undo a
    // secret that is already in place.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return decode_secret(hex);
}

}  // namespace

// Each round reads, moves a malformed file aside if there is one, then tries to create. An empty
// result from create_secret means another program won, so the next round reads that program's
// file. A read, move or write error ends the loop at once, and eight lost rounds end in an error
// rather than an endless wait.
core::Result<std::string> load_token_secret(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = config_dir / std::string(token_secret_file_name);
    if (auto made = core::fs::create_folders(config_dir); !made) return core::fail(made.error());
    // A few rounds: each either ends or loses a race to another program (which then has made
    // or moved the file), so the next round sees its work.
    for (int round = 0; round < 8; ++round) {
        auto read = core::fs::read_file_if_exists(path);
        if (!read) return core::fail(read.error().wrap("无法读取 WebUI 令牌密钥 " + core::fs::display(path)));
        if (*read) {
            if (auto secret = decode_secret(**read)) return std::move(*secret);
            auto moved = core::fs::move_aside_corrupt(path);
            if (!moved) {
                auto kind = core::fs::kind_of(path);
                if (kind && *kind == core::fs::Kind::Missing) continue;  // moved by another program
                return core::fail(moved.error());
            }
            core::log::warn(log_target, "WebUI 令牌密钥文件格式不正确，已移到一旁并重新生成",
                            {{"path", core::fs::display(path)}, {"moved_to", core::fs::display(*moved)}});
        }
        auto made = create_secret(path);
        if (!made) return core::fail(made.error());
        if (*made) return std::move(**made);
    }
    return core::fail("无法读取 WebUI 令牌密钥 " + core::fs::display(path));
}

std::string signing_key(std::string_view secret, const routing::AppConfig& config) {
    std::string key(secret);
    key += config.gateway_client_api_key;
    key += config.host;
    return key;
}

std::string sign_session_payload(std::string_view key, std::string_view message) {
    return core::crypto::base64url(core::crypto::hmac_sha256(key, message));
}

std::uint64_t unix_seconds(const core::time::Clock& clock) {
    auto secs = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The signature covers the decimal text itself: at second 1000 the payload is "44200" and the
// token is "44200." followed by its signature.
SessionToken issue_session_token(std::string_view secret, const routing::AppConfig& config,
                                 const core::time::Clock& clock) {
    std::string expiry = std::to_string(unix_seconds(clock) + session_lifetime_seconds);
    SessionToken out;
    out.token = expiry + "." + sign_session_payload(signing_key(secret, config), expiry);
    out.expires_in = session_lifetime_seconds;
    return out;
}

bool verify_session_token(std::string_view token, std::string_view secret, const routing::AppConfig& config,
                          const core::time::Clock& clock) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view payload = token.substr(0, dot);
    std::string_view presented = token.substr(dot + 1);
    std::string expected = sign_session_payload(signing_key(secret, config), payload);
    // The signature is compared before the payload is parsed, so the number below is read only
    // from text signed under this key. The comparison takes constant time so that its duration
    // doesn't show how much of a signature matched.
    if (!core::crypto::constant_time_equal(presented, expected)) return false;
    std::string_view digits = payload;
    // from_chars doesn't accept a leading plus sign, so one is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t expiry = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
    // The whole payload must be a number that fits 64 bits: "12x" stops early and is refused, as
    // is an overflowing value.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    // The expiry second itself is already too late: a token for 44200 passes at 44199 and fails at
    // 44200.
    return unix_seconds(clock) < expiry;
}

std::optional<std::string> bearer_token(const core::http::Headers& headers) {
    auto value = headers.get("authorization");
    if (!value) return std::nullopt;
    for (char c : *value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!value->starts_with(scheme)) return std::nullopt;
    // A header with nothing after the scheme gives an empty string, not nullopt;
    // verify_session_token then refuses it for want of a dot.
    return std::string(core::text::trim(value->substr(scheme.size())));
}

}  // namespace vorn::webui
