#include "bench_archives.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "bench_tools.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Bump when the content or the recipes change, so old caches are not used.
constexpr const char* kRecipeVersion = "v1";

const char* const kIds[] = {"tiny.zip", "tiny.7z", "mid.zip", "mid.7z", "mid.lzh", "large.zip", nullptr};

// splitmix64: the same sequence on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const char* const kWords[] = {
    "archive", "entry",  "drawer",  "volume",  "unpack", "library", "system", "window",  "list",  "name",
    "stream",  "header", "block",   "file",    "path",   "object",  "class",  "method",  "tag",   "value",
    "the",     "of",     "and",     "to",      "in",     "is",      "for",    "with",    "on",    "as",
    "data",    "bytes",  "length",  "offset",  "size",   "crc",     "table",  "chain",   "solid", "packed",
};

// Text-like bytes: words, spaces and line breaks, compressible as prose is.
std::string Prose(Random& random, std::size_t size)
{
    std::string text;
    text.reserve(size + 16);
    std::size_t line = 0;
    while (text.size() < size) {
        const char* word = kWords[random.below(std::size(kWords))];
        text += word;
        line += std::char_traits<char>::length(word) + 1;
        if (line > 64) {
            text += '\n';
            line = 0;
        } else {
            text += ' ';
        }
    }
    text.resize(size);
    return text;
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// One fixed time on every file, so the archives do not depend on when they
// were made.
void StampFixedTime(const fs::path& path)
{
    const timespec times[2] = {{1577880000, 0}, {1577880000, 0}};  // 2020-01-01 12:00 UTC
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct TreeRecipe {
    const char* name;
    std::size_t files;
    std::size_t perDir;
    std::size_t minSize;
    std::size_t spread;
    std::uint64_t seed;
};

// Writes the tree and a list of its files, in archive order; the archivers
// are handed the list, so they store the files alone, without directory
// entries.
fs::path MakeTree(const TreeRecipe& recipe)
{
    const fs::path root = fs::path(CacheDir()) / (std::string("src-") + recipe.name);
    const fs::path list = root.string() + ".list";
    const fs::path done = root.string() + ".done-" + kRecipeVersion;
    if (fs::exists(done))
        return root;
    fs::remove_all(root);
    Random random{recipe.seed};
    std::ofstream names(list, std::ios::trunc);
    for (std::size_t i = 0; i < recipe.files; ++i) {
        char dir[32];
        char file[64];
        std::snprintf(dir, sizeof dir, "d%04zu", i / recipe.perDir);
        std::snprintf(file, sizeof file, "%s/f%06zu.txt", dir, i);
        if (i % recipe.perDir == 0)
            fs::create_directories(root / dir);
        const std::size_t size = recipe.minSize + random.below(recipe.spread + 1);
        WriteFile(root / file, Prose(random, size));
        StampFixedTime(root / file);
        names << file << '\n';
    }
    for (std::size_t d = 0; d * recipe.perDir < recipe.files; ++d) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "d%04zu", d);
        StampFixedTime(root / dir);
    }
    names.close();
    WriteFile(done, "");
    return root;
}

// Mixed data as a disk or a mailbox holds it: prose over a large vocabulary
// of words in Zipf's proportions, binary records (counters, time stamps, a
// drifting measurement, flags), and stretches of noise as compressed or
// encrypted files bring. LZMA2 at -mx=5 packs it about 3:1.
class MixedData {
public:
    explicit MixedData(std::uint64_t seed) : random_{seed}
    {
        static const char* const kSyllables[] = {"ka", "to", "re",  "mi", "an",  "sel", "dor", "vi", "lu", "pen",
                                                 "ta", "or", "ex",  "qui", "bra", "ne", "st",  "ar", "ion", "ed"};
        double total = 0;
        for (int i = 0; i < 8192; ++i) {
            std::string word;
            for (std::size_t k = 1 + random_.below(4); k > 0; --k)
                word += kSyllables[random_.below(std::size(kSyllables))];
            words_.push_back(word);
            total += 1.0 / (i + 1);
            cumulative_.push_back(total);
        }
    }

    // The next `size` bytes, in stretches of 4 to 64 KiB of one kind each.
    std::string Next(std::size_t size)
    {
        std::string out;
        out.reserve(size);
        while (out.size() < size) {
            const std::size_t stretch = std::min(size - out.size(), 4096 + random_.below(60000));
            const std::size_t pick = random_.below(100);
            if (pick < 55)
                Text(out, stretch);
            else if (pick < 92)
                Records(out, stretch);
            else
                Noise(out, stretch);
        }
        return out;
    }

private:
    const std::string& Word()
    {
        const double x = static_cast<double>(random_.next() >> 11) / 9007199254740992.0 * cumulative_.back();
        const auto found = std::lower_bound(cumulative_.begin(), cumulative_.end(), x);
        return words_[std::min<std::size_t>(found - cumulative_.begin(), words_.size() - 1)];
    }

    void Text(std::string& out, std::size_t size)
    {
        std::size_t line = 0;
        bool sentence = true;
        while (size > 0) {
            std::string word = random_.below(40) == 0 ? std::to_string(random_.below(100000)) : Word();
            if (sentence)
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            const std::size_t end = random_.below(12);
            word += end == 0 ? ". " : end == 1 ? ", " : " ";
            sentence = end == 0;
            line += word.size();
            if (line > 72) {
                word.back() = '\n';
                line = 0;
            }
            const std::size_t n = std::min(size, word.size());
            out.append(word, 0, n);
            size -= n;
        }
    }

