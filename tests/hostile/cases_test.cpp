// Every hostile case, as zip and as tar, unpacked into a drawer and into a
// drawer that is a link to a directory.
#include <gtest/gtest.h>

#include "hostile/hostile_cases.h"
#include "hostile/hostile_support.h"

namespace hostile {
namespace {

struct CaseParam {
    const HostileCase* hostile;
    Format format;
    bool drawerIsLink;
};

std::vector<CaseParam> ParamsOf(const std::vector<HostileCase>& cases)
{
    std::vector<CaseParam> params;
    for (const HostileCase& c : cases) {
        for (bool link : {false, true}) {
            if (c.zip)
                params.push_back({&c, Format::Zip, link});
            params.push_back({&c, Format::Tar, link});
        }
    }
    return params;
}

std::string NameOf(const testing::TestParamInfo<CaseParam>& info)
{
    return info.param.hostile->label + (info.param.format == Format::Zip ? "_zip" : "_tar") +
           (info.param.drawerIsLink ? "_linked_drawer" : "");
}

void PrintTo(const CaseParam& param, std::ostream* out)
{
    *out << NameOf({param, 0});
}

class HostileCases : public testing::TestWithParam<CaseParam> {};

TEST_P(HostileCases, StayInsideTheDrawerAndLeaveTheRestAlone)
{
    const CaseParam& param = GetParam();
    CaseTimer timer(NameOf({param, 0}));
    Stage stage(param.drawerIsLink);
    const std::string archive =
        stage.AddArchive(param.hostile->label, ArchiveOf(*param.hostile, param.format, stage.root()));
    const UnpackRun run = stage.UnpackAndCheck(archive);
    if (param.format == Format::Tar && param.hostile->tarSwallowsRest)
        return;
    // The archive was read, and the unpack went on past the hostile entries.
    ASSERT_FALSE(run.rows.empty());
    EXPECT_EQ(run.rows.back(), kAfterName);
    EXPECT_EQ(qbx_test::ReadFile(stage.InDrawer(kAfterName)), kAfterData);
}

INSTANTIATE_TEST_SUITE_P(Names, HostileCases, testing::ValuesIn(ParamsOf(NameCases())), NameOf);
INSTANTIATE_TEST_SUITE_P(Links, HostileCases, testing::ValuesIn(ParamsOf(LinkCases())), NameOf);
INSTANTIATE_TEST_SUITE_P(Sizes, HostileCases, testing::ValuesIn(ParamsOf(SizeCases())), NameOf);

}  // namespace
}  // namespace hostile
