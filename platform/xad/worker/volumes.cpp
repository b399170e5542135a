#include "xad/detail/volumes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "xad/detail/bytes.h"

namespace xad {
namespace {

// Volumes beyond this many are not looked for: each holds a descriptor.
constexpr std::uint32_t kMaxVolumes = 512;
// Names looked for past an absent volume before the set is taken to end.
constexpr std::uint32_t kMaxGap = 8;
constexpr std::uint32_t kZipLast = UINT32_MAX;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxZipComment = 65535;
constexpr std::uint64_t kSevenZipStartHeader = 32;

bool IsDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A volume number, or 0 where it is out of reach.
std::uint32_t Number(std::string_view digits)
{
    std::uint32_t n = 0;
    for (char c : digits) {
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > kMaxVolumes)
            return 0;
    }
    return n;
}

std::string Padded(std::uint32_t n, unsigned width)
{
    std::string digits = std::to_string(n);
    return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
}

bool StartsWith(Source& source, std::string_view signature)
{
    unsigned char head[8];
    return signature.size() <= sizeof head && source.ReadExact(head, signature.size(), 0) &&
           std::memcmp(head, signature.data(), signature.size()) == 0;
}

// Zip's end record says how many volumes the archive spans: 0 where there
// is none.
std::uint32_t ZipVolumeCount(Source& zip)
{
    const std::uint64_t size = zip.Size();
    if (size < kEocdSize)
        return 0;
    const auto tailLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kEocdSize + kMaxZipComment + kZip64LocatorSize));
    std::vector<unsigned char> tail(tailLength);
    if (!zip.ReadExact(tail.data(), tailLength, size - tailLength))
        return 0;
    for (std::size_t i = tailLength - kEocdSize + 1; i-- > 0;) {
        const unsigned char* p = tail.data() + i;
        if (std::memcmp(p, "PK\5\6", 4) != 0)
            continue;
        const std::uint32_t disk = Le16(p + 4);
        if (disk == 0xFFFF && i >= kZip64LocatorSize && std::memcmp(p - kZip64LocatorSize, "PK\6\7", 4) == 0)
            return Le32(p - kZip64LocatorSize + 16);
        return disk + 1;
    }
    return 0;
}

struct Probe {
    std::vector<VolumeSet::Part> parts;
    std::size_t chosen = 0;  // the part of the file opened, whose `file` is still null
};

bool Missing(const Probe& probe, std::size_t i)
{
    return i != probe.chosen && !probe.parts[i].file;
}

// Zip: the end record in the last volume names the count, so every name is
// known, and each volume is placed by its disk number.
bool ProbeZip(Source& file, const SetNaming& naming, Probe* probe)
{
    std::unique_ptr<Source> last;
    if (naming.chosen != kZipLast)
        last = file.OpenSibling(VolumeName(naming, kZipLast, 0));
    const std::uint32_t count = ZipVolumeCount(last ? *last : file);
    if (count < 2 || count > kMaxVolumes || (naming.chosen != kZipLast && naming.chosen + 1 >= count))
        return false;
    probe->chosen = naming.chosen == kZipLast ? count - 1 : naming.chosen;
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        std::unique_ptr<Source> volume = i == probe->chosen ? nullptr : file.OpenSibling(VolumeName(naming, i, count));
        const std::uint64_t size = i == probe->chosen ? file.Size() : volume ? volume->Size() : 0;
        probe->parts.push_back({std::move(volume), size});
    }
    const std::uint64_t lastSize = naming.chosen == kZipLast ? file.Size() : last ? last->Size() : 0;
    probe->parts.push_back({std::move(last), lastSize});
    return true;
}

// The others: names are probed from volume 1 on; past the file opened, an
// absent name ends the set unless a volume of it follows within a few names.
void ProbeNumbered(Source& file, const SetNaming& naming, Probe* probe)
{
    std::uint32_t gap = 0;
    for (std::uint32_t i = 0; i < kMaxVolumes && gap <= kMaxGap; ++i) {
        if (i == naming.chosen) {
            probe->chosen = probe->parts.size();
            probe->parts.push_back({nullptr, file.Size()});
            continue;
        }
        std::unique_ptr<Source> volume = file.OpenSibling(VolumeName(naming, i, 0));
        // A RAR volume begins with its own signature.
        if (volume && naming.kind != SetKind::Split && !StartsWith(*volume, "Rar!\x1a\x07"))
            volume.reset();
        gap = volume || i < naming.chosen ? 0 : gap + 1;
        const std::uint64_t size = volume ? volume->Size() : 0;
        probe->parts.push_back({std::move(volume), size});
    }
    while (probe->parts.size() > probe->chosen + 1 && Missing(*probe, probe->parts.size() - 1))
        probe->parts.pop_back();
}

