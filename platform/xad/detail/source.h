// The archive file as the worker reads it: a descriptor handed over by the
// library, read with pread only, and the progress that reading makes; or a
// window of such a file, for an archive that begins past its start; or
// bytes a derived class makes from others (a set of volumes).
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/source.h is private to the archive library"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "posix/fd.h"
#include "xad/detail/protocol.h"

namespace xad {

// Where one volume of a set lies in the bytes a source reads.
struct Volume {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    bool missing = false;  // absent: reads of its stretch fail
};

// Whether `name` names a file in a directory by itself: not empty, no '/'
// or NUL, not "." or "..", and no longer than a file system allows.
bool PlainName(std::string_view name);

class Source {
public:
    // Takes ownership of `fd`. `progress` may be nullptr (tests). `name` is
    // the file's own name in `directory` (a descriptor the caller keeps
    // open, -1 for none), where the volumes beside it are looked for.
    Source(int fd, proto::ProgressPage* progress, std::string name = {}, int directory = -1);
    // The bytes of `whole` from `start` to its end, as a file of their own;
    // `whole` must outlive the window.
    Source(Source& whole, std::uint64_t start);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual ~Source() = default;

    std::uint64_t Size() const { return size_; }

    // The file's name in its directory, empty when unknown; a window or a
    // derived source gives the name of the file beneath.
    const std::string& Name() const { return whole_ ? whole_->Name() : name_; }
    // The regular file `name` beside this one, opened without following a
    // link, as a source counting its progress with this one's; nullptr when
    // it is absent, no regular file, or `name` is no plain name.
    std::unique_ptr<Source> OpenSibling(std::string_view name) const;
    // The volumes this source's bytes are made of, in order: the whole
    // source for a single file.
    virtual std::vector<Volume> Volumes() const;

    // Reads up to `length` bytes at `offset`; fewer at the end of the file,
    // -1 on a read error. Reading a block of the file for the first time in
    // this pass counts as progress.
    ssize_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset);
    // Reads exactly `length` bytes, or fails.
    bool ReadExact(void* buffer, std::size_t length, std::uint64_t offset);

    // A new pass over the archive begins: every block counts as new again.
    virtual void NewPass();
    // Decoded output counts as progress.
    void NoteOutput() { whole_ ? whole_->NoteOutput() : proto::ReportProgress(progress_); }

protected:
    // A source of `size` bytes that a derived class makes in Produce, its
    // progress counted through `under`, which must outlive it.
    Source(std::uint64_t size, Source& under);
    // Up to `length` bytes at `offset` (within Size()); -1 on an error.
    virtual ssize_t Produce(void* buffer, std::size_t length, std::uint64_t offset);

private:
    void NoteRead(std::uint64_t offset, std::size_t length);

    posix::Fd fd_;
    Source* whole_ = nullptr;  // a window or a derived source reads through this one
    bool window_ = false;      // a window of whole_, not bytes made from it
    std::uint64_t start_ = 0;  // where a window begins in it
    std::string name_;
    int directory_ = -1;
    std::uint64_t size_ = 0;
    proto::ProgressPage* progress_;
    std::vector<std::uint64_t> seen_;  // one bit per block read in this pass
};

}  // namespace xad
