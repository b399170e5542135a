// libmspack's view of files and memory for the cabinet client: cabinets are
// read through our sources by names we make up, the one file it writes is
// handed to a callback, and what it allocates is bounded.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/cab_system.h is private to the archive library"
#endif

#include <mspack.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "xad/detail/source.h"

namespace xad {

class CabSystem {
public:
    // Takes a block decoded; false makes libmspack's write fail.
    using Sink = std::function<bool(const void* data, std::size_t size)>;

    explicit CabSystem(std::size_t memoryBudget);
    CabSystem(const CabSystem&) = delete;
    CabSystem& operator=(const CabSystem&) = delete;

    mspack_system* System() { return &system_; }
    // The name libmspack opens `source` by, valid as long as this lives;
    // `owned` is kept as long, and may be null for a source the caller keeps.
    const char* Add(Source& source, std::unique_ptr<Source> owned = nullptr);
    // The name of the file libmspack writes, whose bytes go to `output`.
    const char* Output(Sink sink);
    // Whether an allocation was refused for the budget.
    bool OutOfMemory() const { return refused_; }

    // libmspack hands its decoders a copy of the system, so an allocation
    // cannot tell whose it is from the system it names: the system of the
    // calls made while a Scope lives on this thread counts them.
    class Scope {
    public:
        explicit Scope(CabSystem& system);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CabSystem* previous_;
    };

private:
    struct Input {
        std::string name;
        Source* source;
        std::unique_ptr<Source> owned;
    };
    struct Handle;

    static mspack_file* Open(mspack_system* system, const char* name, int mode);
    static void Close(mspack_file* file);
    static int Read(mspack_file* file, void* buffer, int bytes);
    static int Write(mspack_file* file, void* buffer, int bytes);
    static int Seek(mspack_file* file, off_t offset, int mode);
    static off_t Tell(mspack_file* file);
    static void Message(mspack_file* file, const char* format, ...);
    static void* Alloc(mspack_system* system, std::size_t bytes);
    static void Free(void* block);
    static void Copy(void* from, void* to, std::size_t bytes);

    mspack_system system_;
    std::deque<Input> inputs_;  // a deque keeps each name where it is
    Sink output_;
    std::size_t budget_;
    std::size_t used_ = 0;
    bool refused_ = false;
};

}  // namespace xad