// A 7z archive's start header gives its whole size, which sets the count
// of its equal pieces and the size of the last.
void MeasureSevenZip(Source& file, const SetNaming& naming, Probe* probe)
{
    Source* first = probe->chosen == 0 ? &file : probe->parts[0].file.get();
    const std::uint64_t piece = probe->parts[0].size;
    unsigned char start[kSevenZipStartHeader];
    if (naming.kind != SetKind::Split || !first || piece == 0 || !first->ReadExact(start, sizeof start, 0) ||
        std::memcmp(start, "7z\xBC\xAF\x27\x1C", 6) != 0)
        return;
    const std::uint64_t total = SaturatingAdd(SaturatingAdd(kSevenZipStartHeader, Le64(start + 12)), Le64(start + 20));
    const std::uint64_t count = total / piece + (total % piece != 0);
    if (count > kMaxVolumes || count <= probe->parts.size())
        return;
    while (probe->parts.size() < count)
        probe->parts.push_back({nullptr, 0});
    probe->parts.back().size = total - (count - 1) * piece;
}

// A missing volume is as large as the others (each but the last of a set
// is); where no volume shows that size, the set ends before it, and is none
// when that is before the file opened. Zip's volumes are placed by their
// disk numbers instead, and any size keeps them apart.
bool SizeMissing(Probe* probe, bool placedByDisk)
{
    std::uint64_t piece = 0;
    for (std::size_t i = 0; i + 1 < probe->parts.size() && piece == 0; ++i)
        piece = Missing(*probe, i) ? 0 : probe->parts[i].size;
    for (std::size_t i = 0; i < probe->parts.size(); ++i) {
        if (!Missing(*probe, i) || probe->parts[i].size != 0)
            continue;
        if (piece == 0 && placedByDisk)
            continue;
        if (piece == 0 && i < probe->chosen)
            return false;
        if (piece == 0) {
            probe->parts.resize(i);
            break;
        }
        probe->parts[i].size = piece;
    }
    return true;
}

}  // namespace

VolumeSet::VolumeSet(SetKind kind, std::vector<Part> parts, std::size_t chosen)
    : Source(
          [&] {
              std::uint64_t total = 0;
              for (const Part& p : parts)
                  total = SaturatingAdd(total, p.size);
              return total;
          }(),
          *parts[chosen].file),
      kind_(kind), parts_(std::move(parts))
{
    std::uint64_t at = 0;
    for (const Part& p : parts_) {
        starts_.push_back(at);
        at = SaturatingAdd(at, p.size);
    }
}

std::vector<Volume> VolumeSet::Volumes() const
{
    std::vector<Volume> volumes;
    for (std::size_t i = 0; i < parts_.size(); ++i)
        volumes.push_back({starts_[i], parts_[i].size, !parts_[i].file});
    return volumes;
}

void VolumeSet::NewPass()
{
    for (Part& p : parts_) {
        if (p.file)
            p.file->NewPass();
    }
}

ssize_t VolumeSet::Produce(void* buffer, std::size_t length, std::uint64_t offset)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    auto i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    for (i = i > 0 ? i - 1 : 0; done < length && i < parts_.size(); ++i) {
        const std::uint64_t at = offset + done - starts_[i];
        if (at >= parts_[i].size)
            continue;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, parts_[i].size - at));
        const ssize_t got = parts_[i].file ? parts_[i].file->ReadAt(out + done, want, at) : -1;
        if (got > 0)
            done += static_cast<std::size_t>(got);
        // A missing volume, or one shorter now than when it was found.
        if (got != static_cast<ssize_t>(want))
            return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    return static_cast<ssize_t>(done);
}

