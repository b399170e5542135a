#include "xad/detail/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix/io.h"
#include "posix/wipe.h"
#include "xad/detail/names.h"
#include "xad/detail/volumes.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr std::size_t kPieceHeader = sizeof(proto::EntryHeader) + sizeof(proto::EntryMeta);
constexpr std::size_t kMaxLinkTarget = 4096;
constexpr int kMaxDroppedBlocks = 64;
constexpr std::uint64_t kMaxDroppedBytes = 1u << 20;

}  // namespace

bool Channel::Send(const void* a, std::size_t aLength, const void* b, std::size_t bLength, const void* c,
                   std::size_t cLength)
{
    iovec parts[3] = {{const_cast<void*>(a), aLength}, {const_cast<void*>(b), bLength},
                      {const_cast<void*>(c), cLength}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 3;
    return posix::RetryOnInterrupt([&] { return sendmsg(fd_, &msg, MSG_NOSIGNAL); }) >= 0;
}

Channel::Got Channel::Receive(Incoming& in, bool wait)
{
    unsigned char buffer[sizeof(proto::Request) + 4096];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    iovec part{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = posix::RetryOnInterrupt([&] { return recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT)); });
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Got::None : Got::Closed;
    if (n == 0)
        return Got::Closed;
    in.fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&in.fd, CMSG_DATA(c), sizeof(int));
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<std::size_t>(n) < sizeof(proto::Request))
        return Got::Closed;
    std::memcpy(&in.request, buffer, sizeof(proto::Request));
    std::size_t extra = static_cast<std::size_t>(n) - sizeof(proto::Request);
    const proto::Request& r = in.request;
    if (r.passwordLength > extra || r.nameLength > extra - r.passwordLength ||
        (r.nameLength > 0 && !(r.flags & proto::kHasFd)))
        return Got::Closed;
    const auto* trailer = reinterpret_cast<const char*>(buffer + sizeof(proto::Request));
    in.password.assign(trailer, r.passwordLength);
    in.name.assign(trailer + r.passwordLength, r.nameLength);
    posix::Wipe(buffer, sizeof buffer);
    // A name that could lead out of the directory is none the library sends.
    return in.name.empty() || PlainName(in.name) ? Got::Request : Got::Closed;
}

