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
#include "xad/detail/send_ahead.h"

namespace xad {

struct Incoming {
    proto::Request request{};
    std::string password;
    std::string name;  // the archive's name in its directory, when the request brought it
    int fd = -1;       // the archive, when the request brought one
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
    // `directory` is where the archives lie, kept open by the caller (-1:
    // unknown); the volumes of a set are read there.
    Service(Channel& channel, proto::ProgressPage* progress, int directory = -1)
        : channel_(channel), progress_(progress), directory_(directory)
    {
    }
    // Serves requests until the library closes the socket.
    void Run();

private:
    void Handle(Incoming& in);
    void HandleOpen(Incoming& in);
    void HandleExtract(Incoming& in);
    LONG Attach(Incoming& in, bool relist);
    void StartChain(std::uint32_t seq, std::uint32_t entry);
    void StartEntry(std::uint32_t number, bool ahead);
    void SendNextPiece(const proto::EntryMeta* meta);
    void FinishEntry();
    bool DrainBeyondLimit(LONG* error);
    std::size_t FillChunk(unsigned char* buffer, std::size_t capacity, std::uint64_t* pieceOffset, LONG* error,
                          bool* atEnd);
    bool SendPiece(std::uint32_t flags, LONG status, const proto::EntryMeta* meta, const std::string* link,
                   const unsigned char* data, std::size_t length, std::uint64_t offset = 0);
    bool Flush();
    void SendDirectory(std::uint32_t seq, LONG status);
    std::uint32_t Count() const;

    Channel& channel_;
    proto::ProgressPage* progress_;
    int directory_;
    bool closed_ = false;
    std::size_t packet_ = proto::kMaxPacket;  // the largest packet sent

    // The open archive.
    std::uint64_t generation_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<ArchiveReader> reader_;
    Password password_;

    // What is sent ahead, and which requests adopt it.
    SendAhead ahead_;

    // The entry being streamed.
    struct Stream {
        std::uint32_t entry = 0;
        bool ahead = false;          // begun before it was asked for
        bool running = false;        // more pieces to send
        std::uint64_t position = 0;  // where the next byte goes in the entry
        std::uint64_t limit = 0;     // the declared size
        bool limited = false;        // whether the entry declares one
        bool sparse = false;
        bool checkCrc = false;
        bool encrypted = false;
        std::uint32_t expectedCrc = 0;
        unsigned long crc = 0;  // of the data sent so far
        // A block from the reader not yet sent in full.
        const unsigned char* block = nullptr;
        std::size_t blockSize = 0;
        std::uint64_t blockOffset = 0;
    };
    Stream stream_;
    std::vector<unsigned char> chunk_;

    // Pieces sent ahead wait here, whole, until the packet is full, the
    // library asks for one of them or the worker has nothing else to do.
    std::vector<unsigned char> outbox_;
    std::size_t outboxUsed_ = 0;
    std::uint32_t outboxFirst_ = 0;  // the entry of its first piece; 0 when empty
};

}  // namespace xad
