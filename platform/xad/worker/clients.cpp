#include "xad/detail/clients.h"

#include <array>

#include "xad/detail/volumes.h"
#include "xad/xadmaster.h"

namespace xad {

void Directory::Add(WorkerEntry entry, std::string_view source, LegacyCodePage legacy, std::string_view raw,
                    std::string_view link, std::string_view linkRaw)
{
    entry.text = text.size();
    AppendName(text, source, legacy, (entry.flags & XADFIF_DIRECTORY) != 0);
    entry.nameLength = static_cast<std::uint32_t>(text.size() - entry.text);
    text.append(link);
    entry.linkLength = static_cast<std::uint32_t>(link.size());
    entry.rawIsName = std::string_view(text.data() + entry.text, entry.nameLength) == raw;
    if (!entry.rawIsName) {
        text.append(raw);
        entry.rawLength = static_cast<std::uint32_t>(raw.size());
    }
    text.append(linkRaw);
    entry.linkRawLength = static_cast<std::uint32_t>(linkRaw.size());
    entries.push_back(entry);
}

std::span<const FormatClient> FormatClients()
{
    // The order of client_list.h; the compiler counts them.
    static const std::array clients = {
#define QBX_XAD_CLIENT(client) client,
#include "xad/detail/client_list.h"
#undef QBX_XAD_CLIENT
    };
    return clients;
}

std::unique_ptr<ArchiveReader> OpenArchive(Source& source, const Password& password, LONG* error)
{
    unsigned char head[4096];
    ssize_t got = source.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        *error = XADERR_INPUT;
        return nullptr;
    }
    auto length = static_cast<std::size_t>(got);
    *error = XADERR_FILETYPE;
    for (const FormatClient& client : FormatClients()) {
        if (!client.recognise(head, length, source.Size()))
            continue;
        LONG result = XADERR_FILETYPE;
        source.NewPass();
        auto reader = client.open(source, password, &result);
        if (reader) {
            *error = XADERR_OK;
            return reader;
        }
        *error = result;
        if (result != XADERR_FILETYPE)
            return nullptr;
    }
    return nullptr;
}

std::unique_ptr<ArchiveReader> OpenArchiveSet(std::unique_ptr<Source>* source, const Password& password, LONG* error)
{
    // The set goes together before any client looks, so that each reads
    // it as the one file its volumes were cut from.
    std::unique_ptr<VolumeSet> set = OpenVolumeSet(*source);
    if (!set)
        return OpenArchive(**source, password, error);
    const bool zip = set->Kind() == SetKind::Zip;
    *source = std::move(set);
    if (zip) {
        // A zip set is the zip client's whatever its first bytes: its first
        // volume may be the one missing.
        LONG result = XADERR_FILETYPE;
        (*source)->NewPass();
        if (std::unique_ptr<ArchiveReader> reader = kZipClient.open(**source, password, &result)) {
            *error = XADERR_OK;
            return reader;
        }
        if (result != XADERR_FILETYPE) {
            *error = result;
            return nullptr;
        }
    }
    return OpenArchive(**source, password, error);
}

}  // namespace xad
