// The worker's limits, tried in a child process of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "xad/detail/sandbox.h"
#include "xad_fixtures.h"

namespace {

// In the sandbox: reading works; writing, creating, renaming, removing and
// running programs are refused.
[[noreturn]] void TryInSandbox(const std::string& existing, const std::string& created)
{
    xad::EnterSandbox();
    int reading = open(existing.c_str(), O_RDONLY);
    int writing = open(existing.c_str(), O_WRONLY);
    int creating = open(created.c_str(), O_WRONLY | O_CREAT, 0600);
    bool refused = writing < 0 && creating < 0 && errno == EPERM;
    bool noRename = rename(existing.c_str(), created.c_str()) != 0 && errno == EPERM;
    bool noUnlink = unlink(existing.c_str()) != 0 && errno == EPERM;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    bool noExec = execv("/bin/true", argv) != 0 && errno == EPERM;
    std::_Exit(reading >= 0 && refused && noRename && noUnlink && noExec ? 0 : 1);
}

TEST(Sandbox, WorkerCanReadButNotWrite)
{
    xad_test::ScratchDir dir;
    std::string existing = dir / "existing";
    xad_test::WriteFile(existing, "data");
    std::string created = dir / "created";
    EXPECT_EXIT(TryInSandbox(existing, created), testing::ExitedWithCode(0), "");
    EXPECT_EQ(xad_test::ReadFile(existing), "data");
    EXPECT_FALSE(xad_test::PathExists(created));
}

}  // namespace
