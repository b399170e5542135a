#include "libarchive_baseline.h"

#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

namespace bench {

namespace {

constexpr std::size_t kReadBlock = 1 << 16;

archive* OpenReader(const std::string& path)
{
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    if (archive_read_open_filename(reader, path.c_str(), kReadBlock) != ARCHIVE_OK) {
        const std::string error = archive_error_string(reader) ? archive_error_string(reader) : "?";
        archive_read_free(reader);
        throw std::runtime_error("libarchive cannot open " + path + ": " + error);
    }
    return reader;
}

void CopyData(archive* reader, archive* writer)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK)
        archive_write_data_block(writer, block, size, offset);
}

}  // namespace

std::size_t LibarchiveListAll(const std::string& path)
{
    archive* reader = OpenReader(path);
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        ++count;
        archive_read_data_skip(reader);
    }
    archive_read_free(reader);
    return count;
}

std::size_t LibarchiveExtractAll(const std::string& path, const std::string& destination)
{
    // Inside the destination, as bsdtar -C works: the safety checks then
    // look at the entry's own components only.
    const int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(destination.c_str()) != 0)
        throw std::runtime_error("cannot enter " + destination);
    archive* reader = OpenReader(path);
    archive* writer = archive_write_disk_new();
    archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        if (archive_write_header(writer, entry) == ARCHIVE_OK)
            CopyData(reader, writer);
        archive_write_finish_entry(writer);
        ++count;
    }
    archive_write_free(writer);
    archive_read_free(reader);
    // Back where the benchmark was; the path of each archive is absolute.
    const int back = fchdir(home);
    (void)back;
    close(home);
    return count;
}

}  // namespace bench
