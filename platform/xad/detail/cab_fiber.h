// A body of code run in steps on a stack of its own: what lets a decoder
// that pushes its output (libmspack's extraction) hand it out block by
// block, in the one thread the worker may have.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/cab_fiber.h is private to the archive library"
#endif

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace xad {

class Fiber {
public:
    Fiber() = default;
    // The body must have ended (Resume returned false) or never begun.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Sets up `body` to run at the next Resume; false without memory for
    // its stack. The previous body must have ended.
    bool Start(std::function<void()> body);
    // Runs the body until it yields (true) or ends (false).
    bool Resume();
    // From within the body: back to the caller of Resume.
    void Yield();
    bool Running() const { return running_; }

private:
    static void Enter(unsigned high, unsigned low);
    void SwitchOut(bool ending);

    std::function<void()> body_;
    ucontext_t caller_{};
    ucontext_t own_{};
    void* stack_ = nullptr;
    bool running_ = false;  // begun and not ended
    // The sanitizer's view of the stacks switched between.
    void* fakeStack_ = nullptr;
    const void* callerBottom_ = nullptr;
    std::size_t callerSize_ = 0;
};

}  // namespace xad
