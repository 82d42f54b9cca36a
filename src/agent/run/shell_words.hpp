#pragma once
// Reading a command line as bash reads it, for the approval screen: words with their quotes,
// backslash escapes and $'…' strings undone, comments only where a word begins with "#",
// control operators (";", "&&", "||", "|", "|&", "&", line feeds, "(", ")", ";;"), redirections
// (here-documents and here-strings included) and the texts that run as commands of their own
// ("$(…)", backquotes, "<(…)", ">(…)"). Nothing is expanded: a word whose value depends on an
// expansion, a glob or a brace form is only marked as such.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::agent {

// Marks in a word's shape: any text (a substitution, an expansion not read), an unquoted glob
// character, and a variable's name between shape_variable and shape_end.
inline constexpr char shape_any = '\x01';
inline constexpr char shape_glob = '\x04';
inline constexpr char shape_variable = '\x02';
inline constexpr char shape_end = '\x03';

struct ShellWord {
    std::string raw;       // as written
    std::string text;      // its value once quotes and escapes are undone
    bool quoted = false;   // it held a quote, a backslash or a $'…' / $"…" string
    bool dynamic = false;  // its value depends on an expansion, a glob or a brace form
    std::string shape;     // its literal text with the marks above where expansions and globs stand

    void add(char c) {
        text += c;
        shape += c;
    }
    void add(std::string_view s) {
        text.append(s);
        shape.append(s);
    }
};

struct ShellRedirection {
    std::string op;     // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
    ShellWord target;   // the file, descriptor, here-string or here-document delimiter
    bool writes = false;  // it can write a file: every ">" form but a descriptor copy or close
};

struct ShellCommand {
    std::string raw;  // its text, trimmed
    bool runs = true;  // false: words that are read but not run (a for list, case patterns, [[ … ]], a function name)
    std::vector<ShellWord> words;
    std::vector<ShellRedirection> redirections;
};

struct ShellScript {
    std::vector<ShellCommand> commands;   // in order; compound commands are read as their parts
    std::vector<std::string> substitutions;  // texts run by "$(…)", backquotes, "<(…)", ">(…)", "$((…))"
    std::vector<std::string> here_documents;  // bodies of here-documents
    bool parameter_braces = false;  // "${" outside single quotes
    std::vector<std::string> functions;  // names of the functions it defines
    bool fork_bomb = false;  // a function calls itself in a pipeline or in the background
    bool complete = true;  // false: an unterminated quote or substitution, or a form not read
    std::string without_comments;  // the text with its comments removed (line feeds kept)
};

ShellScript read_shell(std::string_view text);

}  // namespace vorn::agent