void Service::Run()
{
    // A packet must fit the socket's send buffer, which the kernel may have
    // kept smaller than asked.
    std::size_t packet = proto::kMaxPacket;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (getsockopt(channel_.Fd(), SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer > 0 &&
        static_cast<std::size_t>(buffer) / 2 < packet)
        packet = static_cast<std::size_t>(buffer) / 2;
    packet_ = packet > 4 * kPieceHeader ? packet : 4 * kPieceHeader;
    chunk_.resize(packet_ - kPieceHeader);
    outbox_.resize(packet_);
    while (!closed_) {
        bool busy = stream_.running || ahead_.next != 0;
        if (!busy && !Flush())
            return;
        Incoming in;
        Channel::Got got = channel_.Receive(in, !busy);
        if (got == Channel::Got::Closed)
            return;
        if (got == Channel::Got::Request) {
            Handle(in);
            if (in.fd >= 0)
                close(in.fd);
            posix::Wipe(in.password);
        } else if (stream_.running) {
            SendNextPiece(nullptr);
        } else {
            StartEntry(ahead_.next, true);
        }
    }
}

void Service::Handle(Incoming& in)
{
    switch (in.request.op) {
    case proto::kOpen:
        return HandleOpen(in);
    case proto::kExtract:
        return HandleExtract(in);
    default:
        closed_ = true;  // not our library
    }
}

std::uint32_t Service::Count() const
{
    return reader_ ? static_cast<std::uint32_t>(reader_->Entries().entries.size()) : 0;
}

LONG Service::Attach(Incoming& in, bool relist)
{
    const proto::Request& r = in.request;
    if (!relist && reader_ && r.generation == generation_)
        return XADERR_OK;
    if (in.fd < 0)
        return XADERR_WORKER;  // the library sends the archive whenever we may lack it
    reader_.reset();
    source_.reset();
    generation_ = 0;
    posix::Wipe(password_.text);
    password_.given = (r.flags & proto::kHasPassword) != 0;
    password_.text = in.password;
    source_ = std::make_unique<Source>(in.fd, progress_, in.name, directory_);
    in.fd = -1;
    LONG error = XADERR_OK;
    reader_ = OpenArchiveSet(&source_, password_, &error);
    if (!reader_) {
        source_.reset();
        return error;
    }
    generation_ = r.generation;
    return XADERR_OK;
}

void Service::StartChain(std::uint32_t seq, std::uint32_t entry)
{
    // What waits unsent belongs to the chain that ends here.
    outboxUsed_ = 0;
    outboxFirst_ = 0;
    stream_.running = false;
    ahead_.StartChain(seq, entry);
}

void Service::HandleOpen(Incoming& in)
{
    StartChain(in.request.seq, 0);
    LONG status = Attach(in, true);
    SendDirectory(in.request.seq, status);
}

void Service::HandleExtract(Incoming& in)
{
    const std::uint32_t number = in.request.entry;
    LONG status = Attach(in, false);
    if (status == XADERR_OK) {
        ahead_.NoteTaken(in.request.takenChain, in.request.taken);
        if (ahead_.Adopts(number)) {
            // Its stream is on its way already: let it run on, and send what
            // of it still waits here.
            if (outboxFirst_ != 0 && outboxFirst_ <= number && !Flush())
                return;
            ahead_.Adopt(number, !stream_.running, Count());
            return;
        }
    }
    StartChain(in.request.seq, number);
    if (status != XADERR_OK) {
        stream_.entry = number;
        stream_.ahead = false;
        SendPiece(proto::kBegin | proto::kEnd, status, nullptr, nullptr, nullptr, 0);
        return;
    }
    StartEntry(number, false);
}

bool Service::SendPiece(std::uint32_t flags, LONG status, const proto::EntryMeta* meta, const std::string* link,
                        const unsigned char* data, std::size_t length, std::uint64_t offset)
{
    proto::EntryHeader header{};
    header.type = proto::kEntry;
    header.chain = ahead_.chain;
    header.entry = stream_.entry;
    header.flags = flags | (stream_.ahead ? proto::kAhead : 0);
    header.status = status;
    header.length = static_cast<std::uint32_t>(length);
    header.offset = offset;
    proto::EntryMeta none{};
    const proto::EntryMeta& m = meta ? *meta : none;
    const std::size_t linkLength = link ? link->size() : 0;
    const bool begin = (flags & proto::kBegin) != 0;
    const auto bytes = static_cast<std::size_t>(proto::PieceBytes(header, static_cast<std::uint32_t>(linkLength)));

    // Small pieces of entries not asked for yet are gathered; anything else
    // goes at once, after what was gathered before it.
    const bool gather = ahead_.Gathers(stream_.entry, stream_.ahead);
    if (gather && bytes > packet_ - outboxUsed_ && !Flush())
        return false;
    if (gather && bytes <= packet_ - outboxUsed_ && (outboxUsed_ > 0 || bytes <= packet_ / 2)) {
        unsigned char* at = outbox_.data() + outboxUsed_;
        std::memcpy(at, &header, sizeof header);
        at += sizeof header;
        if (begin) {
            std::memcpy(at, &m, sizeof m);
            at += sizeof m;
            if (linkLength > 0)
                std::memcpy(at, link->data(), linkLength);
            at += linkLength;
        }
        if (length > 0)
            std::memcpy(at, data, length);
        outboxUsed_ += bytes;
        if (outboxFirst_ == 0)
            outboxFirst_ = stream_.entry;
        return true;
    }
    if (!Flush())
        return false;
    bool ok;
    if (begin) {
        unsigned char head[sizeof header + sizeof m];
        std::memcpy(head, &header, sizeof header);
        std::memcpy(head + sizeof header, &m, sizeof m);
        ok = channel_.Send(head, sizeof head, link ? link->data() : nullptr, linkLength, data, length);
    } else {
        ok = channel_.Send(&header, sizeof header, data, length);
    }
    if (!ok)
        closed_ = true;
    return ok;
}

bool Service::Flush()
{
    if (outboxUsed_ == 0)
        return !closed_;
    bool ok = channel_.Send(outbox_.data(), outboxUsed_);
    outboxUsed_ = 0;
    outboxFirst_ = 0;
    if (!ok)
        closed_ = true;
    return ok;
}

// Data beyond the declared size is dropped, as libarchive's own extraction
// does, but the decoder still runs to its end, where it checks what it
// decoded. True at a clean end.
bool Service::DrainBeyondLimit(LONG* error)
{
    std::uint64_t dropped = 0;
    for (int blocks = 0; blocks < kMaxDroppedBlocks && dropped < kMaxDroppedBytes; ++blocks) {
        const void* ignored = nullptr;
        std::size_t size = 0;
        std::uint64_t at = 0;
        int r = reader_->ReadBlock(&ignored, &size, &at, error);
        if (r <= 0)
            return r == 0;
        dropped += size;
    }
    return true;  // a decoder that will not stop: what was declared is written
}

std::size_t Service::FillChunk(unsigned char* buffer, std::size_t capacity, std::uint64_t* pieceOffset, LONG* error,
                               bool* atEnd)
{
    Stream& s = stream_;
    std::size_t filled = 0;
    *pieceOffset = s.position;
    *error = XADERR_OK;
    *atEnd = false;
    while (filled < capacity) {
        if (s.blockSize == 0) {
            if (s.limited && *pieceOffset + filled >= s.limit) {
                *atEnd = DrainBeyondLimit(error);
                break;
            }
            const void* data = nullptr;
            int r = reader_->ReadBlock(&data, &s.blockSize, &s.blockOffset, error);
            if (r <= 0) {
                s.blockSize = 0;
                *atEnd = r == 0;
                // Less data than declared is damage the decoder let pass.
                if (*atEnd && s.limited && !s.sparse && *pieceOffset + filled < s.limit) {
                    *error = XADERR_DECRUNCH;
                    *atEnd = false;
                }
                break;
            }
            s.block = static_cast<const unsigned char*>(data);
            if (s.limited && s.blockOffset + s.blockSize > s.limit)
                s.blockSize = s.blockOffset < s.limit ? static_cast<std::size_t>(s.limit - s.blockOffset) : 0;
            continue;
        }
        std::uint64_t next = *pieceOffset + filled;
        if (s.blockOffset < next) {
            *error = XADERR_ILLEGALDATA;  // blocks must move forward
            s.blockSize = 0;
            break;
        }
        if (s.blockOffset > next) {
            if (filled > 0)
                break;  // a hole ends this piece; the block starts the next
            *pieceOffset = s.blockOffset;
        }
        std::size_t take = capacity - filled < s.blockSize ? capacity - filled : s.blockSize;
        std::memcpy(buffer + filled, s.block, take);
        filled += take;
        s.block += take;
        s.blockSize -= take;
        s.blockOffset += take;
    }
    s.position = *pieceOffset + filled;
    return filled;
}

void Service::StartEntry(std::uint32_t number, bool ahead)
{
    stream_ = Stream{};
    stream_.entry = number;
    stream_.ahead = ahead;
    stream_.crc = crc32(0, nullptr, 0);
    ahead_.Begin(number, ahead);
    const Directory& directory = reader_->Entries();
    const auto& entries = directory.entries;
    if (number == 0 || number > entries.size()) {
        SendPiece(proto::kBegin | proto::kEnd, XADERR_ENTRYNUMBER, nullptr, nullptr, nullptr, 0);
        return FinishEntry();
    }
    const WorkerEntry* entry = &entries[number - 1];
    proto::EntryMeta meta{};
    meta.mtime = entry->mtime;
    meta.mtimeNanos = entry->mtimeNanos;
    meta.mode = entry->mode;
    meta.encrypted = (entry->flags & XADFIF_CRYPTED) ? 1 : 0;

    if (entry->flags & XADFIF_DIRECTORY) {
        meta.kind = proto::kKindDirectory;
        SendPiece(proto::kBegin | proto::kEnd, XADERR_OK, &meta, nullptr, nullptr, 0);
        return FinishEntry();
    }
    if (entry->flags & XADFIF_DEVICE) {
        meta.kind = proto::kKindDevice;
        SendPiece(proto::kBegin | proto::kEnd, XADERR_NOTSUPPORTED, &meta, nullptr, nullptr, 0);
        return FinishEntry();
    }
    if (entry->flags & XADFIF_LINK) {
        meta.kind = proto::kKindLink;
        std::string target(directory.Link(*entry));
        LONG status = XADERR_OK;
        if (target.empty()) {
            // The target is the entry's data, as in zip.
            status = reader_->Seek(number);
            bool atEnd = false;
            std::size_t got = 0;
            std::uint64_t offset = 0;
            if (status == XADERR_OK)
                got = FillChunk(chunk_.data(), kMaxLinkTarget + 1, &offset, &status, &atEnd);
            if (status == XADERR_OK && (!atEnd || got == 0))
                status = XADERR_ILLEGALDATA;
            if (status == XADERR_OK)
                target = NameToUtf8(std::string_view(reinterpret_cast<char*>(chunk_.data()), got),
                                    LegacyCodePage::Cp437);
        }
        if (target.size() > kMaxLinkTarget) {
            target.clear();  // no file system takes a target this long
            status = XADERR_ILLEGALDATA;
        }
        meta.linkLength = static_cast<std::uint32_t>(target.size());
        SendPiece(proto::kBegin | proto::kEnd, status, &meta, &target, nullptr, 0);
        return FinishEntry();
    }

    // A hard link without data of its own takes the data of the entry it
    // names: the nearest one before it by that name, the file a reader
    // writing the entries in order would find. Each step goes back, so a
    // cycle of links ends at a link with nothing before it to name.
    std::uint32_t dataFrom = number;
    while ((entry->flags & XADFIF_HARDLINK) && entry->size == 0) {
        std::uint32_t found = 0;
        for (std::uint32_t i = dataFrom - 1; found == 0 && i-- > 0;) {
            const WorkerEntry& other = entries[i];
            if (directory.RawName(other) == directory.LinkRaw(*entry) &&
                !(other.flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_DEVICE)))
                found = i + 1;
        }
        if (found == 0) {
            SendPiece(proto::kBegin | proto::kEnd, XADERR_ILLEGALDATA, &meta, nullptr, nullptr, 0);
            return FinishEntry();
        }
        dataFrom = found;
        entry = &entries[found - 1];
    }
    meta.kind = proto::kKindFile;
    meta.size = entry->size;
    meta.encrypted = (entry->flags & XADFIF_CRYPTED) ? 1 : 0;
    stream_.limit = entry->size;
    stream_.limited = entry->sizeKnown;
    stream_.sparse = entry->sparse;
    stream_.checkCrc = entry->hasCrc32 && !entry->sparse && reader_->NeedsCrcCheck(dataFrom);
    stream_.encrypted = (entry->flags & XADFIF_CRYPTED) != 0;
    stream_.expectedCrc = entry->crc32;
    if (entry->refusal != XADERR_OK) {
        SendPiece(proto::kBegin | proto::kEnd, entry->refusal, &meta, nullptr, nullptr, 0);
        return FinishEntry();
    }

    LONG status = reader_->Seek(dataFrom);
    if (status != XADERR_OK) {
        SendPiece(proto::kBegin | proto::kEnd, status, &meta, nullptr, nullptr, 0);
        return FinishEntry();
    }
    SendNextPiece(&meta);
}