    void Records(std::string& out, std::size_t size)
    {
        while (size > 0) {
            stamp_ += static_cast<std::uint32_t>(random_.below(30));
            level_ += (static_cast<double>(random_.below(2001)) - 1000) / 100.0;
            const float level = static_cast<float>(level_);
            std::uint32_t record[8] = {counter_++, stamp_, static_cast<std::uint32_t>(random_.below(16)), 0,
                                       0x00010000u | static_cast<std::uint32_t>(random_.below(8)),
                                       static_cast<std::uint32_t>(random_.next() & 0xFFFF), 0, 0xFFFFFFFFu};
            std::memcpy(&record[3], &level, sizeof level);
            const std::size_t n = std::min(size, sizeof record);
            out.append(reinterpret_cast<const char*>(record), n);
            size -= n;
        }
    }

    void Noise(std::string& out, std::size_t size)
    {
        while (size > 0) {
            const std::uint64_t value = random_.next();
            const std::size_t n = std::min(size, sizeof value);
            out.append(reinterpret_cast<const char*>(&value), n);
            size -= n;
        }
    }

    Random random_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;  // of the words' Zipf weights
    std::uint32_t counter_ = 0;
    std::uint32_t stamp_ = 1577880000;
    double level_ = 100;
};

// One file of kind `kind` and `total` bytes, written 1 MiB at a time.
fs::path MakeOneFileTree(const std::string& kind, const std::string& file, std::size_t total,
                         const std::function<std::string(std::size_t)>& next)
{
    const fs::path root = fs::path(CacheDir()) / ("src-" + kind);
    const fs::path done = root.string() + ".done-" + kRecipeVersion;
    if (fs::exists(done))
        return root;
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream out(root / file, std::ios::binary | std::ios::trunc);
    constexpr std::size_t kBlock = 1 << 20;
    for (std::size_t written = 0; written < total; written += kBlock) {
        const std::string block = next(std::min(kBlock, total - written));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + (root / file).string());
    StampFixedTime(root / file);
    std::ofstream(root.string() + ".list") << file << '\n';
    WriteFile(done, "");
    return root;
}

fs::path MakeLargeTree()
{
    Random random{0x5EED0500};
    return MakeOneFileTree("large", "large.txt", 500'000'000, [&](std::size_t size) { return Prose(random, size); });
}

fs::path MakeMixedTree()
{
    MixedData mixed(0x5EED0A55);
    return MakeOneFileTree("aes", "mixed.bin", 200'000'000, [&](std::size_t size) { return mixed.Next(size); });
}

const TreeRecipe kTiny = {"tiny", 100'000, 100, 80, 40, 0x5EED0100};
const TreeRecipe kMid = {"mid", 10'000, 100, 9 * 1024, 2 * 1024, 0x5EED0010};

// The archiver's command, run inside the tree, reading the file list.
std::string Recipe(const std::string& kind, const std::string& format, const std::string& archive,
                   const std::string& list)
{
    if (kind == "aes")
        return std::string("7zz a -bd -t7z -m0=lzma2 -mx=5 -mhe=on -p") + kArchivePassword + " '" + archive +
               "' '@" + list + "'";
    if (format == "zip")
        return "zip -q -X -D '" + archive + "' -@ < '" + list + "'";
    if (format == "7z")
        return "7zz a -bd -ms=on '" + archive + "' '@" + list + "'";
    return "xargs -a '" + list + "' jlha aq '" + archive + "'";
}

BenchArchive Make(const std::string& id)
{
    const std::string kind = id.substr(0, id.find('.'));
    const std::string extension = id.substr(id.find('.') + 1);
    const std::string format = extension == "lzh" ? "lha" : extension;
    const bool oneFile = kind == "large" || kind == "aes";
    const fs::path tree = kind == "large" ? MakeLargeTree()
                          : kind == "aes" ? MakeMixedTree()
                                          : MakeTree(kind == "tiny" ? kTiny : kMid);
    const std::size_t entries = oneFile ? 1 : (kind == "tiny" ? kTiny.files : kMid.files);
    const fs::path archive = fs::path(CacheDir()) / id;
    const fs::path done = archive.string() + ".done-" + kRecipeVersion;
    if (!fs::exists(done)) {
        const char* tool = format == "zip" ? "zip" : format == "7z" ? "7zz" : "jlha";
        if (!HaveProgram(tool))
            throw std::runtime_error(std::string(tool) + " is needed to make " + id);
        const fs::path partial = archive.string() + ".partial";
        fs::remove(partial);
        const std::string command =
            "cd '" + tree.string() + "' && " + Recipe(kind, format, partial.string(), tree.string() + ".list") + " >/dev/null";
        std::fprintf(stderr, "making %s ...\n", id.c_str());
        const int status = std::system(command.c_str());
        if (status != 0 || !fs::exists(partial))
            throw std::runtime_error("could not make " + id);
        fs::rename(partial, archive);
        WriteFile(done, "");
    }
    return {id, archive.string(), format, entries, format == "7z"};
}

}  // namespace

const std::string& CacheDir()
{
    static const std::string dir = [] {
        const fs::path path = fs::path(QBX_BENCH_CACHE);
        fs::create_directories(path);
        return path.string();
    }();
    return dir;
}

const BenchArchive& Archive(const std::string& id)
{
    static std::map<std::string, BenchArchive> made;
    auto found = made.find(id);
    if (found == made.end())
        found = made.emplace(id, Make(id)).first;
    return found->second;
}

const char* const* ArchiveIds()
{
    return kIds;
}

}  // namespace bench
