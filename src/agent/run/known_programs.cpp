#include "agent/run/known_programs.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace vorn::agent {

namespace {

// The options a program is known by.
struct Options {
    std::string_view flags;   // short options that take nothing
    std::string_view valued;  // short options that take a value (the rest of the word, or the next)
    std::vector<std::string_view> long_flags;   // "--name" (an "=value" after it is not known)
    std::vector<std::string_view> long_valued;  // "--name=value" or "--name value"
    std::vector<std::string_view> long_optional;  // "--name" or "--name=value"
};

// The operands, or none when an option is not known.
std::optional<std::vector<std::string>> operands(const Options& o, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool end = false;
    auto in = [](const std::vector<std::string_view>& list, std::string_view s) {
        return std::find(list.begin(), list.end(), s) != list.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        if (end || t.size() < 2 || t[0] != '-') {
            out.push_back(t);
            continue;
        }
        if (t == "--") {
            end = true;
            continue;
        }
        if (t.starts_with("--")) {
            const std::size_t eq = t.find('=');
            const std::string_view name = std::string_view(t).substr(0, eq);
            if (in(o.long_optional, name)) continue;
            if (eq == std::string::npos && in(o.long_flags, name)) continue;
            if (in(o.long_valued, name)) {
                if (eq == std::string::npos && ++i >= args.size()) return std::nullopt;
                continue;
            }
            return std::nullopt;
        }
        for (std::size_t j = 1; j < t.size(); ++j) {
            if (o.flags.find(t[j]) != std::string_view::npos) continue;
            if (o.valued.find(t[j]) == std::string_view::npos) return std::nullopt;
            if (j + 1 == t.size() && ++i >= args.size()) return std::nullopt;
            break;
        }
    }
    return out;
}

const Options* writer_options(std::string_view name) {
    static const Options touch{"acmfh", "dtr", {"--no-create", "--no-dereference"}, {"--date", "--reference", "--time"}, {}};
    static const Options mkdir{"pv", "m", {"--parents", "--verbose"}, {"--mode"}, {}};
    static const Options cp{"aRrpvfinuLPHdlsTxb", "tS",
                            {"--recursive", "--archive", "--verbose", "--force", "--interactive", "--no-clobber",
                             "--parents", "--no-target-directory", "--dereference", "--no-dereference", "--link",
                             "--symbolic-link", "--strip-trailing-slashes", "--one-file-system",
                             "--remove-destination", "--attributes-only"},
                            {"--target-directory", "--suffix", "--sparse", "--no-preserve"},
                            {"--preserve", "--backup", "--reflink", "--update"}};
    static const Options mv{"finuvTb", "tS",
                            {"--force", "--interactive", "--no-clobber", "--verbose", "--no-target-directory",
                             "--strip-trailing-slashes"},
                            {"--target-directory", "--suffix"}, {"--backup", "--update"}};
    static const Options ln{"sfnvrTLPib", "tS",
                            {"--symbolic", "--force", "--no-dereference", "--verbose", "--relative",
                             "--no-target-directory", "--logical", "--physical", "--interactive"},
                            {"--target-directory", "--suffix"}, {"--backup"}};
    static const Options tee{"aip", "", {"--append", "--ignore-interrupts"}, {}, {"--output-error"}};
    static const Options patch{"RNsEftubl", "pio",
                               {"--dry-run", "--forward", "--reverse", "--silent", "--quiet", "--batch", "--force",
                                "--backup", "--no-backup-if-mismatch", "--verbose", "--ignore-whitespace"},
                               {"--strip", "--input", "--output"}, {}};
    if (name == "touch") return &touch;
    if (name == "mkdir") return &mkdir;
    if (name == "cp") return &cp;
    if (name == "mv") return &mv;
    if (name == "ln") return &ln;
    if (name == "tee") return &tee;
    if (name == "patch") return &patch;
    return nullptr;
}

// tar creating, listing or extracting an archive, without a change of folder, a program it
// runs or a compressor named.
WriterUse tar_use(const std::vector<std::string>& args) {
    static const Options o{"cxtvfzjJpkO", "", {"--create", "--extract", "--list", "--verbose", "--gzip", "--bzip2",
                                               "--xz", "--keep-old-files", "--skip-old-files", "--no-same-owner",
                                               "--no-same-permissions", "--preserve-permissions"},
                           {"--file", "--strip-components", "--exclude"}, {}};
    if (args.empty()) return WriterUse::Unknown;
    std::vector<std::string> words = args;
    // The old form: the first word is a cluster without "-".
    if (!words[0].starts_with("-")) words[0] = "-" + words[0];
    bool mode = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& t = words[i];
        if (t.starts_with("--")) {
            if (t == "--create" || t == "--extract" || t == "--list") mode = true;
            continue;
        }
        if (t.starts_with("-") && t.find_first_of("cxt") != std::string::npos) mode = true;
        // "f" takes the next word as the archive: read it as a valued letter.
        if (t.starts_with("-") && !t.starts_with("--") && t.find('f') != std::string::npos) {
            std::string cluster = t;
            cluster.erase(std::remove(cluster.begin(), cluster.end(), 'f'), cluster.end());
            words[i] = cluster.size() > 1 ? cluster : std::string("-v");
            if (i + 1 < words.size() && !words[i + 1].starts_with("-")) words[i + 1] = "./" + words[i + 1];
        }
    }
    auto ops = operands(o, words);
    if (!mode || !ops) return WriterUse::Unknown;
    for (const auto& p : *ops)
        if (p.starts_with("/") || p.starts_with("./-")) return WriterUse::Unknown;
    return WriterUse::Known;
}

}  // namespace

