// The worker's side of the protocol: one archive open at a time, its
// directory on request, entry streams and the ones sent ahead after them.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/service.h is private to the archive library"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xad/detail/clients.h"
#include "xad/detail/protocol.h"

namespace xad {

struct Incoming {
    proto::Request request{};
    std::string password;
    int fd = -1;  // the archive, when the request brought one
};

class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    // Sends one packet made of up to three parts; false when the library is
    // gone.
    bool Send(const void* a, std::size_t aLength, const void* b = nullptr, std::size_t bLength = 0,
              const void* c = nullptr, std::size_t cLength = 0);
    enum class Got { Request, None, Closed };
    // The next request; without `wait`, None when none is waiting.
    Got Receive(Incoming& in, bool wait);
    int Fd() const { return fd_; }

private:
    int fd_;
};

class Service {
public:
    Service(Channel& channel, proto::ProgressPage* progress) : channel_(channel), progress_(progress) {}
    // Serves requests until the library closes the socket.
    void Run();

private:
    void Handle(Incoming& in);
    void HandleOpen(Incoming& in);
    void HandleExtract(Incoming& in);
    LONG Attach(Incoming& in, bool relist);
    void ResetChain(std::uint32_t chain, std::uint32_t requested);
    void StartEntry(std::uint32_t number, bool ahead);
    void SendNextPiece(const proto::EntryMeta* meta);
    void FinishEntry();
    bool DrainBeyondLimit(LONG* error);
    std::size_t FillChunk(unsigned char* buffer, std::size_t capacity, std::uint64_t* pieceOffset, LONG* error,
                          bool* atEnd);
    bool SendPiece(std::uint32_t flags, LONG status, const proto::EntryMeta* meta, const std::string* link,
                   const unsigned char* data, std::size_t length, std::uint64_t offset = 0);
    bool Flush();
    void NoteTaken(const proto::Request& request);
    void SendDirectory(std::uint32_t seq, LONG status);
    std::uint32_t Count() const;

    Channel& channel_;
    proto::ProgressPage* progress_;
    bool closed_ = false;
    std::size_t packet_ = proto::kMaxPacket;  // the largest packet sent

    // The open archive.
    std::uint64_t generation_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<ArchiveReader> reader_;
    Password password_;

    // The current chain: the stream that answered the last request afresh
    // and the ones sent ahead after it.
    std::uint32_t chain_ = 0;
    std::uint32_t lastRequested_ = 0;
    std::uint32_t adoptFirst_ = 0;  // entries begun ahead and not asked for yet:
    std::uint32_t adoptLast_ = 0;   // [adoptFirst_, adoptLast_], empty when adoptFirst_ is 0
    std::uint32_t lastBegun_ = 0;
    std::uint32_t nextAhead_ = 0;  // 0: none
    std::uint32_t aheadEntries_ = 0;
    std::uint64_t aheadBytes_ = 0;

    // The entry being streamed.
    bool streaming_ = false;
    std::uint32_t entry_ = 0;
    bool ahead_ = false;
    std::uint64_t position_ = 0;  // where the next byte goes in the entry
    std::uint64_t limit_ = 0;     // the declared size
    bool limited_ = false;        // whether the entry declares one
    bool sparse_ = false;
    bool checkCrc_ = false;
    bool dataEncrypted_ = false;
    std::uint32_t expectedCrc_ = 0;
    unsigned long crc_ = 0;  // of the data sent so far
    // A block from the reader not yet sent in full.
    const unsigned char* block_ = nullptr;
    std::size_t blockSize_ = 0;
    std::uint64_t blockOffset_ = 0;
    std::vector<unsigned char> chunk_;

    // Pieces sent ahead wait here, whole, until the packet is full, the
    // library asks for one of them or the worker has nothing else to do.
    std::vector<unsigned char> outbox_;
    std::size_t outboxUsed_ = 0;
    std::uint32_t outboxFirst_ = 0;  // the entry of its first piece; 0 when empty
};

}  // namespace xad
