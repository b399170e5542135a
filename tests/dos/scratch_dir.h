// A private scratch directory for a test, with the user's home, runtime,
// configuration and temporary directories pointed into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbx_test {

class ScratchDirs {
public:
    ScratchDirs()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbx-dos-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            root_ = pattern;
        runtime_ = root_ + "/run";
        config_ = root_ + "/config";
        home_ = root_ + "/home";
        tmp_ = root_ + "/tmp";
        for (const std::string* dir : {&runtime_, &home_, &tmp_})
            std::filesystem::create_directory(*dir);
        Point("XDG_RUNTIME_DIR", runtime_);
        Point("XDG_CONFIG_HOME", config_);
        Point("HOME", home_);
        Point("TMPDIR", tmp_);
    }
    ~ScratchDirs()
    {
        for (const auto& [name, value] : saved_)
            Restore(name, value);
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    ScratchDirs(const ScratchDirs&) = delete;
    ScratchDirs& operator=(const ScratchDirs&) = delete;

    const std::string& root() const { return root_; }
    const std::string& runtime() const { return runtime_; }
    const std::string& config() const { return config_; }
    const std::string& home() const { return home_; }
    const std::string& tmp() const { return tmp_; }

private:
    void Point(const char* name, const std::string& dir)
    {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        setenv(name, dir.c_str(), 1);
    }
    static void Restore(const char* name, const std::optional<std::string>& saved)
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

    std::string root_;
    std::string runtime_;
    std::string config_;
    std::string home_;
    std::string tmp_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace qbx_test
