// Every text the command prints: the banner and column header, one line per
// area, the messages, the closing line. It formats and writes; what the run
// does about an outcome is decided elsewhere.
//
// The report goes out as the run goes, to a terminal, a pipe or a file
// alike: the banner and column header at once, and every later line within
// `batch_time` of being handed over, by a writer thread of the report's
// own, in whole lines, with one write for all the lines that wait. So a log
// shows each line soon after its area is done, whatever the run is waiting
// for then (a lock, a slow file, the configuration), and a run stopped part
// way leaves every line written until then. Where no writer thread starts,
// the thread that hands lines over writes them as it sends them, one write
// for each hand-over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/sync.h"
#include "config/area_settings.h"
#include "msgbase/area_header.h"

namespace vextrel {

/// The longest a line handed to the report waits for others to go out
/// with it. Lines that come faster go out in one write, whatever the
/// output is; a line on its own goes out this long after it came, well
/// within the tenth of a second that the README promises.
constexpr std::chrono::milliseconds batch_time{10};

/// Lines that wait are written at once from this many bytes on, and the
/// report holds no more than twice as many: a report that its reader does
/// not take holds the run back, not its memory.
constexpr std::size_t batch_bytes = std::size_t{32} << 10;

class Report {
  public:
    /// Writes the report to `out`, unbuffered (the report keeps its lines
    /// itself), and the command-line and output errors to `err`.
    Report(std::FILE* out, std::FILE* err);
    /// Writes what is left, as flush() does.
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    void invalid_command_line();
    /// Writes the banner and column header at once, and starts the writer
    /// that sends every later line on its way. Without one (no thread
    /// starts), each send() writes.
    void banner();
    /// The area's report line, or the message naming its path. From one
    /// thread at a time; a line longer than the report holds is written at
    /// once, after those before it.
    void area(const AreaSettings& area, UpdateResult result);
    /// Sends the lines handed over so far on their way: the writer writes
    /// them within batch_time, or, where there is none, this call does.
    void send();
    void config_not_opened(const std::string& name);
    void config_not_read(const std::string& name);
    void done();
    void out_of_memory();

    /// Stops the writer and writes everything left; false when any of the
    /// report could not be written. The run's last word on its output.
    [[nodiscard]] bool flush();
    void report_not_written();

  private:
    using Clock = sync::Clock;

    void put(const char* text, std::size_t size);
    void put(const char* text);
    // `head`, then `tail` and a line feed.
    void put_line(const char* head, std::size_t head_size, const std::string& tail);
    void make_room(std::unique_lock<sync::mutex>& hold, std::size_t size);
    void after_putting(std::size_t size);
    // Writes the lines that wait, with the mutex held.
    void write_waiting(std::unique_lock<sync::mutex>& hold);
    bool write_out(const char* text, std::size_t size);
    void write_in_batches();
    void stop_writer();

    std::FILE* out_;
    std::FILE* err_;

    sync::mutex mutex_;
    sync::condition_variable wake_writer_;  // lines wait, many of them, or the end
    sync::condition_variable taken_;        // the writer took the lines and wrote them
    std::string waiting_;                   // guarded by mutex_: lines not yet written
    Clock::time_point first_waiting_since_;  // guarded by mutex_
    bool writer_idle_ = false;               // guarded by mutex_: waits for lines
    bool writer_busy_ = false;               // guarded by mutex_: writes what it took
    bool stopping_ = false;                  // guarded by mutex_
    bool failed_ = false;                    // guarded by mutex_: a write did not go through
    std::string writing_;                    // the writer's: what it writes
    sync::thread writer_;
};

}  // namespace vextrel
