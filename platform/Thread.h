#pragma once
// A joinable thread with an explicit stack size. std::thread cannot set one,
// and the default (8 MiB of address space on Linux, 1 MiB committed on some
// Windows builds) makes thousands of relay threads needlessly expensive.

#include <cstddef>
#include <functional>

namespace platform {

class TThread {
public:
    TThread() = default;
    // Joins if still joinable: a thread is never left running behind its owner.
    ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts ABody on a new thread; false when the system refuses one, and
    // StartError() then holds the system's (errno-style) code.
    bool Start(std::function<void()> ABody, std::size_t AStackSize);
    int StartError() const { return FStartError; }
    void Join();
    bool Joinable() const { return FStarted; }

    // Tests: while set, every Start asks AHook first; a code other than 0
    // refuses the thread with that code, as a system out of threads would.
    static void SetStartHookForTesting(std::function<int()> AHook);

private:
    static void* Entry(void* AArg);
    std::function<void()> FBody;
    unsigned char FHandle[16] = {}; // pthread_t, kept opaque to keep pthread.h out of the header
    bool FStarted = false;
    int FStartError = 0;
};

} // namespace platform
