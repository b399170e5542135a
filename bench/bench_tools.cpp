#include "bench_tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bench {

namespace {

std::vector<int> ChildPids()
{
    std::vector<int> pids;
    const int self = getpid();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ")".
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

void ResetPeak(const std::string& pid)
{
    // "5" sets the high-water mark back to the current resident set.
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

double PeakMiBOf(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

}  // namespace

bool HaveProgram(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

ProgramRun RunProgram(const std::vector<std::string>& argv)
{
    std::string command = "'" QBX_BENCH_RUN_TOOL "'";
    for (const std::string& arg : argv)
        command += " '" + arg + "'";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    long peakKiB = 0;
    if (std::fscanf(pipe, "%lf %ld %d", &run.seconds, &peakKiB, &run.status) != 3)
        run.status = -1;
    run.peakMiB = static_cast<double>(peakKiB) / 1024.0;
    pclose(pipe);
    return run;
}

void ResetPeakMemory()
{
    ResetPeak("self");
    for (int pid : ChildPids())
        ResetPeak(std::to_string(pid));
}

double PeakMiBSelf()
{
    return PeakMiBOf("self");
}

double PeakMiBChildren()
{
    double peak = 0;
    for (int pid : ChildPids())
        peak = std::max(peak, PeakMiBOf(std::to_string(pid)));
    return peak;
}

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void WarmPageCache(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    static char block[1 << 20];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
    }
}

bool SameBytes(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return !x && !y;
}

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace bench
