// Writing entries on the library's side: files through a new file put in
// place when complete, directories, and safe symbolic links, all beneath a
// drawer held open.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/output.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exec/types.h"
#include "posix/beneath.h"
#include "posix/fd.h"

namespace xad {

// Where an entry goes: a path beneath a drawer. Everything on the way
// below the drawer is reached without following a symbolic link, and the
// path never names the drawer itself.
struct OutputTarget {
    std::shared_ptr<const posix::Drawer> drawer;
    std::string relative;
};

// The target of the output path `output` (this system's syntax). With a
// `drawer` (XAD_OUTDRAWER), `output` must begin with that text, and the rest
// of it lies beneath that drawer; without one, the final component lies
// beneath the output path's own directory, which is reached as its path
// says. XADERR_BADPARAMS when `output` does not begin with the drawer,
// XADERR_OUTPUT when the drawer is no directory or the rest names no place
// below it.
LONG ResolveOutput(const char* output, const char* drawer, OutputTarget* target);

// Keeps the free space of the output's file system above a margin. The
// file system is looked at (fstatvfs) only now and then: once the bytes
// counted since the last look reach half the room above the margin found
// then, or kMaxUnlooked bytes, and on the first write into another drawer.
class SpaceWatch {
public:
    static constexpr std::uint64_t kMaxUnlooked = 8u << 20;
    static constexpr std::uint64_t kFileCost = 4096;  // a new file takes a block at least
    static constexpr std::int64_t kDefaultMarginCap = std::int64_t{256} << 20;

    // Below 0: the default, the smaller of kDefaultMarginCap and 1% of the
    // file system. 0: no margin.
    void SetMargin(std::int64_t bytes);
    std::int64_t Margin() const { return margin_; }
    // A new file begins beneath `drawer`.
    void Begin(const std::string& drawer);
    // Counts `bytes` about to be written to `fd`: XADERR_DISKFULL when they
    // would leave less than the margin free.
    LONG Charge(int fd, std::uint64_t bytes);

private:
    std::int64_t margin_ = -1;
    std::uint64_t counted_ = 0;
    std::uint64_t nextLook_ = 0;
    std::string drawer_;
};

// A file being written, created on the first data. When nothing is at the
// target and partial output may stay, the file is made there directly
// (O_EXCL) and removed again if the entry fails without leave to keep it.
// Otherwise the new file is made beside the target and put in place only
// when complete, so that whatever is there stays intact until then: where
// the file system allows, the new file has no name until then (O_TMPFILE);
// otherwise it has a temporary name beside the target.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Takes the target; without `overwrite`, anything there refuses the
    // write. `space`, when given, watches the free space.
    LONG Prepare(OutputTarget target, bool overwrite, SpaceWatch* space);
    // Before the first write: whether what was written may stay after a
    // failure, where nothing was before.
    void SetKeepPartial(bool keep) { keepPartial_ = keep; }
    // Writes data at `offset`, which never moves back; what it skips stays a
    // hole. The new file is created on the first call.
    LONG Write(const void* data, std::size_t length, std::uint64_t offset);
    // Makes the file `size` bytes long (a hole at the end when it grows),
    // sets the modification time and puts the file in place; a file that
    // got no data is created now. The permission bits (less set-id bits and
    // the umask) are given when the file is created.
    LONG Commit(std::int64_t mtime, std::uint32_t nanos, std::uint64_t size);
    // After a failure: with leave to keep partial output, a file made where
    // nothing was stays as far as it was written (when anything was), with
    // its own time rather than the entry's; everything else the entry made
    // is removed.
    void Fail();
    // After a stop: everything the entry made is removed, whatever leave to
    // keep partial output it had, and what was there stays as it was.
    void Abandon() { Discard(); }

    // The permission bits for the file, before it is created.
    void SetMode(std::uint32_t mode) { mode_ = mode; }
    const OutputTarget& Target() const { return target_; }

private:
    LONG Create();
    LONG CreateBeside();
    LONG Place();
    bool OpenParent();
    void Discard();

    OutputTarget target_;
    posix::Beneath parent_;  // the target's directory, opened when first needed
    posix::Fd fd_;
    bool direct_ = false;    // created at the target itself
    bool unnamed_ = false;   // created with O_TMPFILE
    std::string temp_;       // the temporary name in the parent otherwise
    bool overwrite_ = false;
    bool keepPartial_ = false;
    bool prepared_ = false;
    bool charged_ = false;   // the file's own cost counted
    SpaceWatch* space_ = nullptr;
    std::uint32_t mode_ = 0644;
    std::uint64_t position_ = 0;
};

// Creates a directory (owner access added, so that entries can go into it);
// an existing directory is fine.
LONG MakeDirectory(const OutputTarget& target, std::uint32_t mode);

// Creates a symbolic link when the target is safe.
LONG MakeLink(const OutputTarget& target, const std::string& linkTarget, bool overwrite, std::int64_t mtime);

// A link target that stays below the link's directory: relative, with no
// ".." component.
bool SafeLinkTarget(std::string_view target);

}  // namespace xad
