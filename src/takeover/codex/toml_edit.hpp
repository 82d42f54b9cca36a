#pragma once
// A TOML editor that keeps the text: the document is cut into statements (key/value lines and
// table headers, with byte ranges and full key paths), and each edit changes only the bytes of
// the statements it concerns. Comments, blank lines, key order, quoting, line endings, a byte
// order mark and a missing final newline stay as they were.
//
// Every edit is checked: the edited text is read again with toml++ and its table must equal the
// table the edit should give; otherwise the edit fails with "Codex config 序列化失败" and the
// document keeps that failure (nothing made from it may be written).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/result.hpp"

namespace vorn::takeover::codex {

using KeyPath = std::vector<std::string>;

inline constexpr std::string_view toml_check_failed = "Codex config 序列化失败";

// A basic string literal ("..." with the escapes TOML requires).
std::string toml_string(std::string_view s);
// A key as written: bare when it is made of A-Z a-z 0-9 "_" "-", else a basic string.
std::string toml_key(std::string_view key);
// Keys joined by ".".
std::string toml_dotted(const KeyPath& key);

enum class StatementKind { KeyValue, Table, ArrayTable };

struct TomlStatement {
    StatementKind kind = StatementKind::KeyValue;
    KeyPath path;             // header: its path; key/value: its section's path + its key
    KeyPath key;              // key/value: the key as written (dotted parts)
    std::size_t begin = 0;    // start of its first line
    std::size_t end = 0;      // after the line feed of its last line, or the text's end
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    std::optional<std::size_t> section;  // key/value: index of the header above it
};

// The statements of a text that toml++ reads (other texts give unspecified statements).
std::vector<TomlStatement> scan_toml(std::string_view text);

// One value below a table: its key path relative to the table and its TOML text.
struct TomlEntry {
    KeyPath key;
    std::string value;
};
using TomlEntries = std::vector<TomlEntry>;

class TomlDocument {
public:
    // The text's table; nothing when toml++ does not read it.
    static std::optional<TomlDocument> parse(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const toml::table& table() const { return table_; }
    [[nodiscard]] const std::vector<TomlStatement>& statements() const { return statements_; }
    // The node at a key path, or null.
    [[nodiscard]] const toml::node* get(const KeyPath& path) const;
    // The value text of the key/value statement whose full path is `path`.
    [[nodiscard]] std::optional<std::string> value_text(const KeyPath& path) const;
    // The entries below `path` (in text order, inline tables opened), as `set_table` takes them.
    [[nodiscard]] TomlEntries entries_below(const KeyPath& path) const;

    // Sets a root key: its value text is replaced in place (key, spacing and trailing comment
    // kept); an absent key is added after the last root statement (first in the file when
    // there is none, never below a header).
    core::Status set_root(std::string_view key, const std::string& value);
    // Removes the tree at `path`: key/value statements at or below it, the sections of it and of
    // its sub-tables, dotted keys reaching into it, its entries in inline tables.
    core::Status remove(const KeyPath& path);
    // Replaces the table at `path` (two keys or more) whole. Written where the old one's first
    // section stood; else inside an inline parent; else as dotted keys after the last root
    // statement when the parent is only made of root dotted keys; else as a section after the
    // last section of its parent, or at the end. A parent that is not a table is replaced.
    core::Status set_table(const KeyPath& path, const TomlEntries& entries);

    // Puts the tree at `path` back as `source` has it, byte for byte: the statements of it here
    // go, and the source's statements of it (whole sections with the blank line above, dotted
    // keys, a key/value line) are put where the first of them stood. Fails, leaving the document
    // unusable, when either side holds the tree inside an inline table, when it is not here, or
    // when the bytes would not read back as the source's tree (try it on a copy).
    core::Status restore_tree(const KeyPath& path, const TomlDocument& source);

private:
    TomlDocument() = default;
    core::Status commit(std::string text, toml::table expected);
    void insert_block(std::string& text, std::size_t pos, const std::vector<std::string>& lines,
                      bool blank_before) const;

    std::string text_;
    toml::table table_;
    std::vector<TomlStatement> statements_;
    std::string nl_ = "\n";
    std::size_t bom_ = 0;
    bool final_newline_ = true;
    bool failed_ = false;
};

}  // namespace vorn::takeover::codex