void Service::SendNextPiece(const proto::EntryMeta* meta)
{
    LONG status = XADERR_OK;
    bool atEnd = false;
    std::uint64_t offset = 0;
    std::size_t got = FillChunk(chunk_.data(), chunk_.size(), &offset, &status, &atEnd);
    if (stream_.checkCrc && got > 0)
        stream_.crc = crc32(stream_.crc, chunk_.data(), static_cast<uInt>(got));
    if (atEnd && status == XADERR_OK && stream_.checkCrc && stream_.crc != stream_.expectedCrc) {
        // Bytes decoded with a wrong password that passed the format's check
        // fail here as often as damaged ones.
        status = stream_.encrypted ? XADERR_PASSWORD : XADERR_CHECKSUM;
    }
    bool last = atEnd || status != XADERR_OK;
    std::uint32_t begin = meta ? proto::kBegin : 0;
    if (last && status == XADERR_OK) {
        // A sparse entry may end in a hole: the size comes with the end.
        std::uint64_t end = offset + got;
        if (stream_.sparse && stream_.limited && stream_.limit > end) {
            if ((got > 0 || begin) && !SendPiece(begin, XADERR_OK, meta, nullptr, chunk_.data(), got, offset))
                return;
            begin = 0;
            meta = nullptr;
            got = 0;
            offset = stream_.limit;
        }
    }
    if (!SendPiece(begin | (last ? proto::kEnd : 0), status, meta, nullptr, chunk_.data(), got, offset))
        return;
    if (last)
        FinishEntry();
    else
        stream_.running = true;
}

