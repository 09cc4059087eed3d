/*
 * Runs a stored function on a pthread of a chosen stack size. Start keeps the function in the
 * object and passes the object itself to Entry, so the object must outlive the thread; the
 * destructor ensures that by joining.
 */
#include "platform/Thread.h"

#include <cstring>
#include <mutex>
#include <pthread.h>

namespace platform {

static_assert(sizeof(pthread_t) <= 16, "pthread_t does not fit");

namespace {
std::mutex StartHookLock;
std::function<int()> StartHook;
} // namespace

void TThread::SetStartHookForTesting(std::function<int()> AHook) {
    std::lock_guard lock(StartHookLock);
    StartHook = std::move(AHook);
}

TThread::~TThread() {
    Join();
}

void* TThread::Entry(void* AArg) {
    static_cast<TThread*>(AArg)->FBody();
    return nullptr;
}

bool TThread::Start(std::function<void()> ABody, std::size_t AStackSize) {
    if (FStarted)
        return false;
    {
        // The lock is held while the hook runs, so the hook must not itself start a TThread or
        // replace the hook.
        std::lock_guard lock(StartHookLock);
        FStartError = StartHook ? StartHook() : 0;
        if (FStartError != 0)
            return false;
    }
    // Must be stored before pthread_create, as the new thread may read it at once.
    FBody = std::move(ABody);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, AStackSize);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, &TThread::Entry, this);
    pthread_attr_destroy(&attr);
    FStartError = rc;
    if (rc != 0)
        return false;
    std::memcpy(FHandle, &handle, sizeof handle);
    FStarted = true;
    return true;
}

void TThread::Join() {
    if (!FStarted)
        return;
    pthread_t handle;
    std::memcpy(&handle, FHandle, sizeof handle);
    pthread_join(handle, nullptr);
    // Makes a second Join do nothing and lets the object be started again.
    FStarted = false;
}

} // namespace platform
