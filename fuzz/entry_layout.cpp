// The containment rule, the directory chain and the output path over an
// entry name, laid out into a scratch destination. The first byte of the
// input lengthens the destination, the rest is the name. Every directory
// created and every output path formed must lie inside the destination.
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/entry_layout.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// The scratch root holds one directory, "outer", which holds the
// destinations: a name that climbed out by one or two levels would show in
// the walk of the root.
struct Layout {
    fuzz::Scratch scratch;
    fs::path outer = scratch.Root() / "outer";
    Layout() { fs::create_directory(outer); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Layout layout;
    if (size == 0 || size > 512)
        return -1;
    using namespace quillobrandex;
    // Destinations of up to about 150 characters reach the length limits.
    const std::size_t padding = data[0] % 128;
    const fs::path destination = layout.outer / ("d" + std::string(padding, 'p'));
    fs::create_directory(destination);
    const std::string destinationText = destination.string() + "/";
    const std::string name(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

    const bool contained = EntryNameIsContained(name.c_str());
    const bool fits = EntryFitsDestination(destinationText.c_str(), name.c_str());
    std::string split = name;
    const LONG components = CreateEntryDirs(destinationText.c_str(), split.data());
    fuzz::Check(components >= 0 && components <= static_cast<LONG>(kMaxComponents), "a component count out of range");
    if (!contained || !fits) {
        fuzz::Check(components == 0, "a refused name made directories");
        fuzz::Check(fs::is_empty(destination), "a refused name left something behind", name);
    } else {
        char outputPath[kEntryNameSize];
        FormOutputPath(outputPath, destinationText.c_str(), name.c_str());
        fuzz::Check(strnlen(outputPath, kEntryNameSize) < kEntryNameSize, "an output path without its end");
        fuzz::Check(std::strncmp(outputPath, destinationText.c_str(), destinationText.size()) == 0,
                    "an output path that does not begin with the destination", outputPath);
        fuzz::Check(fuzz::LiesWithin(outputPath, destination), "an output path outside the destination", outputPath);
    }
    fuzz::CheckTree(layout.scratch.Root(), destination);
    fuzz::Empty(layout.outer);
    return 0;
}
