#include "routing/stores/store_file.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/crypto/crypto.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/file_errors.hpp"
#include "core/fs/files.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::routing {

namespace fs = std::filesystem;

namespace {

// The file name used for the backup name.
std::string replace_name(const fs::path& target, std::string_view fallback_base) {
    std::string name = target.filename().string();
    if (name.empty() || !core::text::is_valid_utf8(name)) return std::string(fallback_base);
    return name;
}

fs::path backup_path(const fs::path& target, std::string_view name) {
    return target.parent_path() / (std::string(name) + ".vorn-" + std::to_string(::getpid()) + ".backup");
}

// One lock per store file, so saves of one store within the process run one after another.
std::mutex& save_lock(const fs::path& target) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(target, ec);
    if (ec) key = fs::absolute(target, ec);
    std::lock_guard guard(registry_lock);
    auto& slot = locks[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::string mask_quoted_texts(std::string_view error) {
    static constexpr std::string_view opener = "string \"";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = error.find(opener, pos);
        if (at == std::string_view::npos) break;
        std::size_t begin = at + opener.size();
        std::size_t end = begin;
        while (end < error.size() && error[end] != '"') end += error[end] == '\\' ? 2 : 1;
        if (end >= error.size()) break;
        out.append(error.substr(pos, begin - pos));
        out += core::text::mask_api_key(error.substr(begin, end - begin));
        pos = end;
    }
    out.append(error.substr(pos));
    return out;
}

std::string new_record_id() { return core::crypto::uuid_v4(); }

std::string display_path(const fs::path& p) { return core::fs::display(p); }

StoreText read_store_text(const fs::path& folder, const StoreTexts& store) {
    StoreText out;
    out.path = folder / std::string(store.file_name);
    auto loaded = core::fs::read_with_backup_fallback(out.path, std::string(store.file_name) + ".vorn-", ".backup");
    if (!loaded) {
        out.source = StoreSource::Unreadable;
        out.error = loaded.error().chain();
        return out;
    }
    if (!*loaded) return out;
    out.source = (*loaded)->from == out.path ? StoreSource::File : StoreSource::Backup;
    out.path = (*loaded)->from;
    if (!core::text::is_valid_utf8((*loaded)->bytes)) {
        out.source = StoreSource::Unreadable;
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.text = std::move((*loaded)->bytes);
    return out;
}

void log_store_warning(const StoreWarning& w) {
    core::log::warn(w.target, w.message, {{"error", w.error}, {"path", w.path}});
}

namespace detail {

StoreWarning read_warning(const StoreTexts& store, const StoreText& text) {
    return {store.log_target, std::string(store.read_failure), text.error, display_path(text.path)};
}

StoreWarning invalid_warning(const StoreTexts& store, const fs::path& path, std::string error) {
    return {store.log_target, std::string(store.invalid_json), mask_quoted_texts(error), display_path(path)};
}

StoreWarning backup_warning(const StoreTexts& store, const fs::path& path) {
    return {store.log_target, "存储文件缺失，已从备份读取", std::string(), display_path(path)};
}

Status write_store_value(const fs::path& folder, const StoreTexts& store, core::json::Value document,
                         DocumentCheck check) {
    if (auto made = core::fs::create_folders(folder); !made)
        return core::fail(made.error().wrap(core::fs::file_message(core::fs::FileMessage::CreateConfigDir, folder)));

    std::string bytes = core::json::write(document, core::json::Style::Pretty);
    const fs::path target = folder / std::string(store.file_name);

    std::lock_guard guard(save_lock(target));
    core::fs::remove_stale_temps(folder, store.file_name);

    // A file that is there but is not a readable document is never overwritten silently: it is
    // moved aside to "<name>.corrupt-<time>" first.
    auto kind = core::fs::kind_of(target);
    if (kind && *kind == core::fs::Kind::File) {
        auto current = core::fs::read_text(target);
        if (!current || !check(*current)) {
            auto aside = core::fs::move_aside_corrupt(target);
            if (!aside) return core::fail(aside.error());
            log_store_warning({store.log_target, "无法读取的存储文件已另存", std::string(), display_path(*aside)});
        }
    }
    return safe_replace_file(target, bytes, store.fallback_base);
}

}  // namespace detail

Status safe_replace_file(const fs::path& target, std::string_view bytes, std::string_view fallback_base) {
    core::fs::ReplaceOptions options;
    options.secret = true;
    options.backup = backup_path(target, replace_name(target, fallback_base));
    return core::fs::write_atomic(target, bytes, options);
}

std::optional<core::fs::FileLock> lock_store_file(const std::filesystem::path& folder, const StoreTexts& store) {
    auto lock = core::fs::FileLock::acquire(folder / (std::string(store.file_name) + ".lock"));
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

}  // namespace vorn::routing
