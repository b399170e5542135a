// 7z AES-256 decryption beside the LZMA2 decompression it feeds, on one
// 200 MB entry, with 7-Zip decoding the same archive in the same run:
//
//   taskset -c 11-14 build/default/bench/encrypted_7z_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
//
// The archive, aes.7z, is made once into the cache folder (bench_archives.h)
// from one file of 200 MB of mixed data (src-aes/mixed.bin), inside the
// folder of that file, by
//
//   7zz a -bd -t7z -m0=lzma2 -mx=5 -mhe=on -pPASSWORD aes.7z @src-aes.list
//
// which gives one folder, LZMA2 then AES-256, about 3:1, with the header
// encrypted too. bsdtar has no row: libarchive 3.6 cannot decrypt 7z.
//
// Our rows run 7-Zip's decoding to /dev/null in the same iterations and give
// the ratio of our time to its (ratio_vs_7zz_mmt1: one thread; ratio_vs_7zz:
// its default threads, as many as the cores it may run on).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_archives.h"
#include "bench_tools.h"
#include "xad/detail/crypto.h"
#include "xad/detail/sevenzip_coders.h"
#include "xad/xadmaster.h"

namespace fs = std::filesystem;
namespace sz = xad::sevenzip;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// QBX_BENCH_OURS_ONLY=1 leaves 7-Zip out, for profiling our side alone.
bool OursOnly()
{
    static const bool only = std::getenv("QBX_BENCH_OURS_ONLY") != nullptr;
    return only;
}

// The block the 7z reader hands on, and the piece the AES coder decrypts.
constexpr std::size_t kBlock = 1u << 16;

std::unique_ptr<xad::Source> OpenSource(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return std::make_unique<xad::Source>(fd, nullptr);
}

xad::Password ThePassword()
{
    return xad::Password{true, bench::kArchivePassword};
}

std::uint32_t FileCrc(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uLong crc = crc32_z(0, nullptr, 0);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<std::size_t>(in.gcount()));
    return static_cast<std::uint32_t>(crc);
}

// The archive, its one folder as the header gives it, and what the source
// file holds.
struct Subject {
    const bench::BenchArchive& archive = bench::Archive("aes.7z");
    std::string sourceFile = bench::CacheDir() + "/src-aes/mixed.bin";
    std::uint64_t unpacked = fs::file_size(sourceFile);
    std::uint32_t crc = FileCrc(sourceFile);
    Bytes header;
    std::vector<sz::FolderLayout> folders;
    const sz::CoderInfo* aes = nullptr;

    Subject()
    {
        auto source = OpenSource(archive.path);
        if (sz::ReadFolders(*source, ThePassword(), &header, &folders) != XADERR_OK || folders.size() != 1 ||
            folders[0].packSizes.size() != 1)
            throw std::runtime_error(archive.path + " is not one folder of one packed stream");
        for (const sz::CoderInfo& coder : folders[0].coders)
            if (coder.id == sz::kCoderAes)
                aes = &coder;
        if (!aes)
            throw std::runtime_error(archive.path + " is not encrypted");
    }
    const sz::FolderLayout& Folder() const { return folders[0]; }
    std::uint64_t Packed() const { return Folder().packSizes[0]; }
};

const Subject& TheSubject()
{
    static const Subject subject;
    return subject;
}

// 7-Zip with the password on the archive, its output discarded.
bench::ProgramRun SevenZip(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"7zz"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(std::string("-p") + bench::kArchivePassword);
    argv.push_back(TheSubject().archive.path);
    return bench::RunProgram(argv);
}

const std::vector<std::string> kExtractOneThread = {"x", "-so", "-mmt=1"};
const std::vector<std::string> kExtract = {"x", "-so"};

// 7-Zip's single-threaded and default decoding, timed beside one of ours.
struct Yardstick {
    double oneThread = 0;
    double threads = 0;

    // False when 7-Zip fails.
    bool Run()
    {
        if (OursOnly())
            return true;
        const bench::ProgramRun one = SevenZip(kExtractOneThread);
        const bench::ProgramRun many = SevenZip(kExtract);
        oneThread += one.seconds;
        threads += many.seconds;
        return one.status == 0 && many.status == 0;
    }
    void Report(benchmark::State& state, double ours) const
    {
        if (ours <= 0 || oneThread <= 0)
            return;
        state.counters["ratio_vs_7zz_mmt1"] = ours / oneThread;
        state.counters["ratio_vs_7zz"] = ours / threads;
    }
};

