#include "xad/detail/cab_fiber.h"

#include <sys/mman.h>

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QBX_FIBER_ASAN 1
#endif
#ifdef QBX_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace xad {
namespace {

// Enough for libmspack's frames and our reading beneath them, with room for
// a sanitizer's larger frames; the pages are only taken as they are used.
constexpr std::size_t kStackSize = 1u << 20;
constexpr std::size_t kGuard = 4096;  // an overflow faults instead of writing past

void StartSwitch([[maybe_unused]] void** fake, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size)
{
#ifdef QBX_FIBER_ASAN
    __sanitizer_start_switch_fiber(fake, bottom, size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fake, [[maybe_unused]] const void** bottom,
                  [[maybe_unused]] std::size_t* size)
{
#ifdef QBX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, bottom, size);
#endif
}

}  // namespace

Fiber::~Fiber()
{
    if (stack_)
        munmap(stack_, kStackSize);
}

bool Fiber::Start(std::function<void()> body)
{
    if (running_)
        return false;
    if (!stack_) {
        void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return false;
        (void)mprotect(stack, kGuard, PROT_NONE);
        stack_ = stack;
    }
    if (getcontext(&own_) != 0)
        return false;
    own_.uc_stack.ss_sp = static_cast<char*>(stack_) + kGuard;
    own_.uc_stack.ss_size = kStackSize - kGuard;
    own_.uc_link = nullptr;
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&own_, reinterpret_cast<void (*)()>(&Fiber::Enter), 2, static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xFFFFFFFFu));
    body_ = std::move(body);
    running_ = true;
    return true;
}

bool Fiber::Resume()
{
    if (!running_)
        return false;
    void* fake = nullptr;
    StartSwitch(&fake, own_.uc_stack.ss_sp, own_.uc_stack.ss_size);
    swapcontext(&caller_, &own_);
    FinishSwitch(fake, nullptr, nullptr);
    return running_;
}

void Fiber::Yield()
{
    SwitchOut(false);
}

void Fiber::SwitchOut(bool ending)
{
    // The last switch out leaves nothing of this stack to come back to.
    StartSwitch(ending ? nullptr : &fakeStack_, callerBottom_, callerSize_);
    swapcontext(&own_, &caller_);
    FinishSwitch(fakeStack_, &callerBottom_, &callerSize_);
}

void Fiber::Enter(unsigned high, unsigned low)
{
    auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
    FinishSwitch(nullptr, &fiber->callerBottom_, &fiber->callerSize_);
    fiber->body_();
    fiber->body_ = nullptr;
    fiber->running_ = false;
    fiber->SwitchOut(true);
}

}  // namespace xad
