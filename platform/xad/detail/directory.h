// The directory as the library hands it out: one array of entries and one
// block of names.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/directory.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "xad/detail/protocol.h"
#include "xad/xadmaster.h"

namespace xad {

struct LibraryDirectory {
    std::unique_ptr<xadFileInfo[]> entries;
    std::unique_ptr<char[]> text;  // every name and link target, NUL-terminated
    std::uint32_t count = 0;
    std::uint32_t archiveFlags = 0;
    // What the two blocks hold room for; a directory built anew may reuse them.
    std::size_t entryRoom = 0;
    std::size_t textRoom = 0;
    xadFileInfo* First() const { return count ? &entries[0] : nullptr; }
};

// Builds the directory from the worker's records as their packets come, a
// record possibly split between two.
class DirectoryBuilder {
public:
    // Sizes the directory from the summary of the first packet; `reuse`, a
    // directory no one holds any more, lends its blocks when they fit. False
    // when memory is short.
    bool Start(const proto::DirectoryHeader& summary, std::shared_ptr<LibraryDirectory> reuse);
    // The next bytes of records; false when they are malformed.
    bool Feed(const unsigned char* bytes, std::size_t length);
    // The directory once every record has come; nullptr when records are
    // missing or malformed.
    std::shared_ptr<LibraryDirectory> Finish();

private:
    // Takes the record `record`, whose texts start at `texts` and fit.
    void Take(const proto::DirectoryRecord& record, const unsigned char* texts);

    std::shared_ptr<LibraryDirectory> directory_;
    std::uint64_t recordBytes_ = 0;
    std::uint64_t fed_ = 0;
    std::uint32_t done_ = 0;
    char* text_ = nullptr;
    char* textEnd_ = nullptr;
    bool failed_ = false;
    std::vector<unsigned char> carry_;  // a record begun in the last packet
};

}  // namespace xad