std::optional<SetNaming> NamingOf(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    std::string ext(name.substr(dot + 1));
    const bool upper = std::isupper(static_cast<unsigned char>(ext[0])) != 0;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    SetNaming naming;
    naming.stem = std::string(name.substr(0, dot + 1));
    naming.upper = upper;
    if (ext == "rar") {
        // name.partN.rar: the digits before the extension, after ".part".
        const std::string_view before = name.substr(0, dot);
        std::size_t digits = before.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(before[digits - 1])))
            --digits;
        std::string marker(before.substr(digits >= 5 ? digits - 5 : 0, digits >= 5 ? 5 : 0));
        std::transform(marker.begin(), marker.end(), marker.begin(), [](unsigned char c) { return std::tolower(c); });
        if (marker == ".part" && digits > 5 && digits < before.size()) {
            const std::uint32_t n = Number(before.substr(digits));
            if (n == 0)
                return std::nullopt;
            naming.kind = SetKind::RarParts;
            naming.stem = std::string(before.substr(0, digits));
            naming.suffix = std::string(name.substr(dot));
            naming.width = static_cast<unsigned>(before.size() - digits);
            naming.chosen = n - 1;
            return naming;
        }
        naming.kind = SetKind::RarOld;
        naming.width = 2;
        naming.chosen = 0;
        return naming;
    }
    if (ext.size() == 3 && ext[0] >= 'r' && ext[0] < 'z' && IsDigits(std::string_view(ext).substr(1))) {
        naming.kind = SetKind::RarOld;
        naming.width = 2;
        naming.chosen = static_cast<std::uint32_t>(ext[0] - 'r') * 100 + Number(std::string_view(ext).substr(1)) + 1;
        return naming;
    }
    if (ext == "zip" || (ext.size() >= 3 && ext[0] == 'z' && IsDigits(std::string_view(ext).substr(1)))) {
        const std::uint32_t n = ext == "zip" ? kZipLast : Number(std::string_view(ext).substr(1));
        if (n == 0)
            return std::nullopt;
        naming.kind = SetKind::Zip;
        naming.width = 2;
        naming.chosen = n == kZipLast ? kZipLast : n - 1;
        return naming;
    }
    if (ext.size() >= 3 && IsDigits(ext)) {
        const std::uint32_t n = Number(ext);
        if (n == 0)
            return std::nullopt;
        naming.kind = SetKind::Split;
        naming.width = static_cast<unsigned>(ext.size());
        naming.chosen = n - 1;
        return naming;
    }
    return std::nullopt;
}

std::string VolumeName(const SetNaming& naming, std::uint32_t index, std::uint32_t count)
{
    switch (naming.kind) {
    case SetKind::RarParts:
        return naming.stem + Padded(index + 1, naming.width) + naming.suffix;
    case SetKind::RarOld:
        if (index == 0)
            return naming.stem + (naming.upper ? "RAR" : "rar");
        return naming.stem + static_cast<char>((naming.upper ? 'R' : 'r') + (index - 1) / 100) +
               Padded((index - 1) % 100, naming.width);
    case SetKind::Split:
        return naming.stem + Padded(index + 1, naming.width);
    case SetKind::Zip:
        if (index == kZipLast || index + 1 == count)
            return naming.stem + (naming.upper ? "ZIP" : "zip");
        return naming.stem + (naming.upper ? 'Z' : 'z') + Padded(index + 1, naming.width);
    }
    return {};
}

std::unique_ptr<VolumeSet> OpenVolumeSet(std::unique_ptr<Source>& file)
{
    const std::optional<SetNaming> naming = NamingOf(file->Name());
    if (!naming || (naming->chosen >= kMaxVolumes && naming->chosen != kZipLast))
        return nullptr;
    Probe probe;
    if (naming->kind == SetKind::Zip) {
        if (!ProbeZip(*file, *naming, &probe))
            return nullptr;
    } else {
        ProbeNumbered(*file, *naming, &probe);
        MeasureSevenZip(*file, *naming, &probe);
        // A RAR set is read from its first volume there: each begins with
        // its own headers.
        if (naming->kind != SetKind::Split) {
            std::size_t lead = 0;
            while (lead < probe.chosen && Missing(probe, lead))
                ++lead;
            probe.parts.erase(probe.parts.begin(), probe.parts.begin() + static_cast<std::ptrdiff_t>(lead));
            probe.chosen -= lead;
        }
    }
    // A file with no other volume beside it reads as it is, whatever its
    // own data says of others.
    if (!SizeMissing(&probe, naming->kind == SetKind::Zip))
        return nullptr;
    std::size_t present = 0;
    for (std::size_t i = 0; i < probe.parts.size(); ++i)
        present += Missing(probe, i) ? 0 : 1;
    if (present < 2)
        return nullptr;
    probe.parts[probe.chosen].file = std::move(file);
    return std::make_unique<VolumeSet>(naming->kind, std::move(probe.parts), probe.chosen);
}

}  // namespace xad
