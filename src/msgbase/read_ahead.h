// Read-ahead for cold runs. When the data files are not in the system's
// cache, the update would wait for the disk on every open and every read,
// one area after the other. A few threads go ahead of it instead: each
// opens the data file of an area the update will soon reach, reads its
// first block and closes it, so that the update finds the file cached.
// They only read: they never write, create or lock a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vextrel {

/// The threads that warm upcoming data files, and the files queued for
/// them. Stops and waits for its threads when it goes.
class ReadAhead {
  public:
    ReadAhead();
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Starts the threads. False where the read-ahead cannot run: where a
    /// close of its own descriptors would drop the update's header lock,
    /// or where no thread starts.
    bool start();

    bool running() const { return workers_ != nullptr; }

    /// Queues the data file `name` of the run's `area`-th area. Its name is
    /// found the way the update finds it, letter-case lookup included.
    void warm(std::string name, std::uint64_t area);

    /// Tells that the update has taken the `area`-th area: the files of
    /// that area and those before it are no longer worth warming.
    void reached(std::uint64_t area);

  private:
    struct Workers;  // the threads and the queue they share

    std::unique_ptr<Workers> workers_;
};

}  // namespace vextrel
