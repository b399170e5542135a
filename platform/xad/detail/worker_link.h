// The library's end of the worker: starting it, talking to it, watching its
// progress and stopping it.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/worker_link.h is private to the archive library"
#endif

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/types.h"
#include "posix/fd.h"
#include "xad/detail/protocol.h"

namespace xad {

class WorkerLink {
public:
    WorkerLink() = default;
    ~WorkerLink();
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    // Starts a worker when none runs (or the last one ended between calls),
    // from `override` or the executable found by FindWorkerExecutable, for
    // archives in `directory` (O_PATH, or -1): the one place it may read
    // by name. A worker started for another directory is replaced.
    // XADERR_OK or XADERR_WORKER.
    LONG Ensure(const std::string& override, int directory);
    // Kills the worker, if any, and waits for it.
    void Stop();
    pid_t Pid() const { return pid_; }

    // The archive generation the worker holds open, 0 for none.
    std::uint64_t Attached() const { return attached_; }
    void SetAttached(std::uint64_t generation) { attached_ = generation; }

    std::uint32_t NextSeq() { return ++seq_; }

    // Sends a request with an optional password and descriptor (-1: none).
    // XADERR_OK; otherwise the worker is stopped, and the answer is
    // kNotDelivered when it had ended before (the request may go to a new
    // one), XADERR_WORKER else.
    LONG Send(const proto::Request& request, const std::string* password, int fd);
    static constexpr LONG kNotDelivered = -1;

    // One message from the worker: an entry piece (several may share a
    // packet) or a whole directory packet. Its bytes stay valid until the
    // next Peek after Consume.
    struct Piece {
        std::uint32_t type = 0;        // proto::kEntry or proto::kDirectory
        proto::EntryHeader entry{};    // for kEntry
        proto::EntryMeta meta{};       // for kEntry with kBegin
        const unsigned char* bytes = nullptr;  // the whole message
        const unsigned char* data = nullptr;   // kEntry: its data; kDirectory: after the header
        std::size_t length = 0;        // of the whole message
    };

    // The next message, left in place until Consume(). With `wait`, waits
    // for as long as the worker makes progress within `timeoutMs`, telling
    // exec that the task is busy (ExecBusy) meanwhile; otherwise kNothing
    // when none has come. XADERR_OK; otherwise XADERR_TIMEOUT,
    // XADERR_WORKER, or XADERR_BREAK when the wait was asked to stop, with
    // the worker stopped.
    LONG Peek(Piece* piece, int timeoutMs, bool wait);
    static constexpr LONG kNothing = -2;
    void Consume();
    // Forgets every message received and not consumed.
    void DropInbox();
    // Tells exec that the task is busy (ExecBusy) with the current entry:
    // `done` of its `total` bytes written (0: no size known), with `begin`
    // just before its first data. Waits report the same until the next
    // report. TRUE when the call is to stop.
    bool Report(std::uint64_t done, std::uint64_t total, bool begin = false);

private:
    // Which directory a worker was started for.
    struct DirectoryId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const DirectoryId&) const = default;
    };
    static DirectoryId IdOf(int directory);

    pid_t pid_ = 0;
    DirectoryId served_;
    posix::Fd socket_;
    proto::ProgressPage* progress_ = nullptr;
    std::uint64_t attached_ = 0;
    std::uint32_t seq_ = 0;

    LONG ReceivePacket(int timeoutMs, bool wait);
    // The last packet received, and the part of it not consumed yet.
    std::vector<unsigned char> packet_;
    std::size_t inboxAt_ = 0;
    std::size_t inboxEnd_ = 0;
    std::size_t current_ = 0;  // bytes of the message Peek returned
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

// Where the worker executable is: `override` when set, beside the running
// program, or in the build tree; empty when none is found.
std::string FindWorkerExecutable(const std::string& override);

// The directory that holds the archive at `archivePath`, opened O_PATH for
// handing to the worker; empty when it cannot be opened.
posix::Fd OpenArchiveDirectory(const std::string& archivePath);

}  // namespace xad