void Service::FinishEntry()
{
    stream_.running = false;
    ahead_.Finish(stream_.entry, stream_.ahead, stream_.position, Count());
}

void Service::SendDirectory(std::uint32_t seq, LONG status)
{
    proto::DirectoryHeader header{};
    header.type = proto::kDirectory;
    header.seq = seq;
    header.status = status;
    const Directory* directory = status == XADERR_OK ? &reader_->Entries() : nullptr;
    if (directory) {
        header.count = static_cast<std::uint32_t>(directory->entries.size());
        header.volumes = static_cast<std::uint32_t>(source_->Volumes().size());
        header.archiveFlags = directory->archiveFlags;
        std::uint64_t text = 0;
        for (const WorkerEntry& e : directory->entries) {
            text += e.nameLength + e.linkLength;
            header.links += e.linkLength > 0 ? 1 : 0;
        }
        header.recordBytes = text + directory->entries.size() * sizeof(proto::DirectoryRecord);
        header.textBytes = text;
    }
    // The records go out packet by packet as they are laid out, each packet
    // filled up; a record may span two packets. They are laid out in the
    // outbox, which the chain's reset has emptied.
    const std::size_t room = packet_ - sizeof(proto::DirectoryHeader);
    std::vector<unsigned char>& piece = outbox_;
    std::size_t filled = sizeof header;
    std::uint64_t sent = 0;
    bool lastSent = false;
    header.flags = proto::kDirFirst;
    auto flush = [&]() {
        sent += filled - sizeof header;
        if (sent == header.recordBytes) {
            header.flags |= proto::kDirLast;
            lastSent = true;
        }
        std::memcpy(piece.data(), &header, sizeof header);
        if (!channel_.Send(piece.data(), filled)) {
            closed_ = true;
            return false;
        }
        header.flags = 0;
        filled = sizeof header;
        return true;
    };
    auto append = [&](const void* data, std::size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        while (length > 0) {
            std::size_t take = std::min(length, sizeof header + room - filled);
            std::memcpy(piece.data() + filled, p, take);
            filled += take;
            p += take;
            length -= take;
            if (filled == sizeof header + room && !flush())
                return false;
        }
        return true;
    };
    if (directory) {
        for (const WorkerEntry& e : directory->entries) {
            proto::DirectoryRecord record{};
            record.size = e.size;
            record.mtime = e.mtime;
            record.flags = e.flags;
            record.mode = e.mode;
            record.nameLength = e.nameLength;
            record.linkLength = e.linkLength;
            if (!append(&record, sizeof record) ||
                !append(directory->text.data() + e.text, static_cast<std::size_t>(e.nameLength) + e.linkLength))
                return;
        }
    }
    // The last piece: what is left, or an empty one when there are no
    // records; records that ended a packet exactly were sent with it.
    if (!lastSent)
        (void)flush();
}

}  // namespace xad
