// What the threads of a run meet on: atomics, mutexes, condition variables,
// the threads themselves and the clock they wait by. The turn protocol
// (file_turns.h, watched_value.h), the header lock's waits, the pool and
// the report use them through this one header, so that a test build that
// runs the threads one step at a time, in an order of its choosing and on
// a clock of its own, can put its types in their place
// (VEXTREL_SYNC_HEADER names its header). Every other build gets the
// standard ones.
#pragma once

#ifdef VEXTREL_SYNC_HEADER
#include VEXTREL_SYNC_HEADER
#else
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vextrel::sync {
using std::atomic;
using std::condition_variable;
using std::mutex;
using std::thread;
using Clock = std::chrono::steady_clock;
}  // namespace vextrel::sync
#endif
