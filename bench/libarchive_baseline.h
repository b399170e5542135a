// libarchive alone doing the work the program does, in this process.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Reads every header of the archive, skipping the data; the entry count.
std::size_t LibarchiveListAll(const std::string& archive);

// Extracts every entry below `destination` (a directory that exists) in
// one streaming pass; the entry count.
std::size_t LibarchiveExtractAll(const std::string& archive, const std::string& destination);

}  // namespace bench
