#include "support/archive_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qbx_test {

namespace {

constexpr std::uint32_t kZip32Max = 0xFFFFFFFFu;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kDosTime = (12 << 11);                       // 12:00:00
constexpr std::uint16_t kDosDate = ((2014 - 1980) << 9) | (6 << 5) | 27;  // 2014-06-27
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 30;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTarField = 100;  // name and link name fields
constexpr std::int64_t kTarMtime = 1403870400;  // 2014-06-27 12:00:00 UTC

// Fixed-size little-endian fields, gathered and appended at once.
class Fields {
public:
    Fields& Le(std::uint64_t value, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i, value >>= 8)
            bytes_[size_++] = static_cast<char>(value & 0xFF);
        return *this;
    }
    Fields& U16(std::uint64_t value) { return Le(value, 2); }
    Fields& U32(std::uint64_t value) { return Le(value, 4); }
    Fields& U64(std::uint64_t value) { return Le(value, 8); }
    void AppendTo(std::string& out) const { out.append(bytes_, size_); }

private:
    char bytes_[96];
    std::size_t size_ = 0;
};

std::uint32_t Clamp32(std::uint64_t value)
{
    return value >= kZip32Max ? kZip32Max : static_cast<std::uint32_t>(value);
}

std::string Deflate(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::uint32_t Crc32(const std::string& data)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

unsigned TypeBits(EntryKind kind)
{
    switch (kind) {
    case EntryKind::Directory: return S_IFDIR;
    case EntryKind::Symlink: return S_IFLNK;
    case EntryKind::Fifo: return S_IFIFO;
    case EntryKind::CharDevice: return S_IFCHR;
    default: return S_IFREG;
    }
}

// The zip64 extra field with the fields whose 32-bit slots are full, in
// the order the format gives them.
std::string Zip64Extra(std::uint64_t uncompressed, std::uint64_t compressed, std::optional<std::uint64_t> offset)
{
    const bool wide[] = {uncompressed >= kZip32Max, compressed >= kZip32Max, offset && *offset >= kZip32Max};
    const std::uint64_t values[] = {uncompressed, compressed, offset.value_or(0)};
    const int count = wide[0] + wide[1] + wide[2];
    std::string extra;
    if (count == 0)
        return extra;
    Fields fields;
    fields.U16(0x0001).U16(8 * count);
    for (int i = 0; i < 3; ++i) {
        if (wide[i])
            fields.U64(values[i]);
    }
    fields.AppendTo(extra);
    return extra;
}

// The fields that the local header and the central record share, from the
// version needed to the extra field's length.
void AppendShared(Fields& fields, const ZipWriter::Central& record, std::size_t extraSize)
{
    fields.U16(extraSize == 0 ? 20 : 45)
        .U16(0)
        .U16(record.method)
        .U16(kDosTime)
        .U16(kDosDate)
        .U32(record.crc)
        .U32(Clamp32(record.compressed))
        .U32(Clamp32(record.uncompressed))
        .U16(record.name.size())
        .U16(extraSize);
}

}  // namespace

ArchiveEntry FileEntry(std::string name, std::string data)
{
    return {std::move(name), std::move(data), EntryKind::File, 0644, std::nullopt, std::nullopt};
}

ArchiveEntry DirEntry(std::string name)
{
    return {std::move(name), {}, EntryKind::Directory, 0755, std::nullopt, std::nullopt};
}

ArchiveEntry SymlinkEntry(std::string name, std::string target)
{
    return {std::move(name), std::move(target), EntryKind::Symlink, 0777, std::nullopt, std::nullopt};
}

ArchiveEntry HardLinkEntry(std::string name, std::string target)
{
    return {std::move(name), std::move(target), EntryKind::HardLink, 0644, std::nullopt, std::nullopt};
}

ArchiveEntry SpecialEntry(std::string name, EntryKind kind)
{
    return {std::move(name), {}, kind, 0666, std::nullopt, std::nullopt};
}

