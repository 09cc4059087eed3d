#pragma once
// The queue of calls to the main thread. A worker thread hands a call to the
// main thread with Synchronize and blocks until it has run there; the main
// thread's loop runs queued calls with CheckSynchronize. The service program's
// loop and the Qt programs' event loop both drive it: a program that shows no
// window calls CheckSynchronize with a wait, a Qt program installs a wake-up
// hook that posts an event and calls CheckSynchronize(0) when it arrives.

#include <functional>

namespace platform {

// The main thread is the one that initialised the program's static data,
// unless a program or test names another one.
void SetMainThread();
bool IsMainThread();

// Runs AMethod on the main thread and returns when it has run; a failure
// raised there is raised again here. Called on the main thread, it runs at once.
void Synchronize(const std::function<void()>& AMethod);

// Runs every queued call. With ATimeoutMs > 0 and nothing queued, waits at
// most that long for one. Returns whether any call ran. Main thread only.
bool CheckSynchronize(int ATimeoutMs = 0);

// Called from the queuing thread whenever a call is queued, so that an event
// loop that sleeps elsewhere can be woken. Set it before workers start.
void SetSynchronizeWakeup(std::function<void()> AWakeup);

} // namespace platform
