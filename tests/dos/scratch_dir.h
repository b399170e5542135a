// A private scratch directory for a test, with the user's runtime and
// configuration directories pointed into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
        std::filesystem::create_directory(runtime_);
        Keep("XDG_RUNTIME_DIR", savedRuntime_);
        Keep("XDG_CONFIG_HOME", savedConfig_);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    ~ScratchDirs()
    {
        Restore("XDG_RUNTIME_DIR", savedRuntime_);
        Restore("XDG_CONFIG_HOME", savedConfig_);
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    ScratchDirs(const ScratchDirs&) = delete;
    ScratchDirs& operator=(const ScratchDirs&) = delete;

    const std::string& root() const { return root_; }
    const std::string& runtime() const { return runtime_; }
    const std::string& config() const { return config_; }

private:
    static void Keep(const char* name, std::optional<std::string>& saved)
    {
        if (const char* value = std::getenv(name))
            saved = value;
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
    std::optional<std::string> savedRuntime_;
    std::optional<std::string> savedConfig_;
};

}  // namespace qbx_test
