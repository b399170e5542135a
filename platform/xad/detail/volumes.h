// Archive sets: one archive split over several files beside each other
// (RAR's name.partN.rar and name.rar, name.r00, ...; raw splits such as
// 7-Zip's name.7z.001, ...; zip's name.z01, ..., name.zip), read as one
// source whose bytes are the volumes one after another, volume 1 first.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/volumes.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/types.h"
#include "xad/detail/clients.h"
#include "xad/detail/source.h"

namespace xad {

// How the volumes of a set are named.
enum class SetKind {
    RarParts,  // name.part1.rar, name.part2.rar, ... (any digit width)
    RarOld,    // name.rar, name.r00, ..., name.r99, name.s00, ...
    Split,     // name.001, name.002, ... (7-Zip's raw split of any file)
    Zip,       // name.z01, name.z02, ..., name.zip last
};

// The volumes of one set, volume 1 first. A missing volume is a stretch
// whose reads fail, of the size the set's rules give it.
class VolumeSet final : public Source {
public:
    struct Part {
        std::unique_ptr<Source> file;  // nullptr: the volume is missing
        std::uint64_t size = 0;
    };
    // `parts[chosen]` holds the file that was opened; the set counts its
    // progress through it.
    VolumeSet(SetKind kind, std::vector<Part> parts, std::size_t chosen);

    SetKind Kind() const { return kind_; }
    std::vector<Volume> Volumes() const override;
    void NewPass() override;

protected:
    ssize_t Produce(void* buffer, std::size_t length, std::uint64_t offset) override;

private:
    SetKind kind_;
    std::vector<Part> parts_;
    std::vector<std::uint64_t> starts_;  // where each part begins
};

struct SetNaming {
    SetKind kind = SetKind::Split;
    std::string stem;    // the name up to the volume's number or extension
    std::string suffix;  // after the number (RarParts)
    unsigned width = 0;  // digits of the number, at the least
    bool upper = false;  // made extension letters in upper case
    std::uint32_t chosen = 0;  // the named volume, from 0; Zip's .zip: UINT32_MAX
};

// The set a file of this name would belong to, by its name alone.
std::optional<SetNaming> NamingOf(std::string_view name);
// The name of volume `index` (from 0) of a set of `count` volumes (only
// zip's last volume depends on the count).
std::string VolumeName(const SetNaming& naming, std::uint32_t index, std::uint32_t count);

// The set `file` belongs to, as one source that now owns `file`; nullptr
// when `file` belongs to none, or only its own volume is there, and `file`
// is left as it was.
std::unique_ptr<VolumeSet> OpenVolumeSet(std::unique_ptr<Source>& file);

// Opens the archive in `*source` with the clients; when the file is a
// volume of a set, the whole set is read and `*source` becomes it.
std::unique_ptr<ArchiveReader> OpenArchiveSet(std::unique_ptr<Source>* source, const Password& password,
                                              LONG* error);

}  // namespace xad