void ReportRate(benchmark::State& state, const char* name, std::uint64_t bytes, double seconds)
{
    if (seconds > 0)
        state.counters[name] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}

// ---- (a) AES-256-CBC alone, over the folder's packed bytes in memory -------

void BM_AesCbc(benchmark::State& state)
{
    const Subject& s = TheSubject();
    const auto piece = static_cast<std::size_t>(state.range(0));
    Bytes packed(static_cast<std::size_t>(s.Packed()));
    if (!OpenSource(s.archive.path)->ReadExact(packed.data(), packed.size(), s.Folder().packOffsets[0])) {
        state.SkipWithError("cannot read the packed stream");
        return;
    }
    sz::AesProperties properties;
    if (!sz::ReadAesProperties(*s.aes, properties)) {
        state.SkipWithError("AES properties do not hold together");
        return;
    }
    const auto deriving = Clock::now();
    const xad::crypto::Secret key =
        sz::DeriveKey(xad::crypto::ByteView(properties.salt, properties.saltSize), bench::kArchivePassword,
                      properties.cycles);
    state.counters["key_derivation_ms"] = Since(deriving) * 1000;
    state.counters["cycles_log2"] = properties.cycles;
    const std::size_t whole = packed.size() - packed.size() % xad::crypto::kAesBlockSize;
    Bytes work(packed.size());
    double seconds = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), packed.data(), packed.size());
        const auto start = Clock::now();
        xad::crypto::AesCbcDecryptor aes(key.View(), properties.iv);
        for (std::size_t at = 0; at < whole; at += piece)
            aes.Decrypt(xad::crypto::ByteSpan(work.data() + at, std::min(piece, whole - at)));
        const double taken = Since(start);
        state.SetIterationTime(taken);
        seconds += taken;
        // LZMA2's first chunk resets the dictionary: a wrong key shows here.
        if (work[0] != 0x01 && work[0] < 0xE0) {
            state.SkipWithError("the packed stream does not decrypt to LZMA2");
            break;
        }
    }
    ReportRate(state, "packed_MB_per_s", whole, seconds);
    state.counters["packed_MB"] = static_cast<double>(s.Packed()) / 1e6;
}

// ---- (b) the whole folder through our coders: AES, then LZMA2 --------------

// Decodes the folder in the reader's blocks, its CRC-32 taken as the reader
// takes it into *crc; XADERR_OK or the error.
LONG DecodeFolder(const Subject& s, std::uint32_t* crc)
{
    auto source = OpenSource(s.archive.path);
    sz::Keys keys(ThePassword());
    LONG error = XADERR_OK;
    std::unique_ptr<sz::Stream> stream = sz::OpenFolder(*source, s.Folder(), keys, &error);
    if (!stream)
        return error;
    Bytes block(kBlock);
    uLong sum = crc32_z(0, nullptr, 0);
    for (long n; (n = stream->Read(block.data(), block.size(), &error)) != 0;) {
        if (n < 0)
            return error;
        sum = crc32_z(sum, block.data(), static_cast<std::size_t>(n));
    }
    *crc = static_cast<std::uint32_t>(sum);
    return XADERR_OK;
}

void BM_DecodeFolder(benchmark::State& state)
{
    const Subject& s = TheSubject();
    bench::WarmPageCache(s.archive.path);
    double ours = 0;
    Yardstick sevenZip;
    for (auto _ : state) {
        bench::ResetPeakMemory();
        const auto start = Clock::now();
        std::uint32_t crc = 0;
        const LONG result = DecodeFolder(s, &crc);
        const double seconds = Since(start);
        state.SetIterationTime(seconds);
        ours += seconds;
        state.counters["peak_MiB_self"] = bench::PeakMiBSelf();
        if (result != XADERR_OK || crc != s.crc) {
            state.SkipWithError(result != XADERR_OK ? xadGetErrorText(result)
                                                    : "the decoded folder differs from its source");
            break;
        }
        if (!sevenZip.Run()) {
            state.SkipWithError("7zz failed");
            break;
        }
    }
    ReportRate(state, "MB_per_s", s.unpacked, ours);
    ReportRate(state, "packed_MB_per_s", s.Packed(), ours);
    sevenZip.Report(state, ours);
}

// ---- (c) the entry through the archive library, its worker included --------

