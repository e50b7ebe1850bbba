#pragma once
// OpenSSL keeps state per thread (its error queue with the texts of past errors, its random
// generators), which it frees when the thread ends. A request worker is a detached thread that
// may end while the process exits, after OpenSSL's own clean-up: what it still holds is then
// never freed (LeakSanitizer reports it). Work that uses OpenSSL on a thread it does not own
// lets go of that state before it returns, so that the thread that waits for the work is left
// holding nothing of it.

namespace vpnombrix::tor {

// Frees the calling thread's OpenSSL state (made again if the thread uses OpenSSL later).
void ReleaseThreadState() noexcept;

// Calls ReleaseThreadState when the scope ends, after whatever was declared later in it.
class ThreadStateRelease {
 public:
  ThreadStateRelease() = default;
  ~ThreadStateRelease() { ReleaseThreadState(); }
  ThreadStateRelease(const ThreadStateRelease&) = delete;
  ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
};

}  // namespace vpnombrix::tor
