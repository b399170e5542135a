#include "hostile/damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace hostile {

namespace {

struct Variant {
    std::string label;
    std::string bytes;
};

std::uint32_t SeedOf(const std::string& label)
{
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : label)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

std::vector<Variant> Damaged(const std::string& bytes, const std::string& label, Dose dose)
{
    std::vector<Variant> variants;
    const std::size_t size = bytes.size();
    const std::size_t step = std::max<std::size_t>(3, size / dose.cuts);
    for (std::size_t at = 0; at < size; at += step)
        variants.push_back({"cut at " + std::to_string(at), bytes.substr(0, at)});
    if (size > 0)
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

}  // namespace

void UnpackDamagedVariants(Stage& stage, const std::string& label, const std::string& bytes, const char* password,
                           Dose dose)
{
    for (const Variant& variant : Damaged(bytes, label, dose)) {
        SCOPED_TRACE(label + " " + variant.label + " of " + std::to_string(bytes.size()) + " bytes");
        CaseTimer timer(label + ", " + variant.label);
        stage.UnpackAndCheck(stage.AddArchive(label, variant.bytes), password);
        if (testing::Test::HasFailure())
            return;
        stage.Reset();
    }
}

}  // namespace hostile
