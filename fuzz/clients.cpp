// Every client through the library's public calls: the input is written
// as an archive file, listed with xadGetInfo and each entry unpacked with
// xadFileUnArc to its own path in a scratch directory. The worker runs on a
// thread of this process, so that the sanitizers see the decoders; nothing
// may appear outside the output directory.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "xad/detail/worker_thread.h"
#include "xad/xad_settings.h"
#include "xad/xadmaster.h"

namespace {

namespace fs = std::filesystem;

constexpr ULONG kMaxEntriesUnpacked = 64;
// Entries that declare more are left out, and no file written grows beyond
// the limit: a small archive may hold gigabytes of zeros.
constexpr std::uint64_t kMaxEntrySize = 8u << 20;
constexpr rlim_t kMaxFileSize = 16u << 20;

struct Place {
    fuzz::Scratch scratch;
    fs::path archive = scratch.Root() / "archive";
    fs::path out = scratch.Root() / "out";
    Place()
    {
        fs::create_directory(out);
        xadSetWorkerStarter(&xad::StartWorkerThread);
        // A write past the limit fails with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{kMaxFileSize, kMaxFileSize};
        fuzz::Check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
    }
};

// With the program's own flags, beneath the output directory as its drawer.
void Unpack(xadArchiveInfo* ai, const fs::path& out, const char* prefix)
{
    const std::string drawer = out.string() + "/";
    ULONG n = 0;
    for (xadFileInfo* fi = ai->xai_FileInfo; fi && n < kMaxEntriesUnpacked; fi = fi->xfi_Next, ++n) {
        if (fi->xfi_Size > kMaxEntrySize)
            continue;
        std::string path = drawer + prefix + std::to_string(fi->xfi_EntryNumber);
        (void)xadFileUnArc(ai, XAD_OUTFILENAME, path.c_str(), XAD_OUTDRAWER, drawer.c_str(), XAD_ENTRYNUMBER,
                           fi->xfi_EntryNumber, XAD_NOKILLPARTIAL, TRUE, XAD_OVERWRITE, TRUE, TAG_DONE);
    }
}

// Lists the archive and unpacks its entries, each to its own path below
// the output directory; whether any entry is encrypted.
bool ListAndUnpack(const Place& place, const char* password)
{
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, nullptr);
    fuzz::Check(ai != nullptr, "xadAllocObject");
    bool encrypted = false;
    LONG error = password ? xadGetInfo(ai, XAD_INFILENAME, place.archive.c_str(), XAD_PASSWORD, password, TAG_DONE)
                          : xadGetInfo(ai, XAD_INFILENAME, place.archive.c_str(), TAG_DONE);
    if (error == XADERR_OK) {
        for (xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next)
            encrypted = encrypted || (fi->xfi_Flags & XADFIF_CRYPTED) != 0;
        Unpack(ai, place.out, password ? "p" : "e");
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, nullptr);
    return encrypted || error == XADERR_PASSWORD;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Place place;
    {
        std::ofstream file(place.archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        fuzz::Check(file.good(), "writing the archive");
    }
    // Without a password, and again with the seeds' one when anything is
    // encrypted.
    if (ListAndUnpack(place, nullptr))
        (void)ListAndUnpack(place, "password");
    // Each input afresh: no archive kept, and a worker that hangs shows here.
    xadStopWorker();
    xad::JoinWorkerThreads();
    fuzz::CheckTree(place.scratch.Root(), place.out, place.archive);
    fuzz::Empty(place.out);
    return 0;
}
