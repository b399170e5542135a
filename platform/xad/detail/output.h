// Writing entries on the library's side: files through a new file renamed
// into place, directories, and safe symbolic links.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/output.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/types.h"

namespace xad {

// A file being written: a new file in the output path's directory, created
// on the first data, renamed over the output path when complete.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the output path's directory; without `overwrite`, anything at
    // the path refuses the write.
    LONG Prepare(const std::string& path, bool overwrite);
    // Writes data at `offset`, which never moves back; what it skips stays a
    // hole. The new file is created on the first call.
    LONG Write(const void* data, std::size_t length, std::uint64_t offset);
    bool Created() const { return fd_ >= 0 || !temp_.empty(); }
    // Where the data written so far ends.
    std::uint64_t End() const { return position_; }
    // Makes the file `size` bytes long (a hole at the end when it grows),
    // sets permission bits (less set-id bits and the umask) and the
    // modification time, then renames the new file into place; a file that
    // got no data is created now.
    LONG Commit(std::uint32_t mode, std::int64_t mtime, std::uint32_t nanos, std::uint64_t size);
    // Removes the new file.
    void Discard();

private:
    LONG Create();

    int dir_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temp_;
    bool overwrite_ = false;
    std::uint64_t position_ = 0;
};

// Creates a directory (owner access added, so that entries can go into it);
// an existing directory is fine.
LONG MakeDirectory(const std::string& path, std::uint32_t mode);

// Creates a symbolic link when the target is safe.
LONG MakeLink(const std::string& path, const std::string& target, bool overwrite, std::int64_t mtime);

// A link target that stays below the link's directory: relative, with no
// ".." component.
bool SafeLinkTarget(std::string_view target);

}  // namespace xad
