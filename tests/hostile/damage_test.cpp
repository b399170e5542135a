// Archives of real tools, the committed fixtures and entries sharing one
// local header, each cut and flipped into damaged variants that are listed
// and unpacked row by row. (The suite's own cases are damaged with their
// tests; the million entries are not: each listing of those takes seconds.)
#include <gtest/gtest.h>

#include "hostile/damage.h"
#include "hostile/hostile_cases.h"
#include "support/files.h"

namespace hostile {
namespace {

// Real compressed data gets more variants than the suite's simple forms.
constexpr Dose kToolDose{96, 64};

TEST(Damage, EntriesSharingOneLocalHeader)
{
    Stage stage;
    UnpackDamagedVariants(stage, "overlapping entries", OverlapZip(16 << 10, 15), nullptr, Dose{24, 16});
}

class DamagedTool : public testing::TestWithParam<ToolRecipe> {};

TEST_P(DamagedTool, VariantsAreListedAndUnpackedHarmlessly)
{
    const ToolRecipe& recipe = GetParam();
    const std::string bytes = MadeByTool(recipe);
    if (bytes.empty())
        GTEST_SKIP() << recipe.tool << " is missing or cannot make this archive";
    Stage stage;
    UnpackDamagedVariants(stage, recipe.label, bytes, recipe.password.empty() ? nullptr : recipe.password.c_str(),
                          kToolDose);
}

INSTANTIATE_TEST_SUITE_P(Tools, DamagedTool, testing::ValuesIn(ToolRecipes()),
                         [](const testing::TestParamInfo<ToolRecipe>& info) { return info.param.label; });

class DamagedFixture : public testing::TestWithParam<Fixture> {};

TEST_P(DamagedFixture, VariantsAreListedAndUnpackedHarmlessly)
{
    const Fixture& fixture = GetParam();
    const std::string bytes = qbx_test::ReadFile(std::string(QBX_SOURCE_DIR) + "/" + fixture.path);
    ASSERT_FALSE(bytes.empty()) << fixture.path;
    Stage stage;
    UnpackDamagedVariants(stage, fixture.label, bytes, fixture.password.empty() ? nullptr : fixture.password.c_str(),
                          kToolDose);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedFixture, testing::ValuesIn(Fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) { return info.param.label; });

}  // namespace
}  // namespace hostile
