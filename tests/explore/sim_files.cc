/*
 * Keeps the data files of a simulated run in memory and answers the program's file calls from
 * them. A World maps names to file numbers, and opening a name adds an entry to open_files whose
 * index becomes the native handle; reads, writes, locks and closes go from that handle to the
 * entry and on to its SimFile. These calls stop at a scheduling point first and touch the shared
 * state only after it returns, so that each call's effect is one step of the schedule. The notes
 * that follow record the outcome in the trace.
 */
#include "sim_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "common/files.h"
#include "common/files_platform.h"
#include "common/sync.h"
#include "msgbase/header_fields.h"
#include "scheduler.h"

namespace explore {
namespace {

// Low byte first: 256 at width 2 is stored as 00 01, at width 4 as 00 01 00 00. Bytes of the value
// beyond the width are dropped.
void store_le(unsigned char* at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_in_any_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return fold(x) == fold(y); });
}

// The identities: files on volume 1, folders on volume 2.
vextrel::FileIdentity identity_of_file(int file) {
    // Two names linked to one file share its number and so its identity, while a replaced file
    // gets a new one. File 0 is {1, 1}.
    return {1, static_cast<std::uint64_t>(file) + 1};
}

// Names up to two objects for the step, which is how the search learns which steps of other
// threads depend on it. A null second object stands for none. With no execution under way it does
// nothing, so a World can also be used outside one.
void point(const char* what, const void* object, bool writes, const void* second = nullptr,
           bool second_writes = false) {
    if (Scheduler* scheduler = Scheduler::current())
        scheduler->point(Step{what, {{object, writes}, {second, second_writes}}});
}

void note(const std::string& text) {
    if (Scheduler* scheduler = Scheduler::current())
        scheduler->note(text);
}

int me() {
    Scheduler* scheduler = Scheduler::current();
    return scheduler != nullptr ? scheduler->me() : -1;
}

World& world() { return *World::current; }

OpenFile& open_file(std::intptr_t native) {
    return world().open_files[static_cast<std::size_t>(native)];
}

}  // namespace

// world() follows this pointer unchecked, so it must be set before the first file is opened.
World* World::current = nullptr;

std::string plain_name(const std::string& name) {
    std::string plain = name;
    while (plain.rfind("./", 0) == 0)
        plain.erase(0, 2);
    // Erasing two characters of "/./" leaves one slash, and the search starts again from the
    // front: "a/././b" becomes "a/./b", then "a/b". Names are stored and looked up in this form,
    // so both sides must go through here.
    for (std::size_t at; (at = plain.find("/./")) != std::string::npos;)
        plain.erase(at, 2);
    return plain;
}

// Returns the new file's number, its index in files. A name already in use moves to the new file;
// the old one keeps its number and stays reachable through handles open on it.
int World::add_base(const std::string& name) {
    SimFile& file = files.emplace_back();
    namespace field = vextrel::header_field;
    store_le(file.header + field::length, 256, 2);
    store_le(file.header + field::end_frame, 256, 4);
    const int number = static_cast<int>(files.size()) - 1;
    names[plain_name(name)] = number;
    return number;
}

void World::link(const std::string& name, int file) { names[plain_name(name)] = file; }

int World::file_named(const std::string& name) const {
    const auto found = names.find(plain_name(name));
    return found == names.end() ? -1 : found->second;
}

// An exact match wins. Otherwise the name must fit just one stored name: with "Ab" and "aB"
// stored, "AB" gives -1, but "Ab" still finds its own file.
int World::file_named_in_any_case(const std::string& name) const {
    if (const int exact = file_named(name); exact >= 0)
        return exact;
    int found = -1;
    for (const auto& [stored, file] : names)
        if (same_in_any_case(stored, plain_name(name))) {
            if (found >= 0)
                return -1;
            found = file;
        }
    return found;
}

// Puts a new file with the same header under the name, as a copy moved over the original would.
// Handles open on the old file go on using it, and is_still_at_its_name() turns false for them
// because the file number differs.
void World::replace(const std::string& name, int file) {
    SimFile& copy = files.emplace_back();
    std::memcpy(copy.header, files[static_cast<std::size_t>(file)].header, sizeof copy.header);
    names[plain_name(name)] = static_cast<int>(files.size()) - 1;
}

