#pragma once
// Real archives built in the test with libarchive: entries of any kind and name, including
// the ones an unpacker must refuse.

#include <string>
#include <vector>

namespace vorn::test {

struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    Kind kind = Kind::File;
    std::string path;
    std::string content;  // a file's bytes
    std::string target;   // a link's target
    unsigned mode = 0644;

    static ArchiveEntry file(std::string path, std::string content, unsigned mode = 0644) {
        return {Kind::File, std::move(path), std::move(content), {}, mode};
    }
    static ArchiveEntry folder(std::string path) { return {Kind::Folder, std::move(path), {}, {}, 0755}; }
    static ArchiveEntry symlink(std::string path, std::string target) {
        return {Kind::Symlink, std::move(path), {}, std::move(target), 0777};
    }
    static ArchiveEntry hardlink(std::string path, std::string target) {
        return {Kind::Hardlink, std::move(path), {}, std::move(target), 0644};
    }
    static ArchiveEntry fifo(std::string path) { return {Kind::Fifo, std::move(path), {}, {}, 0644}; }
};

enum class ArchiveFormat { TarGz, Zip };

// The archive's bytes.
std::string build_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format = ArchiveFormat::TarGz);

}  // namespace vorn::test
