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
// Our decoding rows run 7-Zip's decoding to /dev/null in the same
// iterations and give the ratio of our time to its (ratio_vs_7zz_mmt1: one
// thread; ratio_vs_7zz: its default threads, as many as the cores it may run
// on).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <lzma.h>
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

// The folder's packed bytes in memory, and the key that decrypts them.
struct Packed {
    Bytes bytes;
    sz::AesProperties properties;
    xad::crypto::Secret key;
    double derivationSeconds = 0;
};

// nullptr, or why the packed bytes cannot be had.
const char* ReadPacked(const Subject& s, Packed* p)
{
    p->bytes.resize(static_cast<std::size_t>(s.Packed()));
    if (!OpenSource(s.archive.path)->ReadExact(p->bytes.data(), p->bytes.size(), s.Folder().packOffsets[0]))
        return "cannot read the packed stream";
    if (!sz::ReadAesProperties(*s.aes, p->properties))
        return "AES properties do not hold together";
    const auto start = Clock::now();
    p->key = sz::DeriveKey(xad::crypto::ByteView(p->properties.salt, p->properties.saltSize),
                           bench::kArchivePassword, p->properties.cycles);
    p->derivationSeconds = Since(start);
    return nullptr;
}

// Decrypts the whole blocks of `work` in pieces of `piece` bytes.
void Decrypt(const Packed& p, Bytes& work, std::size_t piece)
{
    const std::size_t whole = work.size() - work.size() % xad::crypto::kAesBlockSize;
    xad::crypto::AesCbcDecryptor aes(p.key.View(), p.properties.iv);
    for (std::size_t at = 0; at < whole; at += piece)
        aes.Decrypt(xad::crypto::ByteSpan(work.data() + at, std::min(piece, whole - at)));
}

// LZMA2's first chunk resets the dictionary: a wrong key shows here.
bool LooksLikeLzma2(const Bytes& plain)
{
    return !plain.empty() && (plain[0] == 0x01 || plain[0] >= 0xE0);
}

// ---- (a) AES-256-CBC alone, over the folder's packed bytes in memory -------

void BM_AesCbc(benchmark::State& state)
{
    const Subject& s = TheSubject();
    Packed p;
    if (const char* why = ReadPacked(s, &p)) {
        state.SkipWithError(why);
        return;
    }
    state.counters["key_derivation_ms"] = p.derivationSeconds * 1000;
    state.counters["cycles_log2"] = p.properties.cycles;
    Bytes work(p.bytes.size());
    double seconds = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), p.bytes.data(), p.bytes.size());
        const auto start = Clock::now();
        Decrypt(p, work, static_cast<std::size_t>(state.range(0)));
        const double taken = Since(start);
        state.SetIterationTime(taken);
        seconds += taken;
        if (!LooksLikeLzma2(work)) {
            state.SkipWithError("the packed stream does not decrypt to LZMA2");
            break;
        }
    }
    ReportRate(state, "packed_MB_per_s", p.bytes.size(), seconds);
    state.counters["packed_MB"] = static_cast<double>(s.Packed()) / 1e6;
}

// ---- liblzma alone on the decrypted LZMA2 stream: the floor of (b) --------

// Decodes the LZMA2 stream from memory into the reader's blocks; the bytes
// decoded, or -1.
long long DecodeLzma2(const sz::CoderInfo& coder, const Bytes& stream, std::uint64_t size)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, coder.properties, coder.propertiesSize) != LZMA_OK)
        return -1;
    lzma_stream lzma = LZMA_STREAM_INIT;
    const lzma_ret started = lzma_raw_decoder(&lzma, filters);
    std::free(filters[0].options);
    if (started != LZMA_OK)
        return -1;
    Bytes block(kBlock);
    lzma.next_in = stream.data();
    lzma.avail_in = stream.size();
    std::uint64_t done = 0;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK && done < size) {
        lzma.next_out = block.data();
        lzma.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        ret = lzma_code(&lzma, LZMA_RUN);
        done += static_cast<std::size_t>(lzma.next_out - block.data());
    }
    lzma_end(&lzma);
    return ret == LZMA_OK || ret == LZMA_STREAM_END ? static_cast<long long>(done) : -1;
}

void BM_Lzma2Alone(benchmark::State& state)
{
    const Subject& s = TheSubject();
    Packed p;
    if (const char* why = ReadPacked(s, &p)) {
        state.SkipWithError(why);
        return;
    }
    Decrypt(p, p.bytes, kBlock);
    // The AES coder's out stream is the LZMA2 coder's in stream.
    const auto aes = static_cast<std::size_t>(s.aes - s.Folder().coders.data());
    p.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(s.Folder().unpackSizes[aes], p.bytes.size())));
    const sz::CoderInfo* lzma2 = nullptr;
    for (const sz::CoderInfo& coder : s.Folder().coders)
        if (coder.id == sz::kCoderLzma2)
            lzma2 = &coder;
    if (!lzma2 || !LooksLikeLzma2(p.bytes)) {
        state.SkipWithError("the folder is no LZMA2 under AES");
        return;
    }
    double ours = 0;
    Yardstick sevenZip;
    for (auto _ : state) {
        const auto start = Clock::now();
        const long long decoded = DecodeLzma2(*lzma2, p.bytes, s.unpacked);
        const double seconds = Since(start);
        state.SetIterationTime(seconds);
        ours += seconds;
        if (decoded != static_cast<long long>(s.unpacked)) {
            state.SkipWithError("liblzma did not decode the whole stream");
            break;
        }
        if (!sevenZip.Run()) {
            state.SkipWithError("7zz failed");
            break;
        }
    }
    ReportRate(state, "MB_per_s", s.unpacked, ours);
    sevenZip.Report(state, ours);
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
    benchmark::RegisterBenchmark("Encrypted7z/liblzma_lzma2_alone", BM_Lzma2Alone)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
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
