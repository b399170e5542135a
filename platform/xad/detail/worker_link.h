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

#include "exec/types.h"
#include "xad/detail/protocol.h"

namespace xad {

class WorkerLink {
public:
    WorkerLink() = default;
    ~WorkerLink();
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    // Starts a worker when none runs (or the last one ended between calls),
    // from `override` or the executable found by FindWorkerExecutable.
    // XADERR_OK or XADERR_WORKER.
    LONG Ensure(const std::string& override);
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

    // Waits for the next packet, for as long as the worker makes progress
    // within `timeoutMs`. XADERR_OK with the packet in `buffer` (kMaxPacket
    // bytes) and its length; otherwise XADERR_TIMEOUT or XADERR_WORKER, with
    // the worker stopped.
    LONG Receive(unsigned char* buffer, std::size_t* length, int timeoutMs);

private:
    pid_t pid_ = 0;
    int socket_ = -1;
    proto::ProgressPage* progress_ = nullptr;
    std::uint64_t attached_ = 0;
    std::uint32_t seq_ = 0;
};

// Where the worker executable is: `override` when set, beside the running
// program, or in the build tree; empty when none is found.
std::string FindWorkerExecutable(const std::string& override);

}  // namespace xad
