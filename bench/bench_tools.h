// Running other programs and reading memory figures for the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace bench {

bool HaveProgram(const char* name);

struct ProgramRun {
    double seconds = 0;   // wall time from start to exit
    double peakMiB = 0;   // the program's own peak resident set
    int status = -1;      // exit status, -1 when it did not exit normally
};
// Runs argv[0] (found on PATH) with output discarded, and waits for it.
ProgramRun RunProgram(const std::vector<std::string>& argv);

// Peak resident sets of this process and of its running children (the
// archive library's worker among them), reset and read around one run.
void ResetPeakMemory();
double PeakMiBSelf();
double PeakMiBChildren();

// Heap bytes in use by this process.
std::size_t HeapInUse();

// Reads the file through once, so that every side reads it from the page
// cache.
void WarmPageCache(const std::string& path);

// Whether the two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b);

// Removes a directory tree; no error when it is not there.
void RemoveTree(const std::string& path);

}  // namespace bench
