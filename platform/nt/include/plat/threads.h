// Every thread of the stand-in starts here. A thread whose body has returned
// is joined by a reaper before anything waiting for it is told it ended, and
// the process does not exit while such a thread is still ending: a thread
// that ends while the process exits races the exit-time checks of the
// sanitizers (their leak scan reads every thread's stack and storage).
#pragma once

#include <functional>
#include <thread>

namespace plat::threads {

// Runs `body` on a new thread; once that thread has ended (its stack and
// thread-local storage gone), the reaper runs `ended`. Throws
// std::system_error when no thread can be made.
void Start(std::function<void()> body, std::function<void()> ended = {});

// Hands the reaper a thread that is about to end (the caller's own, say),
// to be joined in place of a detach.
void Adopt(std::thread thread);

}  // namespace plat::threads
