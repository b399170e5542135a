#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/exec.h"
#include "exec/resident.h"

namespace {

std::vector<std::string> g_trace;

void Record(CONST_STRPTR line)
{
    g_trace.emplace_back(line);
}

class LibraryTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_trace.clear();
        SetLibraryTrace(Record);
    }
    void TearDown() override
    {
        SetLibraryTrace(nullptr);
        ResetResidentLibraries();
    }
};

TEST_F(LibraryTable, EveryLibraryOpensAtTheMinimumItIsAskedFor)
{
    const std::pair<const char*, ULONG> needed[] = {
        {"dos.library", 39},     {"graphics.library", 0},  {"cybergraphics.library", 0}, {"intuition.library", 39},
        {"muimaster.library", 19}, {"utility.library", 0}, {"asl.library", 40},          {"xadmaster.library", 0},
    };
    for (const auto& [name, version] : needed) {
        Library* base = OpenLibrary(name, version);
        ASSERT_NE(base, nullptr) << name;
        EXPECT_STREQ(base->lib_Name, name);
        EXPECT_GE(base->lib_Version, version);
        CloseLibrary(base);
    }
}

TEST_F(LibraryTable, RefusesUnknownAndNewerThanResident)
{
    EXPECT_EQ(OpenLibrary("nosuch.library", 0), nullptr);
    EXPECT_EQ(OpenLibrary(nullptr, 0), nullptr);
    Library* dos = OpenLibrary("dos.library", 0);
    ASSERT_NE(dos, nullptr);
    EXPECT_EQ(OpenLibrary("dos.library", dos->lib_Version + 1u), nullptr);
    // Names are exact, as the system's are.
    EXPECT_EQ(OpenLibrary("DOS.library", 0), nullptr);
    CloseLibrary(dos);
}

TEST_F(LibraryTable, AbsentOrOlderLibrariesAndReset)
{
    SetResidentVersion("cybergraphics.library", RESIDENT_ABSENT);
    EXPECT_EQ(OpenLibrary("cybergraphics.library", 0), nullptr);
    SetResidentVersion("intuition.library", 38);
    EXPECT_EQ(OpenLibrary("intuition.library", 39), nullptr);
    Library* old = OpenLibrary("intuition.library", 38);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->lib_Version, 38);
    CloseLibrary(old);

    ResetResidentLibraries();
    Library* cgx = OpenLibrary("cybergraphics.library", 0);
    Library* intuition = OpenLibrary("intuition.library", 39);
    EXPECT_NE(cgx, nullptr);
    EXPECT_NE(intuition, nullptr);
    CloseLibrary(intuition);
    CloseLibrary(cgx);
}

TEST_F(LibraryTable, OpensAndClosesAreCountedAndTraced)
{
    Library* a = OpenLibrary("utility.library", 0);
    Library* b = OpenLibrary("utility.library", 36);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->lib_OpenCnt, 2);
    EXPECT_EQ(OpenLibrary("asl.library", 999), nullptr);
    CloseLibrary(b);
    CloseLibrary(a);
    EXPECT_EQ(a->lib_OpenCnt, 0);
    // Closing once too often, or nothing, leaves the count and the trace alone.
    CloseLibrary(a);
    CloseLibrary(nullptr);
    EXPECT_EQ(a->lib_OpenCnt, 0);

    EXPECT_EQ(g_trace, (std::vector<std::string>{
                           "open utility.library 0 ok",
                           "open utility.library 36 ok",
                           "open asl.library 999 null",
                           "close utility.library",
                           "close utility.library",
                       }));
}

}  // namespace
