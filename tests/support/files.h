// Files and directories for tests: scratch directories, whole-file reads
// and writes, the tree below a directory, and the tools on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qbx_test {

// A fresh directory of the test's own, removed with its contents when the
// object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path with a trailing "/", as the drawer requester answers it.
    std::string drawer() const { return path_.string() + "/"; }
    // A path below the directory.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Every file and directory below `dir`, relative to it and sorted;
// directories end in "/".
std::vector<std::string> TreeOf(const std::filesystem::path& dir);

// TRUE when the named program is on PATH.
bool HaveTool(const char* name);

}  // namespace qbx_test
