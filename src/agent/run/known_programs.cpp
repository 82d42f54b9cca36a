/*
 * Judges a command by its already split words, without running anything or touching the disk. The
 * file writers go through walk_program_options, which sorts the words into options and operands by
 * the program's OptionTable; what the table does not list comes out as Unknown, and
 * file_writer_use passes that doubt on to its caller. tar's words are rewritten first so that the
 * same walk can read them, and sed_options supplies a table for that walk too. The checks on date,
 * printf and file names use no table and scan the text themselves. The tables are function-local
 * statics, built on first use and constant afterwards.
 */
#include "agent/run/known_programs.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace vorn::agent {

namespace {

// Paired by position with `tables` in writer_options: a new program needs its place in both
// arrays, in the same order, and both sizes changed. tar is absent because file_writer_use handles
// it before looking here.
constexpr std::array<std::string_view, 7> writers{"touch", "mkdir", "cp", "mv", "ln", "tee", "patch"};

// Pass string literals only: the table keeps views of the names and letters, not copies, and the
// tables built here live until the process ends. `abbreviates` stays false for these programs, so
// `cp --recurs` is Unknown although `cp --recursive` is Known.
OptionTable known(std::string_view flags, std::string_view valued, std::vector<std::string_view> long_flags,
                  std::vector<std::string_view> long_valued, std::vector<std::string_view> long_optional) {
    OptionTable t{flags, valued, {}};
    for (auto n : long_flags) t.longs.push_back({n, OptionValue::None});
    for (auto n : long_valued) t.longs.push_back({n, OptionValue::Required});
    for (auto n : long_optional) t.longs.push_back({n, OptionValue::Optional});
    return t;
}

// The file-writing programs' tables (tar's is its own).
const OptionTable* writer_options(std::string_view name) {
    static const OptionTable touch = known("acmfh", "dtr", {"--no-create", "--no-dereference"}, {"--date", "--reference", "--time"}, {});
    static const OptionTable mkdir = known("pv", "m", {"--parents", "--verbose"}, {"--mode"}, {});
    // Optional long options take a value only after "=": `--backup=simple` is one option, while in
    // `--backup simple` the second word is an operand.
    static const OptionTable cp = known("aRrpvfinuLPHdlsTxb", "tS",
                            {"--recursive", "--archive", "--verbose", "--force", "--interactive", "--no-clobber",
                             "--parents", "--no-target-directory", "--dereference", "--no-dereference", "--link",
                             "--symbolic-link", "--strip-trailing-slashes", "--one-file-system",
                             "--remove-destination", "--attributes-only"},
                            {"--target-directory", "--suffix", "--sparse", "--no-preserve"},
                            {"--preserve", "--backup", "--reflink", "--update"});
    static const OptionTable mv = known("finuvTb", "tS",
                            {"--force", "--interactive", "--no-clobber", "--verbose", "--no-target-directory",
                             "--strip-trailing-slashes"},
                            {"--target-directory", "--suffix"}, {"--backup", "--update"});
    static const OptionTable ln = known("sfnvrTLPib", "tS",
                            {"--symbolic", "--force", "--no-dereference", "--verbose", "--relative",
                             "--no-target-directory", "--logical", "--physical", "--interactive"},
                            {"--target-directory", "--suffix"}, {"--backup"});
    static const OptionTable tee = known("aip", "", {"--append", "--ignore-interrupts"}, {}, {"--output-error"});
    static const OptionTable patch = known("RNsEftubl", "pio",
                               {"--dry-run", "--forward", "--reverse", "--silent", "--quiet", "--batch", "--force",
                                "--backup", "--no-backup-if-mismatch", "--verbose", "--ignore-whitespace"},
                               {"--strip", "--input", "--output"}, {});
    static const std::array<const OptionTable*, 7> tables{&touch, &mkdir, &cp, &mv, &ln, &tee, &patch};
    for (std::size_t i = 0; i < writers.size(); ++i)
        if (writers[i] == name) return tables[i];
    return nullptr;
}

// tar creating, listing or extracting an archive, without a change of folder, a program it
// runs or a compressor named.
WriterUse tar_use(const std::vector<std::string>& args) {
    static const OptionTable o = known("cxtvfzjJpkO", "", {"--create", "--extract", "--list", "--verbose", "--gzip", "--bzip2",
                                               "--xz", "--keep-old-files", "--skip-old-files", "--no-same-owner",
                                               "--no-same-permissions", "--preserve-permissions"},
                           {"--file", "--strip-components", "--exclude"}, {});
    // Must come before the rewriting below, which reads words[0].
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
        // One of c, x or t must appear somewhere: `tar -vf a.tar` has only listed letters but
        // names no action, so it ends as Unknown.
        if (t.starts_with("-") && t.find_first_of("cxt") != std::string::npos) mode = true;
        // "f" takes the next word as the archive: read it as a valued letter.
        if (t.starts_with("-") && !t.starts_with("--") && t.find('f') != std::string::npos) {
            std::string cluster = t;
            cluster.erase(std::remove(cluster.begin(), cluster.end(), 'f'), cluster.end());
            // "-xzf" becomes "-xz". A lone "-f" would shrink to "-", which the walk counts as an
            // operand, so the harmless listed flag "-v" stands in for it.
            words[i] = cluster.size() > 1 ? cluster : std::string("-v");
            if (i + 1 < words.size() && !words[i + 1].starts_with("-")) words[i + 1] = "./" + words[i + 1];
        }
    }
    const OptionWalk walk = walk_program_options(o, words);
    if (!mode || !walk.all_known()) return WriterUse::Unknown;
    // For `tar cf a.tar /etc` the words become "-c", "./a.tar" and "/etc"; the options pass, but
    // the absolute member path makes the use Unknown.
    for (const auto& p : walk.operands)
        if (p.starts_with("/") || p.starts_with("./-")) return WriterUse::Unknown;
    return WriterUse::Known;
}

}  // namespace

