// Cabinets and cabinet sets: the input's first byte says into how many
// pieces (one to three) the rest is cut and which is opened; the next two
// bytes per further piece say where each cut falls. The pieces are written
// beside each other as s1.cab, s2.cab, s3.cab, and the chosen one is read
// through the cabinet client, which follows the names the headers give.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reader_target.h"

namespace {

struct Place {
    fuzz::Scratch scratch;
    int directory = open(scratch.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
};

std::string PieceName(unsigned index)
{
    return "s" + std::to_string(index + 1) + ".cab";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Place place;
    static const bool locale = (fuzz::UseUtf8Locale(), true);
    (void)locale;
    if (size < 1)
        return -1;
    const unsigned count = 1 + data[0] % 3;
    const unsigned chosen = (data[0] >> 2) % count;
    const std::size_t header = 1 + 2 * (count - 1);
    if (size < header)
        return -1;
    std::vector<std::size_t> lengths;
    std::size_t left = size - header;
    for (unsigned i = 0; i + 1 < count; ++i) {
        const std::size_t length = std::min<std::size_t>(left, data[1 + 2 * i] | (data[2 + 2 * i] << 8));
        lengths.push_back(length);
        left -= length;
    }
    lengths.push_back(left);
    const std::uint8_t* at = data + header;
    for (unsigned i = 0; i < 3; ++i)
        unlinkat(place.directory, PieceName(i).c_str(), 0);
    for (unsigned i = 0; i < count; ++i) {
        const int fd = openat(place.directory, PieceName(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fuzz::Check(fd >= 0, "creating a cabinet");
        fuzz::Check(posix::WriteAll(fd, at, lengths[i]), "writing a cabinet");
        close(fd);
        at += lengths[i];
    }
    const int fd = openat(place.directory, PieceName(chosen).c_str(), O_RDONLY | O_CLOEXEC);
    fuzz::Check(fd >= 0, "opening the chosen cabinet");
    unsigned char head[8] = {};
    if (pread(fd, head, sizeof head, 0) != sizeof head || !xad::kCabClient.recognise(head, sizeof head, 8)) {
        close(fd);
        return 0;
    }
    xad::Source source(fd, nullptr, PieceName(chosen), place.directory);
    LONG error = XADERR_OK;
    std::unique_ptr<xad::ArchiveReader> reader = xad::kCabClient.open(source, xad::Password{}, &error);
    fuzz::Check(!reader == (error != XADERR_OK), "an open whose reader and error disagree");
    if (!reader)
        return 0;
    fuzz::ReadEntries(*reader);
    return 0;
}
