// A user's disk around the drawer a hostile archive is unpacked into, the
// unpack itself as the program's own code runs it, and the checks of
// everything such an archive must never do.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hostile/xad_calls.h"
#include "posix/fd.h"
#include "support/files.h"

namespace hostile {

// One node of a tree as lstat and its content show it.
struct Node {
    char kind = '?';  // 'f' file, 'd' directory, 'l' link, 'o' anything else
    unsigned mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t inode = 0;
    std::string detail;  // a file's content hash, a link's target
    bool operator==(const Node&) const = default;
};
std::string Describe(const Node& node);

// Every node below `root`, by path relative to it ("" is the root itself).
using Tree = std::map<std::string, Node>;
Tree Snapshot(const std::string& root);

// One unpack as a user's runs: ListArchive into a fresh entry list, then
// ExtractEntry for each row in list order, each with its own 150-byte copy
// of the row's text (a row that does not fit is passed over, as the
// controller passes it over).
struct UnpackRun {
    std::string archive;
    std::vector<std::string> rows;
    std::vector<std::string> unpacked;  // the names handed to ExtractEntry
    std::vector<XadCall> calls;
    std::uint64_t workerPeak = 0;
};
// With `sample` > 0, only that many rows, spread evenly over the list.
UnpackRun Unpack(const std::string& archive, const std::string& destination, const char* password = nullptr,
                 std::size_t sample = 0);

// The scratch root as a user's disk:
//   dest/                the drawer (reached through the link drawer -> dest
//                        when the drawer is a link), holding the user's own
//                        keep.txt and notes.txt, and hard.txt, a hard link
//                        to outside/hard.txt
//   outside/             a decoy tree beside it: files, a directory, a link
//   .ssh-sim/authorized_keys
//   x                    where "../x" would land
// Archives lie in a scratch directory of their own.
class Stage {
public:
    explicit Stage(bool drawerIsLink = false);

    const std::string& destination() const { return destination_; }  // ends in "/"
    std::string root() const { return root_.path().string(); }
    std::string InDrawer(const std::string& relative) const { return root() + "/dest/" + relative; }
    // Writes an archive of a fresh name; its path.
    std::string AddArchive(const std::string& name, const std::string& bytes);

    // Unpacks every row (or `sample` rows) and checks the run.
    UnpackRun UnpackAndCheck(const std::string& archive, const char* password = nullptr, std::size_t sample = 0);
    // Records, as failures of the running test, everything the run did that
    // a hostile archive must never make the program do: a node outside the
    // drawer added, removed or changed; a file of the user's changed other
    // than replaced whole by an entry that succeeded; a node in the drawer
    // that no unpacked name made (a temporary file left behind), a device,
    // a FIFO or a set-id file there; the archive
    // changed; the worker crashed or stalled; memory beyond the bounds.
    void Check(const UnpackRun& run);
    // Lays the scratch root out again as before any run (all of it anew
    // once the test has failed).
    void Reset();

private:
    void Build();
    void SeedUserFile(const std::string& name);
    void CheckOutside(const Tree& after) const;
    void CheckUserFiles(const Tree& after, const UnpackRun& run) const;
    void CheckDrawer(const Tree& after, const UnpackRun& run) const;

    qbx_test::ScratchDir root_;
    qbx_test::ScratchDir archives_;
    bool drawerIsLink_;
    std::string destination_;
    Tree outside_;                                // before any run
    Tree userFiles_;                              // the user's files in the drawer, before the run
    std::map<std::string, posix::Fd> held_;       // and each of them, held open
    std::map<std::string, std::string> written_;  // archive path -> its bytes' hash
    unsigned archiveCount_ = 0;
    std::uint64_t workerPeak_ = 0;  // the largest of the runs checked
};

// Ends the test process, naming the case, when a case runs past its bound:
// a hang would otherwise hold the whole suite until CTest's timeout.
class CaseTimer {
public:
    CaseTimer(const std::string& label, std::chrono::seconds limit = std::chrono::seconds(30));
    ~CaseTimer();
    CaseTimer(const CaseTimer&) = delete;
    CaseTimer& operator=(const CaseTimer&) = delete;
};

// The process's own peak memory is checked by every test of the suite.
void ExpectOwnPeakBounded();

}  // namespace hostile
