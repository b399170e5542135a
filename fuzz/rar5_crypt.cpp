// RAR 5 encryption: the crypt header and encrypted headers, the view
// without encryption that libarchive reads, the decryption of file data and
// the checks of checksums and their MACs, with each password of the seeds.
#include "reader_target.h"
#include "xad/detail/rar5_reader.h"

namespace {

// Key derivations beyond 2^16 iterations would spend the run on SHA-256.
constexpr unsigned kMaxKdfLog = 16;

std::unique_ptr<xad::ArchiveReader> Open(xad::Source& source, const xad::Password& password, LONG* error)
{
    return xad::rar5::OpenArchive(source, password, kMaxKdfLog, error);
}

const xad::FormatClient kClient = {"rar5", xad::kRar5Client.recognise, &Open};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool locale = (fuzz::UseUtf8Locale(), true);
    (void)locale;
    unsigned char head[4096];
    std::size_t headLength = std::min(size, sizeof head);
    std::copy(data, data + headLength, head);
    if (!kClient.recognise(head, headLength, size))
        return -1;
    int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
    fuzz::Check(fd >= 0, "memfd_create");
    fuzz::Check(posix::WriteAll(fd, data, size), "writing the archive");
    if (fuzz::ReadArchive(kClient, dup(fd), xad::Password{})) {
        for (const char* password : {"password", "test"})
            (void)fuzz::ReadArchive(kClient, dup(fd), xad::Password{true, password});
    }
    close(fd);
    return 0;
}
