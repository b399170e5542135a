// Every hostile case, as zip and as tar, unpacked into a drawer and into a
// drawer that is a link to a directory; then its damaged variants.
#include <gtest/gtest.h>

#include "hostile/damage.h"
#include "hostile/hostile_cases.h"
#include "hostile/hostile_support.h"

namespace hostile {
namespace {

// The suite's own archives are simple in form: fewer variants than those
// of real tools.
constexpr Dose kCaseDose{20, 12};

std::vector<Format> FormatsOf(const HostileCase& c)
{
    return c.zip ? std::vector<Format>{Format::Zip, Format::Tar} : std::vector<Format>{Format::Tar};
}

const char* NameOf(Format format)
{
    return format == Format::Zip ? "zip" : "tar";
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, StaysInsideTheDrawerWholeAndDamaged)
{
    const HostileCase& c = GetParam();
    for (Format format : FormatsOf(c)) {
        for (bool drawerIsLink : {false, true}) {
            const std::string label = c.label + " " + NameOf(format) + (drawerIsLink ? " into a linked drawer" : "");
            SCOPED_TRACE(label);
            CaseTimer timer(label);
            Stage stage(drawerIsLink);
            const UnpackRun run = stage.UnpackAndCheck(stage.AddArchive(c.label, ArchiveOf(c, format, stage.root())));
            if (format == Format::Tar && c.tarSwallowsRest)
                continue;
            // The archive was read, and the unpack went on past the hostile
            // entries.
            ASSERT_FALSE(run.rows.empty());
            EXPECT_EQ(run.rows.back(), kAfterName);
            EXPECT_EQ(qbx_test::ReadFile(stage.InDrawer(kAfterName)), kAfterData);
        }
    }
    if (HasFailure())
        return;  // damaged, the archive would only show the same fault again
    for (Format format : FormatsOf(c)) {
        Stage stage;
        UnpackDamagedVariants(stage, c.label + " " + NameOf(format), ArchiveOf(c, format, stage.root()), nullptr,
                              kCaseDose);
    }
}

std::string LabelOf(const testing::TestParamInfo<HostileCase>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Names, Hostile, testing::ValuesIn(NameCases()), LabelOf);
INSTANTIATE_TEST_SUITE_P(Links, Hostile, testing::ValuesIn(LinkCases()), LabelOf);
INSTANTIATE_TEST_SUITE_P(Sizes, Hostile, testing::ValuesIn(SizeCases()), LabelOf);

}  // namespace
}  // namespace hostile