// ---- zip ---------------------------------------------------------------------

ZipWriter::ZipWriter(bool deflate) : deflate_(deflate) {}

void ZipWriter::Add(const ArchiveEntry& entry)
{
    if (entry.kind == EntryKind::HardLink)
        throw std::invalid_argument("zip has no hard links");
    const bool deflated = deflate_ && entry.kind == EntryKind::File;
    const std::string stored = deflated ? Deflate(entry.data) : entry.data;
    Central record{entry.name,
                   Crc32(entry.data),
                   stored.size(),
                   entry.data.size(),
                   deflated ? kMethodDeflated : kMethodStored,
                   ((TypeBits(entry.kind) | (entry.mode & 07777)) << 16) |
                       (entry.kind == EntryKind::Directory ? kDosDirectory : 0),
                   out_.size()};
    if (entry.declaredSize) {
        record.uncompressed = *entry.declaredSize;
        if (!deflated)
            record.compressed = *entry.declaredSize;  // stored: the data is claimed to run that long
    }
    const std::string extra = Zip64Extra(record.uncompressed, record.compressed, std::nullopt);
    Fields local;
    local.U32(0x04034b50);
    AppendShared(local, record, extra.size());
    local.AppendTo(out_);
    out_ += entry.name;
    out_ += extra;
    out_ += stored;
    records_.push_back(record);
    AppendCentral(record);
}

void ZipWriter::AddAlias(std::size_t index, const std::string& name)
{
    Central record = records_.at(index);
    record.name = name;
    AppendCentral(record);
}

void ZipWriter::AppendCentral(const Central& record)
{
    const std::string extra = Zip64Extra(record.uncompressed, record.compressed, record.offset);
    Fields central;
    central.U32(0x02014b50).U16(kMadeByUnix);
    AppendShared(central, record, extra.size());
    central.U16(0)  // comment
        .U16(0)  // disk
        .U16(0)  // internal attributes
        .U32(record.external)
        .U32(Clamp32(record.offset))
        .AppendTo(central_);
    central_ += record.name;
    central_ += extra;
    ++count_;
}

std::string ZipWriter::Finish()
{
    std::string out = std::move(out_);
    const std::uint64_t cdOffset = out.size();
    const std::uint64_t cdSize = central_.size();
    out += central_;
    const bool zip64 = count_ >= 0xFFFF || cdOffset >= kZip32Max || cdSize >= kZip32Max;
    if (zip64) {
        Fields()
            .U32(0x06064b50)
            .U64(44)
            .U16(kMadeByUnix)
            .U16(45)
            .U32(0)
            .U32(0)
            .U64(count_)
            .U64(count_)
            .U64(cdSize)
            .U64(cdOffset)
            .U32(0x07064b50)
            .U32(0)
            .U64(cdOffset + cdSize)  // where the record above starts
            .U32(1)
            .AppendTo(out);
    }
    const std::uint64_t count16 = std::min<std::uint64_t>(count_, 0xFFFF);
    Fields()
        .U32(0x06054b50)
        .U16(0)
        .U16(0)
        .U16(count16)
        .U16(count16)
        .U32(Clamp32(cdSize))
        .U32(Clamp32(cdOffset))
        .U16(0)
        .AppendTo(out);
    central_.clear();
    records_.clear();
    count_ = 0;
    return out;
}

std::string ZipOf(const std::vector<ArchiveEntry>& entries, bool deflate)
{
    ZipWriter zip(deflate);
    for (const ArchiveEntry& entry : entries)
        zip.Add(entry);
    return zip.Finish();
}

// ---- tar ---------------------------------------------------------------------

