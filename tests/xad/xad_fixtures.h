// Helpers of the archive library's tests: scratch directories, the tools
// that make archives, and whole XAD call sequences.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xad/xadmaster.h"

namespace xad_test {

// A fresh directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

bool HaveTool(const char* name);
// Runs a program (found on PATH) in `cwd` with its output discarded; its exit
// status, or -1 when it could not run.
int Run(const std::vector<std::string>& argv, const std::string& cwd = {});
// Runs python3 with a script and arguments.
int Python(const std::string& script, const std::vector<std::string>& args, const std::string& cwd = {});

void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);  // without following a final link
// The CRC-32 of `bytes`, and as eight hex digits.
std::uint32_t Crc32(std::string_view bytes);
std::string Crc32Hex(std::string_view bytes);

// A python3 script that writes a zip of stored entries with exact name
// bytes: arguments are the archive, then "hexname:flags:content" or
// "hexname:flags:content:octal-unix-mode" per entry.
extern const char* const kMakeZip;
std::string Hex(std::string_view bytes);

// Deterministic bytes that compress somewhat, like real data.
std::string SampleBytes(std::size_t size, unsigned seed);

// The corpus of real archives, or empty when it is absent.
std::string CorpusDir();

struct Listing {
    LONG error = -1;
    ULONG archiveFlags = 0;
    std::vector<std::string> names;
    std::vector<ULONG> flags;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> links;
};

// A whole listing sequence.
Listing List(const std::string& archive, const char* password = nullptr);
// A whole extraction sequence for one entry.
LONG Extract(const std::string& archive, ULONG entry, const std::string& out, const char* password = nullptr,
             bool overwrite = true, bool keepPartial = true);

// Sets the worker's timeout for one test.
class WorkerTimeout {
public:
    explicit WorkerTimeout(int ms);
    ~WorkerTimeout();

private:
    int previous_;
};

}  // namespace xad_test

#define XAD_REQUIRE_TOOL(tool)                                          \
    do {                                                                \
        if (!xad_test::HaveTool(tool))                                  \
            GTEST_SKIP() << (tool) << " is not installed";              \
    } while (0)

#define XAD_REQUIRE_CORPUS(dir)                                         \
    do {                                                                \
        if ((dir).empty())                                              \
            GTEST_SKIP() << "the archive corpus is absent";             \
    } while (0)
