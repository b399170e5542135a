// Listing and unpacking through the program's own archive operations, each
// beside libarchive alone doing the same work in the same run, and beside
// the archivers' own tools where they are the yardstick.
//
//   quillobrandex_bench [--benchmark_filter=Unpack/mid] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "bench_archives.h"
#include "bench_tools.h"
#include "entry/libraries.h"
#include "libarchive_baseline.h"
#include "mui/mui.h"
#include "mui/mui_testing.h"
#include "ui/objects.h"
#include "xad/xad_settings.h"
#include "xad/xadmaster.h"

using namespace quillobrandex;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The library keeps what it learned of an archive while the file stays the
// same; a new modification time makes each listing read the archive anew,
// as opening a new archive does.
void Touch(const std::string& path)
{
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

// With TZ unset, glibc looks at the zone file again on every time
// conversion, and libarchive converts one time per entry. Naming the same
// zone in TZ, for the baseline alone, gives the stricter yardstick.
class ZoneNamed {
public:
    ZoneNamed()
    {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            saved_ = tz;
        setenv("TZ", had_ ? saved_.c_str() : ":/etc/localtime", 1);
        tzset();
    }
    ~ZoneNamed()
    {
        if (!had_)
            unsetenv("TZ");
        tzset();
    }
    ZoneNamed(const ZoneNamed&) = delete;
    ZoneNamed& operator=(const ZoneNamed&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

// The cores of a shared machine may run at quite different speeds. A
// listing has one side at work at a time, so this process, the archive
// library's worker and the tools started from here all run on the core this
// process is on, and every side of the comparison gets the same core.
class OneCore {
public:
    OneCore()
    {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        const int cpu = sched_getcpu();
        if (cpu < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
        if (pinned_ && xadWorkerPid() > 0)
            (void)sched_setaffinity(xadWorkerPid(), sizeof one, &one);
    }
    ~OneCore()
    {
        if (!pinned_)
            return;
        (void)sched_setaffinity(0, sizeof saved_, &saved_);
        if (xadWorkerPid() > 0)
            (void)sched_setaffinity(xadWorkerPid(), sizeof saved_, &saved_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// QBX_BENCH_OURS_ONLY=1 leaves out every baseline, for profiling the
// program's side alone.
bool OursOnly()
{
    static const bool only = std::getenv("QBX_BENCH_OURS_ONLY") != nullptr;
    return only;
}

template <typename Work>
double Timed(Work work)
{
    const auto start = Clock::now();
    work();
    return Since(start);
}

LONG Rows()
{
    IPTR entries = 0;
    GetAttr(MUIA_List_Entries, EntryList, &entries);
    return static_cast<LONG>(entries);
}

// Outputs go where the archives are unless that path is too long for the
// program's 150-byte output paths.
std::string OutputRoot()
{
    static const std::string root = [] {
        if (bench::CacheDir().size() <= 100)
            return bench::CacheDir();
        std::string pattern = (fs::temp_directory_path() / "qbx-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("no output directory");
        return pattern;
    }();
    return root;
}

std::string FreshDir(const char* leaf)
{
    const std::string dir = OutputRoot() + "/" + leaf;
    bench::RemoveTree(dir);
    fs::create_directories(dir);
    return dir;
}

// The controller's road: every row, in list order, copied into its own
// 150-byte name buffer and extracted with the password field's text.
void UnpackEveryRow(const std::string& archive, const std::string& drawer)
{
    const LONG rows = Rows();
    for (LONG position = 0; position < rows; ++position) {
        char* text = nullptr;
        DoMethod(EntryList, MUIM_List_GetEntry, position, &text);
        char name[150] = {};
        std::strncpy(name, text ? text : "", sizeof name - 1);
        ExtractEntry(archive.c_str(), "", position, drawer.c_str(), name);
    }
    SetAttrs(StatusLine, MUIA_Text_Contents, "", TAG_DONE);
}

std::size_t CountFiles(const std::string& dir)
{
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files += entry.is_regular_file() ? 1 : 0;
    return files;
}

// The files written must be those of the source tree.
void CheckUnpacked(benchmark::State& state, const bench::BenchArchive& archive, const std::string& dir)
{
    const std::size_t files = CountFiles(dir);
    if (files != archive.entries) {
        state.SkipWithError(("unpacked " + std::to_string(files) + " of " + std::to_string(archive.entries) +
                             " entries").c_str());
        return;
    }
    const std::string kind = archive.id.substr(0, archive.id.find('.'));
    const fs::path source = fs::path(bench::CacheDir()) / ("src-" + kind);
    const char* sample = kind == "large" ? "large.txt" : "d0000/f000000.txt";
    if (!bench::SameBytes(source / sample, fs::path(dir) / sample))
        state.SkipWithError((std::string(sample) + " differs from its source").c_str());
}

void SetRatio(benchmark::State& state, const char* name, double ours, double theirs)
{
    if (ours > 0 && theirs > 0)
        state.counters[name] = ours / theirs;
}

void BM_List(benchmark::State& state, const std::string& id)
{
    const bench::BenchArchive& archive = bench::Archive(id);
    bench::WarmPageCache(archive.path);
    const bool zipinfo = archive.format == "zip" && bench::HaveProgram("zipinfo");
    double ours = 0, shown = 0, libarchive = 0, libarchiveZone = 0, tool = 0;
    double peakSelf = 0, peakWorker = 0, peakLibarchive = 0;
    ListArchive(archive.path.c_str());  // the worker runs from here on
    const OneCore core;
    for (auto _ : state) {
        Touch(archive.path);
        bench::ResetPeakMemory();
        const auto start = Clock::now();
        ListArchive(archive.path.c_str());
        const double seconds = Since(start);
        // The rows reach the list's view once control is back in the event
        // loop: the stricter figure counts that too.
        mui_testing::ProcessEvents();
        shown += Since(start);
        state.SetIterationTime(seconds);
        ours += seconds;
        peakSelf = std::max(peakSelf, bench::PeakMiBSelf());
        peakWorker = std::max(peakWorker, bench::PeakMiBChildren());
        if (static_cast<std::size_t>(Rows()) != archive.entries) {
            state.SkipWithError(("listed " + std::to_string(Rows()) + " rows").c_str());
            break;
        }
        if (OursOnly())
            continue;
        bench::ResetPeakMemory();
        libarchive += Timed([&] { benchmark::DoNotOptimize(bench::LibarchiveListAll(archive.path)); });
        peakLibarchive = std::max(peakLibarchive, bench::PeakMiBSelf());
        libarchiveZone += Timed([&] {
            ZoneNamed zone;
            benchmark::DoNotOptimize(bench::LibarchiveListAll(archive.path));
        });
        if (zipinfo)
            tool += bench::RunProgram({"zipinfo", "-1", archive.path}).seconds;
    }
    SetRatio(state, "ratio_vs_libarchive", ours, libarchive);
    SetRatio(state, "ratio_vs_libarchive_tz", ours, libarchiveZone);
    SetRatio(state, "ratio_vs_zipinfo", ours, tool);
    SetRatio(state, "ratio_vs_libarchive_shown", shown, libarchive);
    state.counters["libarchive_s"] = benchmark::Counter(libarchive, benchmark::Counter::kAvgIterations);
    state.counters["peak_MiB_self"] = peakSelf;
    state.counters["peak_MiB_worker"] = peakWorker;
    state.counters["peak_MiB_libarchive"] = peakLibarchive;
    state.counters["entries"] = static_cast<double>(archive.entries);
}

struct ToolRun {
    double seconds = 0;
    double peakMiB = 0;
};

ToolRun RunTool(const std::vector<std::string>& argv)
{
    const bench::ProgramRun run = bench::RunProgram(argv);
    if (run.status != 0)
        std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), run.status);
    return {run.seconds, run.peakMiB};
}

void BM_Unpack(benchmark::State& state, const std::string& id)
{
    const bench::BenchArchive& archive = bench::Archive(id);
    bench::WarmPageCache(archive.path);
    ListArchive(archive.path.c_str());  // the rows the user selects from
    if (static_cast<std::size_t>(Rows()) != archive.entries) {
        state.SkipWithError(("listed " + std::to_string(Rows()) + " rows").c_str());
        return;
    }
    // On the tiny entries the archivers' own tools are the yardstick too.
    const bool tools = id.rfind("tiny.", 0) == 0;
    double ours = 0, libarchive = 0, libarchiveZone = 0, bsdtar = 0, sevenZip = 0;
    double peakSelf = 0, peakWorker = 0, peakLibarchive = 0, peakBsdtar = 0, peak7zz = 0;
    bool checked = false;
    for (auto _ : state) {
        const std::string dest = FreshDir("out-ours");
        bench::ResetPeakMemory();
        const auto start = Clock::now();
        UnpackEveryRow(archive.path, dest + "/");
        const double seconds = Since(start);
        state.SetIterationTime(seconds);
        ours += seconds;
        peakSelf = std::max(peakSelf, bench::PeakMiBSelf());
        peakWorker = std::max(peakWorker, bench::PeakMiBChildren());
        if (!checked) {
            CheckUnpacked(state, archive, dest);
            checked = true;
        }
        bench::RemoveTree(dest);

        if (OursOnly())
            continue;
        const std::string base = FreshDir("out-libarchive");
        bench::ResetPeakMemory();
        libarchive += Timed([&] { bench::LibarchiveExtractAll(archive.path, base); });
        peakLibarchive = std::max(peakLibarchive, bench::PeakMiBSelf());
        bench::RemoveTree(base);
        const std::string zoned = FreshDir("out-libarchive");
        libarchiveZone += Timed([&] {
            ZoneNamed zone;
            bench::LibarchiveExtractAll(archive.path, zoned);
        });
        bench::RemoveTree(zoned);

        if (tools && bench::HaveProgram("bsdtar")) {
            const ToolRun run = RunTool({"bsdtar", "-xf", archive.path, "-C", FreshDir("out-bsdtar")});
            bsdtar += run.seconds;
            peakBsdtar = std::max(peakBsdtar, run.peakMiB);
            bench::RemoveTree(OutputRoot() + "/out-bsdtar");
        }
        if (tools && bench::HaveProgram("7zz")) {
            const ToolRun run = RunTool({"7zz", "x", "-y", "-bd", "-o" + FreshDir("out-7zz"), archive.path});
            sevenZip += run.seconds;
            peak7zz = std::max(peak7zz, run.peakMiB);
            bench::RemoveTree(OutputRoot() + "/out-7zz");
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    SetRatio(state, "ratio_vs_libarchive", ours, libarchive);
    SetRatio(state, "ratio_vs_libarchive_tz", ours, libarchiveZone);
    SetRatio(state, "ratio_vs_bsdtar", ours, bsdtar);
    SetRatio(state, "ratio_vs_7zz", ours, sevenZip);
    SetRatio(state, "bsdtar_vs_libarchive", bsdtar, libarchive);
    SetRatio(state, "7zz_vs_libarchive", sevenZip, libarchive);
    if (iterations > 0) {
        state.counters["ms_per_entry"] = ours * 1000 / iterations / static_cast<double>(archive.entries);
        state.counters["libarchive_ms_per_entry"] =
            libarchive * 1000 / iterations / static_cast<double>(archive.entries);
    }
    state.counters["peak_MiB_self"] = peakSelf;
    state.counters["peak_MiB_worker"] = peakWorker;
    state.counters["peak_MiB_libarchive"] = peakLibarchive;
    if (tools) {
        state.counters["peak_MiB_bsdtar"] = peakBsdtar;
        state.counters["peak_MiB_7zz"] = peak7zz;
    }
}

// ---- The library's directory, measured in a process of its own -------------

constexpr const char* kMeasureFlag = "--qbx-measure-directory";

// Heap the library holds for one archive's directory, in this (fresh)
// process: "entries nameBytes heapBytes".
int MeasureDirectory(const char* path)
{
    const std::size_t before = bench::HeapInUse();
    XadMasterBase = OpenLibrary("xadmaster.library", 0);
    TagItem noTags[] = {{TAG_DONE, 0}};
    auto* ai = static_cast<xadArchiveInfo*>(xadAllocObject(XADOBJ_ARCHIVEINFO, noTags));
    if (!ai || xadGetInfo(ai, XAD_INFILENAME, path, TAG_DONE) != 0)
        return 1;
    const std::size_t after = bench::HeapInUse();
    std::size_t entries = 0, nameBytes = 0;
    for (const xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next) {
        ++entries;
        nameBytes += std::strlen(fi->xfi_FileName) + 1;
    }
    std::printf("%zu %zu %zu\n", entries, nameBytes, after - before);
    xadFreeInfo(ai);
    xadFreeObject(ai, TAG_DONE);
    CloseLibrary(XadMasterBase);
    return 0;
}

void BM_DirectoryMemory(benchmark::State& state, const std::string& id)
{
    const bench::BenchArchive& archive = bench::Archive(id);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::size_t entries = 0, nameBytes = 0, heapBytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string command = "'" + self + "' " + kMeasureFlag + " '" + archive.path + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe || std::fscanf(pipe, "%zu %zu %zu", &entries, &nameBytes, &heapBytes) != 3) {
            if (pipe)
                pclose(pipe);
            state.SkipWithError("the measuring process failed");
            break;
        }
        pclose(pipe);
        state.SetIterationTime(Since(start));
    }
    if (entries > 0) {
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["bytes_per_entry_beyond_names"] =
            (static_cast<double>(heapBytes) - static_cast<double>(nameBytes)) / static_cast<double>(entries);
    }
}

void RegisterAll()
{
    for (const char* const* id = bench::ArchiveIds(); *id; ++id) {
        const std::string name = *id;
        const bool large = name.rfind("large.", 0) == 0;
        benchmark::RegisterBenchmark(("List/" + name).c_str(), BM_List, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(large ? 0.1 : 1.0);
        benchmark::RegisterBenchmark(("Unpack/" + name).c_str(), BM_Unpack, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    for (const char* id : {"tiny.zip", "tiny.7z"})
        benchmark::RegisterBenchmark((std::string("DirectoryMemory/") + id).c_str(), BM_DirectoryMemory,
                                     std::string(id))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
}

// The toolkit objects the archive operations talk to, as the window has them.
bool MakeToolkitObjects()
{
    EntryList = MUI_NewObject(MUIC_List, MUIA_List_ConstructHook, MUIV_List_ConstructHook_String,
                              MUIA_List_DestructHook, MUIV_List_DestructHook_String, TAG_DONE);
    StatusLine = MUI_NewObject(MUIC_Text, MUIA_Text_Contents, "", TAG_DONE);
    return EntryList && StatusLine;
}

void DisposeToolkitObjects()
{
    MUI_DisposeObject(EntryList);
    MUI_DisposeObject(StatusLine);
    EntryList = StatusLine = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kMeasureFlag) == 0)
        return MeasureDirectory(argv[2]);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!MakeToolkitObjects()) {
        std::fprintf(stderr, "cannot make the list and text objects\n");
        return 1;
    }
    benchmark::AddCustomContext("TZ", std::getenv("TZ") ? std::getenv("TZ") : "(unset)");
    benchmark::AddCustomContext("cache", bench::CacheDir());
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    DisposeToolkitObjects();
    benchmark::Shutdown();
    return 0;
}