namespace {

void PutOctal(char* field, std::size_t width, std::uint64_t value)
{
    // width - 1 digits and a NUL.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

void PutSize(char* field, std::uint64_t size)
{
    if (size < (std::uint64_t{1} << 33)) {
        PutOctal(field, 12, size);
        return;
    }
    // Base 256: a marker byte, then the value big-endian.
    std::memset(field, 0, 12);
    field[0] = static_cast<char>(0x80);
    for (int i = 11; i >= 4; --i, size >>= 8)
        field[i] = static_cast<char>(size & 0xFF);
}

char TypeFlag(EntryKind kind)
{
    switch (kind) {
    case EntryKind::Directory: return '5';
    case EntryKind::Symlink: return '2';
    case EntryKind::HardLink: return '1';
    case EntryKind::Fifo: return '6';
    case EntryKind::CharDevice: return '3';
    default: return '0';
    }
}

void Pad(std::string& out)
{
    out.append((kTarBlock - out.size() % kTarBlock) % kTarBlock, '\0');
}

void AppendHeader(std::string& out, const std::string& name, char type, unsigned mode, std::uint64_t size,
                  const std::string& link)
{
    char block[kTarBlock] = {};
    std::memcpy(block, name.data(), std::min(name.size(), kTarField));
    PutOctal(block + 100, 8, mode & 07777);
    PutOctal(block + 108, 8, 0);
    PutOctal(block + 116, 8, 0);
    PutSize(block + 124, size);
    PutOctal(block + 136, 12, static_cast<std::uint64_t>(kTarMtime));
    block[156] = type;
    std::memcpy(block + 157, link.data(), std::min(link.size(), kTarField));
    std::memcpy(block + 257, "ustar  ", 8);  // GNU magic and version
    std::memcpy(block + 265, "root", 4);
    std::memcpy(block + 297, "root", 4);
    if (type == '3') {
        PutOctal(block + 329, 8, 1);  // /dev/null: major 1, minor 3
        PutOctal(block + 337, 8, 3);
    }
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    PutOctal(block + 148, 7, sum);
    block[155] = ' ';
    out.append(block, sizeof block);
}

// A GNU record that carries a name or link target too long for its field.
void AppendLongText(std::string& out, char type, const std::string& text)
{
    if (text.size() <= kTarField)
        return;
    AppendHeader(out, "././@LongLink", type, 0644, text.size() + 1, {});
    out += text;
    out += '\0';
    Pad(out);
}

// One pax record: its length counts its own digits.
std::string PaxRecord(const std::string& key, const std::string& value)
{
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

// A sparse file: the pax header naming its real size, then a map of one
// data region at offset 0, then the data.
void AppendSparse(std::string& out, const ArchiveEntry& entry)
{
    const std::string records = PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                                PaxRecord("GNU.sparse.name", entry.name) +
                                PaxRecord("GNU.sparse.realsize", std::to_string(*entry.sparseSize));
    AppendHeader(out, "PaxHeaders/sparse", 'x', 0644, records.size(), {});
    out += records;
    Pad(out);
    std::string stored = "1\n0\n" + std::to_string(entry.data.size()) + "\n";
    Pad(stored);
    stored += entry.data;
    AppendHeader(out, "GNUSparseFile.0/sparse", '0', entry.mode, stored.size(), {});
    out += stored;
    Pad(out);
}

}  // namespace

std::string TarOf(const std::vector<ArchiveEntry>& entries)
{
    std::string out;
    for (const ArchiveEntry& entry : entries) {
        if (entry.sparseSize) {
            AppendSparse(out, entry);
            continue;
        }
        const bool hasData = entry.kind == EntryKind::File;
        const bool isLink = entry.kind == EntryKind::Symlink || entry.kind == EntryKind::HardLink;
        const std::string link = isLink ? entry.data : std::string();
        AppendLongText(out, 'K', link);
        AppendLongText(out, 'L', entry.name);
        const std::uint64_t size = entry.declaredSize.value_or(hasData ? entry.data.size() : 0);
        AppendHeader(out, entry.name, TypeFlag(entry.kind), entry.mode, size, link);
        if (hasData) {
            out += entry.data;
            Pad(out);
        }
    }
    out.append(2 * kTarBlock, '\0');
    return out;
}

}  // namespace qbx_test
