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

// A file being written, created on the first data. When nothing is at the
// output path, the file is made there directly (O_EXCL) and removed again if
// the entry fails. When something is there (and may be replaced), the new
// file is made beside it and put in place only when complete, so that the
// old one stays intact until then: where the file system allows, the new
// file has no name until then (O_TMPFILE); otherwise it has a temporary
// name beside the output path. Operations go by path: the output path's
// final component is never followed (creating, linking and renaming do not
// follow it), while its directories are the caller's to choose.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Takes the output path; without `overwrite`, anything at the path
    // refuses the write.
    LONG Prepare(const std::string& path, bool overwrite);
    // Writes data at `offset`, which never moves back; what it skips stays a
    // hole. The new file is created on the first call.
    LONG Write(const void* data, std::size_t length, std::uint64_t offset);
    bool Created() const { return fd_ >= 0 || !temp_.empty(); }
    // Where the data written so far ends.
    std::uint64_t End() const { return position_; }
    // Makes the file `size` bytes long (a hole at the end when it grows),
    // sets the modification time and puts the file in place; a file that
    // got no data is created now. The permission bits (less set-id bits and
    // the umask) are given when the file is created.
    LONG Commit(std::int64_t mtime, std::uint32_t nanos, std::uint64_t size);
    // Removes the new file.
    void Discard();

    // The permission bits for the file, before it is created.
    void SetMode(std::uint32_t mode) { mode_ = mode; }

private:
    LONG Create();
    LONG Place();

    std::string path_;       // the output path, trailing "/" removed
    std::string directory_;  // its directory
    int fd_ = -1;
    bool direct_ = false;    // created at the output path itself
    bool unnamed_ = false;   // created with O_TMPFILE
    std::string temp_;       // the temporary path otherwise
    bool overwrite_ = false;
    bool prepared_ = false;
    std::uint32_t mode_ = 0644;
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