WriterUse file_writer_use(std::string_view name, const std::vector<std::string>& args) {
    if (name == "tar") return tar_use(args);
    const Options* o = writer_options(name);
    if (!o) return WriterUse::NotWriter;
    auto ops = operands(*o, args);
    if (!ops) return WriterUse::Unknown;
    // A device as source or target wipes or reads what is not a file of the project.
    if (name != "tee")
        for (const auto& p : *ops)
            if (p.starts_with("/dev/") || p.starts_with("/proc/")) return WriterUse::Unknown;
    return WriterUse::Known;
}

bool read_only_program_changes(std::string_view name, const std::vector<std::string>& args) {
    if (name == "date") {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i];
            if (t == "--") break;
            if (t.starts_with("--")) {
                const std::string_view n = std::string_view(t).substr(0, t.find('='));
                if (n.size() > 3 && std::string_view("--set").starts_with(n)) return true;
                continue;
            }
            if (t.size() < 2 || t[0] != '-') continue;
            for (std::size_t j = 1; j < t.size(); ++j) {
                if (t[j] == 's') return true;
                if (std::string_view("dfrI").find(t[j]) != std::string_view::npos) {
                    if (j + 1 == t.size()) ++i;
                    break;
                }
            }
        }
        return false;
    }
    if (name == "printf") {
        // printf -v NAME sets a variable (PATH, IFS, …) for the commands after it.
        for (const auto& t : args) {
            if (t == "--" || !t.starts_with("-")) break;
            if (t.starts_with("-v")) return true;
        }
    }
    return false;
}

bool names_code_bearing_file(std::string_view path) {
    std::size_t b = 0;
    while (b <= path.size()) {
        std::size_t e = path.find('/', b);
        if (e == std::string_view::npos) e = path.size();
        std::string part(path.substr(b, e - b));
        std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        static constexpr std::array<std::string_view, 11> names{
            ".git", ".gitattributes", ".gitmodules", ".gitconfig", ".bashrc", ".profile", ".bash_profile",
            ".bash_login", ".zshrc", ".zprofile", ".zshenv"};
        if (std::find(names.begin(), names.end(), part) != names.end()) return true;
        b = e + 1;
    }
    return false;
}

}  // namespace vorn::agent
