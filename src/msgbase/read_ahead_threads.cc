#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/folded_names.h"
#include "msgbase/read_ahead.h"

namespace vextrel {
namespace {

// Enough to keep a disk's queue full while the update works through what
// they have warmed; they spend their time waiting for the disk, not on a CPU.
constexpr unsigned thread_count = 8;

// The threads' own record of the folders they have read, the same lookup
// the update makes, taken by one thread at a time.
class SharedNames {
  public:
    bool find_name_ignoring_case(const std::string& name, std::string& found) {
        const std::lock_guard<std::mutex> hold(mutex_);
        return names_.find_name_ignoring_case(name, found);
    }

  private:
    std::mutex mutex_;
    NameLookup names_;
};

struct QueuedFile {
    std::uint64_t area;
    std::string name;
};

}  // namespace

struct ReadAhead::Workers {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<QueuedFile> files;  // bounded by the areas the run has scanned ahead
    std::uint64_t reached = 0;     // the update's area
    bool stopping = false;
    SharedNames names;
    std::vector<std::thread> threads;

    // Takes the next file still ahead of the update; false when stopping.
    bool take(std::string& name) {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            queued.wait(hold, [this] { return stopping || !files.empty(); });
            if (stopping)
                return false;
            QueuedFile next = std::move(files.front());
            files.pop_front();
            if (next.area > reached) {
                name = std::move(next.name);
                return true;
            }
        }
    }

    void warm_files() {
        try {
            std::string name;
            while (take(name)) {
                ReadAheadFile file;
                if (open_in_any_case(file, name, names))
                    file.read_first_block();
            }
        } catch (const std::bad_alloc&) {
            // Warming only saves time: a thread short of memory just stops.
        }
    }
};

ReadAhead::ReadAhead() = default;

ReadAhead::~ReadAhead() {
    if (workers_ == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> hold(workers_->mutex);
        workers_->stopping = true;
    }
    workers_->queued.notify_all();
    for (std::thread& thread : workers_->threads)
        thread.join();
}

bool ReadAhead::start() {
    if (workers_ != nullptr)
        return true;
    if (!header_lock_is_per_open_file())
        return false;
    // The run goes on without when memory or threads run short; the
    // threads that did start are enough.
    try {
        workers_ = std::make_unique<Workers>();
        workers_->threads.reserve(thread_count);
        for (unsigned i = 0; i < thread_count; ++i)
            workers_->threads.emplace_back(&Workers::warm_files, workers_.get());
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (workers_ != nullptr && workers_->threads.empty())
        workers_.reset();
    return workers_ != nullptr;
}

void ReadAhead::warm(std::string name, std::uint64_t area) {
    if (workers_ == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> hold(workers_->mutex);
        workers_->files.push_back({area, std::move(name)});
    }
    workers_->queued.notify_one();
}

void ReadAhead::reached(std::uint64_t area) {
    if (workers_ == nullptr)
        return;
    const std::lock_guard<std::mutex> hold(workers_->mutex);
    workers_->reached = area;
}

}  // namespace vextrel