// The program's sequence for one entry, with its tags: read the directory
// with the password, then write the entry beneath the drawer, replacing what
// is there.
LONG UnpackEntry(const std::string& drawer, const std::string& output)
{
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    if (!ai)
        return XADERR_NOMEMORY;
    LONG result = xadGetInfo(ai, XAD_INFILENAME, TheSubject().archive.path.c_str(), XAD_PASSWORD,
                             bench::kArchivePassword, TAG_DONE);
    if (result == XADERR_OK) {
        result = xadFileUnArc(ai, XAD_OUTFILENAME, output.c_str(), XAD_OUTDRAWER, drawer.c_str(), XAD_ENTRYNUMBER,
                              1, XAD_NOKILLPARTIAL, TRUE, XAD_OVERWRITE, TRUE, TAG_DONE);
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, TAG_DONE);
    return result;
}

void BM_UnArc(benchmark::State& state)
{
    const Subject& s = TheSubject();
    bench::WarmPageCache(s.archive.path);
    const std::string drawer = bench::CacheDir() + "/out-aes/";
    const std::string output = drawer + "mixed.bin";
    bench::RemoveTree(drawer);
    fs::create_directories(drawer);
    // The worker starts with the first sequence, as in the program.
    if (LONG listed = UnpackEntry(drawer, output); listed != XADERR_OK) {
        state.SkipWithError(("xadFileUnArc: " + std::string(xadGetErrorText(listed))).c_str());
        return;
    }
    if (!bench::SameBytes(output, s.sourceFile)) {
        state.SkipWithError("the unpacked entry differs from its source");
        return;
    }
    double ours = 0;
    Yardstick sevenZip;
    for (auto _ : state) {
        fs::remove(output);
        bench::ResetPeakMemory();
        const auto start = Clock::now();
        const LONG result = UnpackEntry(drawer, output);
        const double seconds = Since(start);
        state.SetIterationTime(seconds);
        ours += seconds;
        state.counters["peak_MiB_self"] = bench::PeakMiBSelf();
        state.counters["peak_MiB_worker"] = bench::PeakMiBChildren();
        if (result != XADERR_OK) {
            state.SkipWithError(("xadFileUnArc: " + std::string(xadGetErrorText(result))).c_str());
            break;
        }
        if (!sevenZip.Run()) {
            state.SkipWithError("7zz failed");
            break;
        }
    }
    bench::RemoveTree(drawer);
    ReportRate(state, "MB_per_s", s.unpacked, ours);
    sevenZip.Report(state, ours);
}

// ---- (d), (e) 7-Zip alone -------------------------------------------------

void BM_SevenZip(benchmark::State& state, const std::vector<std::string>& arguments)
{
    const Subject& s = TheSubject();
    bench::WarmPageCache(s.archive.path);
    double seconds = 0, peak = 0;
    for (auto _ : state) {
        const bench::ProgramRun run = SevenZip(arguments);
        if (run.status != 0) {
            state.SkipWithError(("7zz exited with " + std::to_string(run.status)).c_str());
            break;
        }
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        peak = std::max(peak, run.peakMiB);
    }
    ReportRate(state, "MB_per_s", s.unpacked, seconds);
    ReportRate(state, "packed_MB_per_s", s.Packed(), seconds);
    state.counters["peak_MiB"] = peak;
}

void RegisterAll()
{
    for (const long piece : {1L << 16, 1L << 20})
        benchmark::RegisterBenchmark("Encrypted7z/aes_cbc_packed", BM_AesCbc)
            ->Arg(piece)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Encrypted7z/decode_folder", BM_DecodeFolder)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Encrypted7z/xadFileUnArc", BM_UnArc)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    if (OursOnly())
        return;
    const std::pair<const char*, std::vector<std::string>> tools[] = {
        {"Encrypted7z/7zz_x_so_mmt1", kExtractOneThread},
        {"Encrypted7z/7zz_x_so", kExtract},
        {"Encrypted7z/7zz_t_mmt1", {"t", "-mmt=1"}},
    };
    for (const auto& [name, arguments] : tools)
        benchmark::RegisterBenchmark(name, BM_SevenZip, arguments)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!bench::HaveProgram("7zz")) {
        std::fprintf(stderr, "7zz is needed to make the archive and to compare with\n");
        return 1;
    }
    benchmark::AddCustomContext("cache", bench::CacheDir());
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
