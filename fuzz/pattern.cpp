// The pattern matcher over a pattern and a name: the input up to its first
// NUL is the pattern, the rest the name.
#include <string>

#include "asl/asl.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return -1;
    auto [pattern, name] = fuzz::SplitAtNul(data, size);
    LONG result = MatchAslPattern(pattern.c_str(), name.c_str());
    fuzz::Check(result == -1 || result == 0 || result == 1, "an answer other than -1, 0, 1");
    // "~(x)" matches exactly the names that x does not, within the lengths
    // the matcher takes.
    std::string complement = "~(" + pattern + ")";
    if (result != -1 && name.size() <= 1024 && complement.size() <= 256) {
        // (A quote that ends the pattern takes the ")" as it stands.)
        LONG inverse = MatchAslPattern(complement.c_str(), name.c_str());
        fuzz::Check(inverse == -1 || inverse == 1 - result, "~(x) does not complement x", pattern + " / " + name);
    }
    return 0;
}
