// Archive sets: the input's first three bytes say how its remainder is cut
// into the volumes of a set (which naming, how many volumes, which are
// missing, which one is opened); the pieces are written as files beside
// each other and the one chosen is read through the set layer and the
// clients, its directory and then each entry's data.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reader_target.h"
#include "xad/detail/volumes.h"

namespace {

constexpr std::size_t kHeader = 3;
constexpr unsigned kMaxPieces = 8;

// The names of each naming rule's volumes, volume 1 first; a zip set's
// last volume is the .zip.
std::string PieceName(unsigned naming, unsigned index, unsigned count)
{
    const std::string number = std::to_string(index + 1);
    switch (naming % 5) {
    case 0:
        return "a.7z.00" + number;
    case 1:
        return index + 1 == count ? "a.zip" : "a.z0" + number;
    case 2:
        return "a.part" + number + ".rar";
    case 3:
        return index == 0 ? std::string("a.rar") : "a.r0" + std::to_string(index - 1);
    default:
        return "a.zip.00" + number;
    }
}

struct Place {
    fuzz::Scratch scratch;
    int directory = open(scratch.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Place place;
    static const bool locale = (fuzz::UseUtf8Locale(), true);
    (void)locale;
    if (size < kHeader)
        return -1;
    const unsigned naming = data[0];
    const unsigned count = 2 + data[1] % (kMaxPieces - 1);
    const unsigned missing = data[2];  // one bit per volume
    const unsigned chosen = (data[1] >> 4) % count;
    data += kHeader;
    size -= kHeader;
    for (const std::string& name : place.written)
        unlinkat(place.directory, name.c_str(), 0);
    place.written.clear();
    const std::size_t piece = (size + count - 1) / count;
    for (unsigned i = 0; i < count; ++i) {
        if (i != chosen && (missing >> i) & 1)
            continue;
        const std::string name = PieceName(naming, i, count);
        const int fd = openat(place.directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fuzz::Check(fd >= 0, "creating a volume");
        const std::size_t from = std::min(size, i * piece);
        fuzz::Check(posix::WriteAll(fd, data + from, std::min(piece, size - from)), "writing a volume");
        close(fd);
        place.written.push_back(name);
    }
    const std::string name = PieceName(naming, chosen, count);
    const int fd = openat(place.directory, name.c_str(), O_RDONLY | O_CLOEXEC);
    fuzz::Check(fd >= 0, "opening the chosen volume");
    auto source = std::make_unique<xad::Source>(fd, nullptr, name, place.directory);
    LONG error = XADERR_OK;
    std::unique_ptr<xad::ArchiveReader> reader = xad::OpenArchiveSet(&source, xad::Password{}, &error);
    fuzz::Check(!reader == (error != XADERR_OK), "an open whose reader and error disagree");
    // The set's volumes lie one after another and cover it.
    std::uint64_t at = 0;
    for (const xad::Volume& v : source->Volumes()) {
        fuzz::Check(v.start == at, "a volume out of place");
        at += v.size;
    }
    fuzz::Check(at == source->Size(), "volumes that do not make up the set");
    if (!reader)
        return 0;
    fuzz::ReadEntries(*reader);
    return 0;
}