// A missing value fails this as an unlisted option does; a command without options passes.
bool OptionWalk::all_known() const {
    return std::all_of(options.begin(), options.end(), [](const OptionWord& o) { return o.kind == OptionWord::Kind::Known; });
}

OptionWalk walk_program_options(const OptionTable& table, const std::vector<std::string>& args) {
    OptionWalk walk;
    bool end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        if (end || t.size() < 2 || t[0] != '-') {
            walk.operands.push_back(t);
            continue;
        }
        if (t == "--") {
            end = true;
            continue;
        }
        // The value after this word, when the option takes it from there.
        auto next_value = [&](OptionWord& o) {
            // Moving the outer loop's index consumes the word, so it is not read again as an
            // option: in `sed -e -n` the "-n" is the script given to -e.
            if (i + 1 < args.size()) o.value = args[++i];
            else o.kind = OptionWord::Kind::MissingValue;
        };
        if (t.starts_with("--")) {
            const std::size_t eq = t.find('=');
            const std::string_view name = std::string_view(t).substr(0, eq);
            const bool attached = eq != std::string::npos;
            OptionWord o{OptionWord::Kind::Unknown, '\0', std::string(name), {}};
            for (const LongOptionSpec& spec : table.longs) {
                // The length test keeps a bare "--", as left by "--=x", from counting as a prefix
                // of every abbreviating name.
                const bool fits = spec.name == name || (spec.abbreviates && name.size() > 2 && spec.name.starts_with(name));
                if (!fits || (spec.value == OptionValue::None && attached)) continue;
                // Set before next_value runs, since that call may turn the kind into MissingValue.
                o.kind = OptionWord::Kind::Known;
                o.name = std::string(spec.name);
                if (attached) o.value = t.substr(eq + 1);
                else if (spec.value == OptionValue::Required) next_value(o);
                break;
            }
            walk.options.push_back(std::move(o));
            continue;
        }
        // With sed's table, "-ne" gives n as a flag, then e, which ends the word and so takes the
        // next one; "-l5n" gives l the value "5n", and that n is not read as a flag.
        for (std::size_t j = 1; j < t.size(); ++j) {
            OptionWord o{OptionWord::Kind::Known, t[j], {}, {}};
            if (table.flags.find(t[j]) != std::string_view::npos) {
                walk.options.push_back(std::move(o));
                continue;
            }
            if (table.valued.find(t[j]) == std::string_view::npos) {
                o.kind = OptionWord::Kind::Unknown;  // what follows it in the word is not known either
            } else if (j + 1 < t.size()) {
                o.value = t.substr(j + 1);
            } else {
                next_value(o);
            }
            walk.options.push_back(std::move(o));
            break;
        }
    }
    return walk;
}

// In-place editing is left out on purpose of the table's use: `-ni` reads n as Known and i as
// Unknown, so all_known fails. The three valued long options accept prefixes so that `--exp
// SCRIPT` takes SCRIPT as its value instead of leaving it among the operands.
const OptionTable& sed_options() {
    static const OptionTable table{
        "nErsuz",
        "elf",
        {{"--expression", OptionValue::Required, true},
         {"--line-length", OptionValue::Required, true},
         {"--quiet"}, {"--silent"}, {"--regexp-extended"}, {"--separate"}, {"--unbuffered"}, {"--null-data"},
         {"--posix"}, {"--debug"}, {"--sandbox"}, {"--zero-terminated"}, {"--follow-symlinks"}, {"--binary"},
         {"--file", OptionValue::Required, true}}};
    return table;
}

WriterUse file_writer_use(std::string_view name, const std::vector<std::string>& args) {
    if (name == "tar") return tar_use(args);
    const OptionTable* o = writer_options(name);
    // Tells a program without a table apart from a listed one used in an unlisted way, which is
    // Unknown.
    if (!o) return WriterUse::NotWriter;
    const OptionWalk walk = walk_program_options(*o, args);
    if (!walk.all_known()) return WriterUse::Unknown;
    // A device as source or target wipes or reads what is not a file of the project.
    if (name != "tee")
        for (const auto& p : walk.operands)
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
                // The letter counts anywhere in a cluster, so "-us" is caught as well as "-s".
                if (t[j] == 's') return true;
                if (std::string_view("dfrI").find(t[j]) != std::string_view::npos) {
                    if (j + 1 == t.size()) ++i;
                    // The rest of the word is the option's value: in "-dsaturday" the scan stops
                    // at d, and the s of the date is not taken for -s.
                    break;
                }
            }
        }
        return false;
    }
    if (name == "printf") {
        // printf -v NAME sets a variable (PATH, IFS, …) for the commands after it.
        for (const auto& t : args) {
            // Options end at the format, so `printf '%s' -v` only prints "-v" and is not reported.
            if (t == "--" || !t.starts_with("-")) break;
            if (t.starts_with("-v")) return true;
        }
    }
    return false;
}

// Compares whole path parts by spelling: "a/.GIT/hooks/x" matches at its second part, while
// ".github/x" does not. Links and ".." are not resolved.
bool names_code_bearing_file(std::string_view path) {
    std::size_t b = 0;
    // "<=" lets the last part be examined; after it, b is one past the size and the loop ends. An
    // empty path yields one empty part, which matches nothing.
    while (b <= path.size()) {
        std::size_t e = path.find('/', b);
        if (e == std::string_view::npos) e = path.size();
        std::string part(path.substr(b, e - b));
        // Taking unsigned char matters: std::tolower is undefined for negative values, which the
        // bytes of non-ASCII names can have as plain char.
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
