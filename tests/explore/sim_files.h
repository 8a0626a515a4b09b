// A simulated platform under common/files.h, for the explorer: data files
// with a 256-byte header and a header lock, names (hard links, letter case,
// "./"), folders to list, a file server's hold, opens that find no
// descriptor or no memory, and sleeps on the scheduler's clock. Every call
// that another thread could see is a scheduling point. The command's own
// files.cc, folded_names.cc, area_header.cc and the rest run on it as they
// run on a real system.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace explore {

class Scheduler;

/// One file: what an inode is to POSIX.
struct SimFile {
    unsigned char header[256] = {};
    // Who holds the header lock: -1 nobody, another_program, or the number
    // of the open file that took it.
    int lock = -1;
    bool held_by_server = false;  // opens answer in_use
    // What steps touch.
    char bytes_object = 0;
    char lock_object = 0;
};

constexpr int another_program = -2;

struct OpenFile {
    int file = -1;
    bool open = false;
    int thread = -1;  // the simulated thread that opened it
};

/// A write of a header, in the order the writes came.
struct HeaderWrite {
    int file;
    std::uint32_t max;  // the area's max field, which tells the areas apart
};

class World {
   public:
    /// A message base stored as `name`, with every limit 0; its number.
    int add_base(const std::string& name);
    /// Another name for file `file`, as a hard link gives.
    void link(const std::string& name, int file);
    /// The file `name` leads to now, or -1.
    int file_named(const std::string& name) const;
    /// The file stored under a name that matches `name` without regard to
    /// ASCII case, where exactly one does, or -1.
    int file_named_in_any_case(const std::string& name) const;
    /// A copy of file `file` renamed over `name`, as a pack leaves it.
    void replace(const std::string& name, int file);
    static std::uint32_t max_field(const unsigned char* header);

    std::map<std::string, int> names;  // as stored, "./" taken off
    std::deque<SimFile> files;
    std::deque<OpenFile> open_files;
    bool keeps_locks = true;
    std::set<std::string> without_descriptor;  // opens of these find none free
    std::set<std::string> without_memory;      // opens of these run out of memory
    unsigned cpus = 2;
    std::vector<HeaderWrite> writes;
    std::string finding;  // the first thing seen wrong, for the report

    /// Called whenever time must pass: no area may then hold a header lock.
    void check_before_time_passes(const Scheduler& scheduler);

    // What steps touch.
    char directory = 0;  // the names, and what they lead to
    char server_holds = 0;

    static World* current;
};

/// `name` with its "./" components taken off.
std::string plain_name(const std::string& name);

}  // namespace explore
