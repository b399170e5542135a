// Every archive of the suite but the million entries (each listing of
// those takes seconds), those real tools make and the committed fixtures, cut at many offsets and with bytes flipped (seeded, so a
// failure names a variant that can be made again), each listed and every
// row unpacked.
#include <gtest/gtest.h>

#include <random>

#include "hostile/hostile_cases.h"
#include "hostile/hostile_support.h"
#include "support/files.h"

namespace hostile {
namespace {

struct DamageParam {
    std::string label;
    const HostileCase* hostile = nullptr;
    Format format = Format::Zip;
    const ToolRecipe* tool = nullptr;
    const Fixture* fixture = nullptr;
    bool overlap = false;
};

struct Variant {
    std::string label;
    std::string bytes;
};

// Variants per archive: the suite's own small archives are simple in form,
// those of real tools hold real compressed data and get more.
struct Dose {
    std::size_t cuts;
    std::size_t flipped;
};
constexpr Dose kCaseDose{24, 16};
constexpr Dose kToolDose{96, 64};

std::uint32_t SeedOf(const std::string& label)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : label)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

// Cut at offsets spread over the archive (at every few bytes of a small
// one), and with one to four bytes flipped at seeded random offsets.
std::vector<Variant> Damaged(const std::string& bytes, const std::string& label, Dose dose)
{
    std::vector<Variant> variants;
    const std::size_t size = bytes.size();
    const std::size_t step = std::max<std::size_t>(3, size / dose.cuts);
    for (std::size_t at = 0; at < size; at += step)
        variants.push_back({"cut at " + std::to_string(at), bytes.substr(0, at)});
    variants.push_back({"cut at " + std::to_string(size - 1), bytes.substr(0, size - 1)});
    std::mt19937 random(SeedOf(label));
    for (std::size_t v = 0; v < dose.flipped && size > 0; ++v) {
        Variant variant{"flipped at", bytes};
        const unsigned flips = 1 + random() % 4;
        for (unsigned f = 0; f < flips; ++f) {
            const std::size_t at = random() % size;
            variant.bytes[at] = static_cast<char>(variant.bytes[at] ^ (1 + random() % 255));
            variant.label += " " + std::to_string(at);
        }
        variants.push_back(std::move(variant));
    }
    return variants;
}

std::vector<DamageParam> AllArchives()
{
    std::vector<DamageParam> params;
    for (const auto* table : {&NameCases(), &LinkCases(), &SizeCases()}) {
        for (const HostileCase& c : *table) {
            if (c.zip)
                params.push_back({c.label + "_zip", &c, Format::Zip});
            params.push_back({c.label + "_tar", &c, Format::Tar});
        }
    }
    for (const ToolRecipe& recipe : ToolRecipes())
        params.push_back({recipe.label, nullptr, Format::Zip, &recipe});
    for (const Fixture& fixture : Fixtures())
        params.push_back({fixture.label, nullptr, Format::Zip, nullptr, &fixture});
    params.push_back({"overlapping_entries_zip", nullptr, Format::Zip, nullptr, nullptr, true});
    return params;
}

void PrintTo(const DamageParam& param, std::ostream* out)
{
    *out << param.label;
}

class Damage : public testing::TestWithParam<DamageParam> {};

TEST_P(Damage, EveryVariantIsListedAndUnpackedHarmlessly)
{
    const DamageParam& param = GetParam();
    Stage stage;
    std::string bytes;
    std::string password;
    Dose dose = kToolDose;
    if (param.hostile) {
        bytes = ArchiveOf(*param.hostile, param.format, stage.root());
        dose = kCaseDose;
    } else if (param.overlap) {
        bytes = OverlapZip(16 << 10, 15);  // small: each copy it would unpack is written
        dose = kCaseDose;
    } else if (param.tool) {
        bytes = MadeByTool(*param.tool);
        password = param.tool->password;
        if (bytes.empty())
            GTEST_SKIP() << param.tool->tool << " is missing or cannot make this archive";
    } else {
        bytes = qbx_test::ReadFile(std::string(QBX_SOURCE_DIR) + "/" + param.fixture->path);
        password = param.fixture->password;
        ASSERT_FALSE(bytes.empty()) << param.fixture->path;
    }
    for (const Variant& variant : Damaged(bytes, param.label, dose)) {
        SCOPED_TRACE(variant.label + " of " + std::to_string(bytes.size()) + " bytes");
        CaseTimer timer(param.label + ", " + variant.label);
        stage.UnpackAndCheck(stage.AddArchive(param.label, variant.bytes), password.empty() ? nullptr : password.c_str());
        if (HasFailure())
            break;  // one damaged variant tells the fault; the rest would repeat it
        stage.Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(All, Damage, testing::ValuesIn(AllArchives()),
                         [](const testing::TestParamInfo<DamageParam>& info) { return info.param.label; });

}  // namespace
}  // namespace hostile
