// A guard for a case whose fault would be a thread asleep for good, which
// nothing outside can wake: the case must fail rather than hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vextrel::testing {

// Ends the process, with a message, unless it is dismissed within `limit`.
class HangGuard {
  public:
    HangGuard(std::chrono::seconds limit, std::string what)
        : what_(std::move(what)), thread_([this, limit] {
              std::unique_lock<std::mutex> hold(mutex_);
              if (!moved_on_.wait_for(hold, limit, [this] { return dismissed_; })) {
                  std::fprintf(stderr, "%s, still after %lld seconds\n", what_.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(EXIT_FAILURE);
              }
          }) {}
    ~HangGuard() { dismiss(); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    void dismiss() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            dismissed_ = true;
        }
        moved_on_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable moved_on_;
    bool dismissed_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace vextrel::testing