// Each byte is widened to 32 bits before its shift, so a high top byte can't run into the sign of
// an int.
std::uint32_t World::max_field(const unsigned char* header) {
    const unsigned char* at = header + vextrel::header_field::max;
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Has the form Scheduler::before_time_passes needs, and looks for an open handle that holds its
// file's header lock at that moment. The first call that finds one settles the finding; if several
// handles hold locks then, the last in open_files is named.
void World::check_before_time_passes(const Scheduler& scheduler) {
    if (!finding.empty())
        return;
    for (const OpenFile& open : open_files) {
        if (!open.open)
            continue;
        const SimFile& file = files[static_cast<std::size_t>(open.file)];
        // The entry's index is its native handle, which is what SimFile::lock stores for the
        // holder.
        const auto number = static_cast<int>(&open - &open_files[0]);
        if (file.lock == number)
            finding = scheduler.thread_name(open.thread) +
                      " waits for the run's own areas while it holds the header lock of file " +
                      std::to_string(open.file);
    }
}

}  // namespace explore

using explore::World;

namespace vextrel {

// --- What files.cc builds on ---

namespace platform {

bool close_file(std::intptr_t native) {
    explore::OpenFile& open = explore::open_file(native);
    explore::SimFile& file = explore::world().files[static_cast<std::size_t>(open.file)];
    // Counts as a write of the lock even where this handle doesn't hold it, since whether it does
    // is looked at only after the point.
    explore::point("closes a data file", &file.lock_object, true);
    // Only the holder's close frees the lock; closing another handle on the same file leaves it
    // held.
    if (file.lock == static_cast<int>(native))
        file.lock = -1;
    // The entry is marked and not removed, because removing it would shift the indices that serve
    // as the other handles' numbers.
    open.open = false;
    explore::note("closed file " + std::to_string(open.file));
    return true;
}

long long read_at(std::intptr_t native, unsigned char* bytes, std::size_t size,
                  std::uint64_t offset) {
    explore::OpenFile& open = explore::open_file(native);
    explore::SimFile& file = explore::world().files[static_cast<std::size_t>(open.file)];
    explore::point("reads a header", &file.bytes_object, false);
    // Reading stops at the header's end: 100 bytes asked for 10 bytes before it give 10, and an
    // offset at or past it gives 0.
    if (offset >= sizeof file.header)
        return 0;
    const std::size_t count = std::min<std::size_t>(size, sizeof file.header - offset);
    std::memcpy(bytes, file.header + offset, count);
    return static_cast<long long>(count);
}

long long write_at(std::intptr_t native, const unsigned char* bytes, std::size_t size,
                   std::uint64_t offset) {
    explore::OpenFile& open = explore::open_file(native);
    World& world = explore::world();
    explore::SimFile& file = world.files[static_cast<std::size_t>(open.file)];
    explore::point("writes a header", &file.bytes_object, true);
    if (offset >= sizeof file.header)
        return 0;
    const std::size_t count = std::min<std::size_t>(size, sizeof file.header - offset);
    std::memcpy(file.header + offset, bytes, count);
    // Logs the max field as it stands after the write, also when the bytes written lie elsewhere
    // in the header.
    world.writes.push_back({open.file, World::max_field(file.header)});
    explore::note("wrote max " + std::to_string(World::max_field(file.header)) + " to file " +
                  std::to_string(open.file));
    return static_cast<long long>(count);
}

}  // namespace platform

OpenResult DataFile::open(const std::string& name) {
    name_ = name;
    World& world = explore::world();
    explore::point("opens a data file", &world.directory, false, &world.server_holds, false);
    // The planned failures come before the name is looked up, so they strike even a name with no
    // file. Lack of memory is thrown, the others are returned.
    if (world.without_memory.count(explore::plain_name(name)) != 0) {
        explore::note("open " + name + ": no memory");
        throw std::bad_alloc();
    }
    if (world.without_descriptor.count(explore::plain_name(name)) != 0) {
        explore::note("open " + name + ": no descriptor");
        return OpenResult::no_descriptor;
    }
    const int file = world.file_named(name);
    if (file < 0) {
        explore::note("open " + name + ": not found");
        return OpenResult::not_found;
    }
    if (world.files[static_cast<std::size_t>(file)].held_by_server) {
        explore::note("open " + name + ": a file server holds it");
        return OpenResult::in_use;
    }
    // Records the opening thread, so that a finding can name it later.
    world.open_files.push_back({file, true, explore::me()});
    handle_ = FileHandle(static_cast<std::intptr_t>(world.open_files.size() - 1));
    identity_ = explore::identity_of_file(file);
    explore::note("open " + name + ": file " + std::to_string(file));
    return OpenResult::opened;
}

bool DataFile::identity_by_name(FileIdentity& identity) const {
    return identity_of_name(name_, identity);
}

bool DataFile::is_still_at_its_name() {
    // No name of the explorer's ends in a symbolic link.
    through_a_link_ = false;
    FileIdentity now;
    // False both when the name is gone and when it leads to another file. After file 0 is replaced
    // by file 1, {1, 2} is compared with {1, 1}.
    return identity_of_name(name_, now) && now == identity_;
}

LockAttempt DataFile::try_lock_first_byte() {
    World& world = explore::world();
    explore::OpenFile& open = explore::open_file(handle_.native());
    explore::SimFile& file = world.files[static_cast<std::size_t>(open.file)];
    explore::point("tries the header lock", &file.lock_object, true);
    if (!world.keeps_locks)
        return LockAttempt::unsupported;
    // The lock belongs to a handle: the holder may take it again, while a second handle on the
    // same file is refused, even in the same thread. The try never waits.
    if (file.lock == -1 || file.lock == static_cast<int>(handle_.native())) {
        file.lock = static_cast<int>(handle_.native());
        explore::note("locked file " + std::to_string(open.file));
        return LockAttempt::locked;
    }
    explore::note(
        "file " + std::to_string(open.file) + " is locked by " +
        (file.lock == explore::another_program ? "another program" : "an area of the run"));
    return LockAttempt::held_elsewhere;
}

bool DataFile::close() { return handle_.close(); }

bool identity_of_name(const std::string& name, FileIdentity& identity) {
    World& world = explore::world();
    explore::point("looks at a name", &world.directory, false);
    const std::string plain = explore::plain_name(name);
    if (const int file = world.file_named(plain); file >= 0) {
        identity = explore::identity_of_file(file);
        return true;
    }
    // A folder: some name lies within it.
    if (plain.empty() || plain == ".") {
        identity = {2, 0};
        return true;
    }
    std::uint64_t number = 1;
    for (const auto& [stored, file] : world.names) {
        (void)file;
        // The added slash keeps folder "b" from matching "bc/x". The folder's number is the
        // position, from 1, of the first name within it; 0 is left to the top folder.
        if (stored.rfind(plain + "/", 0) == 0) {
            identity = {2, number};
            return true;
        }
        ++number;
    }
    return false;
}

FolderListing read_folder(const std::string& folder, std::vector<std::string>& names) {
    // Not a scheduling point: the lookup that lists keeps others waiting
    // on its result, with no step of theirs in between.
    const std::string plain = explore::plain_name(folder);
    const std::string prefix = plain.empty() || plain == "." ? "" : plain + "/";
    // The top folder exists even when no name is stored; another folder exists only through the
    // names within it.
    bool any = prefix.empty();
    for (const auto& [stored, file] : explore::world().names) {
        (void)file;
        if (stored.rfind(prefix, 0) != 0)
            continue;
        any = true;
        const std::string rest = stored.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        // Cuts deeper names down to the subfolder with its slash, listed once: "a/x", "a/b/y" and
        // "a/b/z" list folder "a" as "x" and "b/".
        const std::string entry = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
        if (std::find(names.begin(), names.end(), entry) == names.end())
            names.push_back(entry);
    }
    return any ? FolderListing::listed : FolderListing::not_a_folder;
}

bool header_lock_is_per_open_file() { return true; }
bool file_names_are_case_sensitive() { return true; }
unsigned free_descriptors() { return 1000; }
// The CPUs are always busy: the pool grows only for areas that wait for
// another program.
std::chrono::nanoseconds process_cpu_time() {
    return 64 * (sync::Clock::now() - sync::Clock::time_point());
}
int cpu_wait_percent_of_this_thread() { return 0; }
unsigned usable_cpus() { return explore::world().cpus; }
void set_thread_stack_size(std::size_t) {}

void sleep_milliseconds(unsigned milliseconds) {
    explore::Scheduler* scheduler = explore::Scheduler::current();
    if (scheduler == nullptr)
        return;
    const explore::Time until = scheduler->now() + std::chrono::milliseconds(milliseconds);
    explore::Step step{"sleeps"};
    step.ready = [](const void* context, explore::Time now) {
        return now >= *static_cast<const explore::Time*>(context);
    };
    // The step only points to this local, which stays alive because point() returns only once the
    // sleep is over.
    step.context = &until;
    // Must match the moment ready turns true, as the scheduler moves its clock to it when no
    // thread can go on.
    step.wakes_at = until;
    scheduler->point(step);
}

}  // namespace vextrel
