#include "common/folded_names.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <utility>

namespace vextrel {
namespace {

// The longest name the system stores for one entry, and the length from
// which it refuses a path whole, its terminating zero counted. A component
// longer than the one can match no entry; a name as long as the other can
// be opened neither as written nor as stored, which has the same length.
#if defined(NAME_MAX) && defined(PATH_MAX)
constexpr std::size_t longest_entry_name = NAME_MAX;
constexpr std::size_t shortest_name_refused = PATH_MAX;
#else
constexpr std::size_t longest_entry_name = 255;
constexpr std::size_t shortest_name_refused = 4096;
#endif

// What the budget counts for one key of a hash map beyond its bytes: the
// node, the hash and its share of the buckets.
constexpr std::size_t key_overhead = 64;

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A hash of a name's folded bytes (FNV-1a), so that the names that differ
// only in case meet in one place.
std::uint32_t folded_hash(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(folded(c));
        hash *= 16777619u;
    }
    return hash;
}

bool folded_equal(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (folded(left[i]) != folded(right[i]))
            return false;
    return true;
}

// Appends a component to a folder's path, "" standing for the current
// folder and "/" for the root.
void append_component(std::string& folder, std::string_view component) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    folder += component;
}

}  // namespace

// The entries of one folder in a hash table of their folded names. Never
// changed once built, so that lookups read it side by side without a lock.
struct NameLookup::Index {
    struct Entry {
        std::size_t offset;  // in names
        std::uint32_t length;
        std::uint32_t hash;  // of the folded name
        bool plain_folder;   // a folder and no symlink: "name/.." leads back
    };

    // Every entry's name, one after the other.
    std::string names;
    std::vector<Entry> entries;
    // Open addressing, probed one slot after the other: each slot holds an
    // entry's place in `entries` plus one, or 0 when empty. Its size is a
    // power of two, at least twice the entries, so that a probe soon meets
    // an empty slot.
    std::vector<std::uint32_t> slots;

    std::string_view name_of(const Entry& entry) const {
        return std::string_view(names).substr(entry.offset, entry.length);
    }

    std::size_t bytes() const {
        return sizeof *this + names.capacity() + entries.capacity() * sizeof(Entry) +
               slots.capacity() * sizeof(std::uint32_t) + key_overhead;
    }

    void add(std::string_view name, bool plain_folder) {
        entries.push_back({names.size(), static_cast<std::uint32_t>(name.size()),
                           folded_hash(name), plain_folder});
        names += name;
    }

    void build_slots() {
        std::size_t size = 2;
        while (size < 2 * entries.size())
            size *= 2;
        slots.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t place = 0; place < entries.size(); ++place) {
            std::size_t slot = entries[place].hash & mask;
            while (slots[slot] != 0)
                slot = (slot + 1) & mask;
            slots[slot] = static_cast<std::uint32_t>(place + 1);
        }
    }

    // The entry that `component` stands for: the exact one, else the only
    // one that differs in case alone; null when there is none, or several
    // and none exact. The names that fold alike all lie on the probe from
    // their hash's slot to the next empty one.
    const Entry* match(std::string_view component) const {
        const std::uint32_t hash = folded_hash(component);
        const std::size_t mask = slots.size() - 1;
        const Entry* only = nullptr;
        std::size_t alike = 0;
        for (std::size_t slot = hash & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
            const Entry& entry = entries[slots[slot] - 1];
            if (entry.hash != hash)
                continue;
            const std::string_view name = name_of(entry);
            if (name == component)
                return &entry;
            if (folded_equal(name, component)) {
                only = &entry;
                ++alike;
            }
        }
        return alike == 1 ? only : nullptr;
    }
};

// A listing's outcome, with its index when the folder was listed whole.
struct NameLookup::Listed {
    FolderListing listing = FolderListing::failed;
    std::shared_ptr<const Index> index;
};

// One folder, from the moment a thread sets out to list it.
struct NameLookup::Folder {
    std::string path;  // the path it was listed by; never changed
    bool identified = false;
    FileIdentity identity;  // that path's, before the listing; never changed

    // The listing's outcome, once there is one; only the thread that lists
    // the folder sets it, and others wait for it through their own copies
    // of `listed`.
    std::promise<Listed> promise;
    std::shared_future<Listed> listed = promise.get_future().share();

    // The clock's reading when a lookup used the folder last.
    std::atomic<std::uint64_t> last_used{0};

    bool kept = false;                   // listed whole and not forgotten; guarded by mutex_
    bool forgotten = false;              // guarded by mutex_
    std::shared_ptr<const Index> index;  // while kept; guarded by mutex_
    std::size_t bytes = 0;               // what the budget counts for it; guarded by mutex_
    std::size_t paths = 0;               // the keys of by_path_ that lead to it; guarded by mutex_

    void mark_used(const std::atomic<std::uint64_t>& clock) {
        // Written only when it changes, so that lookups side by side in one
        // folder do not keep taking its line of the cache from each other.
        const std::uint64_t now = clock.load(std::memory_order_relaxed);
        if (last_used.load(std::memory_order_relaxed) != now)
            last_used.store(now, std::memory_order_relaxed);
    }
};

std::size_t NameLookup::PathHash::operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>()(path);
}

std::size_t NameLookup::IdentityHash::operator()(const FileIdentity& identity) const noexcept {
    return std::hash<std::uint64_t>()(identity.file * 0x9E3779B97F4A7C15u ^ identity.volume);
}

std::uint64_t entry_key(std::string_view name) {
#ifdef _WIN32
    constexpr std::string_view separators = "/\\:";
#else
    constexpr std::string_view separators = "/";
#endif
    const std::size_t separator = name.find_last_of(separators);
    if (separator != std::string_view::npos)
        name.remove_prefix(separator + 1);
    // FNV-1a over the folded bytes.
    std::uint64_t key = 14695981039346656037u;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '~')
            return 0;
        key ^= static_cast<unsigned char>(folded(c));
        key *= 1099511628211u;
    }
    return key == 0 ? 1 : key;
}

NameLookup::NameLookup() : NameLookup(read_folder) {}

NameLookup::NameLookup(ListFolder list_folder, std::size_t budget)
    : list_folder_(std::move(list_folder)), budget_(budget) {}

std::size_t NameLookup::bytes_kept() const {
    const std::shared_lock hold(mutex_);
    return bytes_kept_;
}

NameLookup::Answer NameLookup::look_up(std::string_view name, bool may_list,
                                       std::string& found) {
    if (!file_names_are_case_sensitive() || name.size() >= shortest_name_refused)
        return Answer::not_stored;
    // Without listing, the folders read are looked into under one shared
    // hold, which keeps each index alive while it is used; a lookup that
    // lists holds each index it uses itself instead, since a listing needs
    // the map to itself a moment.
    std::shared_lock hold(mutex_, std::defer_lock);
    if (!may_list)
        hold.lock();
    // The clock's reading when a lookup that may list began: the folders
    // it uses are marked with it or later.
    const std::uint64_t started = may_list ? clock_.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
    // The stored name has the length of the name given: folding changes no
    // byte's place, and the "." components and doubled slashes are kept.
    std::string stored(name);
    std::string folder = name.substr(0, 1) == "/" ? "/" : "";
    // For each component in `folder`, its length before it when the
    // component is a plain folder, which ".." then takes off again, so that
    // however many hops a name makes the folder's path stays as short as
    // the folder is deep; cannot_go_back where only the system knows.
    constexpr std::size_t cannot_go_back = ~std::size_t{0};
    std::vector<std::size_t> way_back;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::size_t at = start;
        const std::string_view component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (!way_back.empty() && way_back.back() != cannot_go_back) {
                folder.resize(way_back.back());
                way_back.pop_back();
            } else {
                append_component(folder, component);
                way_back.push_back(cannot_go_back);
            }
            continue;
        }
        if (component.size() > longest_entry_name)
            return Answer::not_stored;
        std::shared_ptr<const Index> in_use;
        const Index* index = nullptr;
        if (may_list) {
            const Listed listed = listing_of(folder, started, end == name.size());
            if (listed.listing == FolderListing::no_descriptor)
                return Answer::no_descriptor;
            in_use = listed.index;
            index = in_use.get();
        } else {
            const Folder* kept = folder_kept(folder);
            if (kept == nullptr)
                return Answer::not_read_yet;
            index = kept->index.get();
        }
        if (index == nullptr)
            return Answer::not_stored;
        const Index::Entry* entry = index->match(component);
        if (entry == nullptr)
            return Answer::not_stored;
        const std::string_view entry_name = index->name_of(*entry);
        stored.replace(at, entry_name.size(), entry_name);
        way_back.push_back(entry->plain_folder ? folder.size() : cannot_go_back);
        append_component(folder, entry_name);
    }
    found = std::move(stored);
    return Answer::stored;
}

NameLookup::Folder* NameLookup::folder_kept(std::string_view path) {
    const auto known = by_path_.find(path);
    if (known == by_path_.end() || !known->second->kept)
        return nullptr;
    known->second->mark_used(clock_);
    return known->second.get();
}

NameLookup::Listed NameLookup::listing_of(const std::string& folder, std::uint64_t started,
                                          bool holds_the_name) {
    {
        const std::shared_lock hold(mutex_);
        if (const Folder* kept = folder_kept(folder))
            return {FolderListing::listed, kept->index};
    }
    bool reader = false;
    const std::shared_ptr<Folder> entry = folder_to_read(folder, reader);
    if (!reader) {
        const std::shared_future<Listed> outcome = entry->listed;
        const auto began = std::chrono::steady_clock::now();
        outcome.wait();
        const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - began;
        waited_for_listings_.fetch_add(waited.count(), std::memory_order_relaxed);
        return outcome.get();
    }
    // Whatever throws before the listing is handed on goes to every lookup
    // that waits for it: nobody else lists the folder for them.
    Listed listed;
    try {
        listed = read_index(folder);
        if (listed.listing == FolderListing::listed)
            keep(entry, listed.index, started, holds_the_name);
    } catch (...) {
        forget(*entry);
        entry->promise.set_exception(std::current_exception());
        throw;
    }
    if (listed.listing != FolderListing::listed)
        forget(*entry);
    entry->promise.set_value(listed);
    return listed;
}

NameLookup::Listed NameLookup::read_index(const std::string& folder) {
    std::vector<std::string> names;
    const FolderListing listing = list_folder_(folder, names);
    if (listing != FolderListing::listed)
        return {listing, nullptr};
    auto index = std::make_shared<Index>();
    std::size_t total = 0;
    std::size_t count = 0;
    // No component is ever looked up as "." or "..".
    const auto is_dots = [](std::string_view stored) {
        if (!stored.empty() && stored.back() == '/')
            stored.remove_suffix(1);
        return stored == "." || stored == "..";
    };
    for (const std::string& stored : names) {
        if (is_dots(stored))
            continue;
        total += stored.size();
        ++count;
    }
    // The slots count entries in 32 bits.
    if (count >= (std::size_t{1} << 30))
        throw std::bad_alloc();
    index->names.reserve(total);
    index->entries.reserve(count);
    for (std::string& stored : names) {
        if (is_dots(stored))
            continue;
        const bool plain_folder = !stored.empty() && stored.back() == '/';
        index->add(std::string_view(stored).substr(0, stored.size() - (plain_folder ? 1 : 0)),
                   plain_folder);
        // Each name goes as soon as it is copied, so that the folder is not
        // held twice over at the end.
        std::string().swap(stored);
    }
    index->build_slots();
    return {FolderListing::listed, std::move(index)};
}

std::shared_ptr<NameLookup::Folder> NameLookup::folder_to_read(const std::string& folder,
                                                               bool& reader) {
    // Another spelling of this folder (through a symlink, or with "..") may
    // have been read already. Its identity is compared only while the path
    // it was read by still leads to it: the system may give a number that
    // is free again to another folder.
    FileIdentity identity;
    const bool identified = identity_of_name(folder, identity);
    std::shared_ptr<Folder> same;
    if (identified) {
        {
            const std::shared_lock hold(mutex_);
            const auto known = by_identity_.find(identity);
            if (known != by_identity_.end())
                same = known->second;
        }
        FileIdentity now;
        if (same && !(identity_of_name(same->path, now) && now == identity))
            same.reset();
    }
    const std::unique_lock hold(mutex_);
    const auto known = by_path_.find(folder);
    if (known != by_path_.end()) {
        reader = false;
        return known->second;
    }
    if (same && !same->forgotten) {
        // Another spelling is kept only within the budget: it saves a look
        // at the folder's identity, no more.
        if (bytes_kept_ + folder.size() + key_overhead <= budget_)
            add_path(folder, same);
        same->mark_used(clock_);
        reader = false;
        return same;
    }
    auto entry = std::make_shared<Folder>();
    entry->path = folder;
    entry->identified = identified;
    entry->identity = identity;
    add_path(folder, entry);
    if (identified) {
        try {
            by_identity_.insert_or_assign(identity, entry);
        } catch (const std::bad_alloc&) {
            // Nobody lists a folder whose entry is left behind, and every
            // later lookup of it would wait for that listing for good.
            erase_path(by_path_.find(folder));
            throw;
        }
    }
    reader = true;
    return entry;
}

void NameLookup::keep(const std::shared_ptr<Folder>& folder,
                      const std::shared_ptr<const Index>& index, std::uint64_t started,
                      bool holds_the_name) {
    const std::unique_lock hold(mutex_);
    folder->index = index;
    folder->kept = true;
    folder->bytes = sizeof(Folder) + folder->path.capacity() + index->bytes();
    bytes_kept_ += folder->bytes;
    if (holds_the_name)
        largest_folder_ = std::max(largest_folder_, folder->bytes);
    clock_.fetch_add(1, std::memory_order_relaxed);
    folder->mark_used(clock_);
    keep_within_budget(*folder, started);
}

void NameLookup::forget(Folder& folder) {
    const std::unique_lock hold(mutex_);
    folder.forgotten = true;
    if (folder.paths > 1) {
        // Other spellings lead to it too.
        sweep_forgotten();
        return;
    }
    const auto path = by_path_.find(folder.path);
    if (path != by_path_.end() && path->second.get() == &folder)
        erase_path(path);
    const auto identity = by_identity_.find(folder.identity);
    if (folder.identified && identity != by_identity_.end() && identity->second.get() == &folder)
        by_identity_.erase(identity);
}

void NameLookup::keep_within_budget(const Folder& newest, std::uint64_t started) {
    const std::size_t budget = std::max(budget_, 4 * largest_folder_);
    if (bytes_kept_ <= budget)
        return;
    // Down to three quarters of the budget at once, so that the folders are
    // sorted by their last use once in many listings, not at each one. The
    // folders used since the lookup that lists began stay, whatever they
    // take: the folders along its name, which the next lookup is likely to
    // need again, such as the one folder above a great many.
    std::vector<Folder*> kept;
    for (const auto& [path, folder] : by_path_)
        if (folder->kept && folder.get() != &newest &&
            folder->last_used.load(std::memory_order_relaxed) < started)
            kept.push_back(folder.get());
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::sort(kept.begin(), kept.end(), [](const Folder* left, const Folder* right) {
        return left->last_used.load(std::memory_order_relaxed) <
               right->last_used.load(std::memory_order_relaxed);
    });
    std::size_t remaining = bytes_kept_;
    const std::size_t goal = budget / 4 * 3;
    for (Folder* folder : kept) {
        if (remaining <= goal)
            break;
        remaining -= folder->bytes;
        folder->forgotten = true;
    }
    sweep_forgotten();
}

void NameLookup::sweep_forgotten() {
    for (auto at = by_path_.begin(); at != by_path_.end();)
        at = at->second->forgotten ? erase_path(at) : std::next(at);
    for (auto at = by_identity_.begin(); at != by_identity_.end();)
        at = at->second->forgotten ? by_identity_.erase(at) : std::next(at);
}

void NameLookup::add_path(const std::string& path, const std::shared_ptr<Folder>& folder) {
    by_path_.emplace(path, folder);
    ++folder->paths;
    bytes_kept_ += path.size() + key_overhead;
}

NameLookup::FolderMap::iterator NameLookup::erase_path(FolderMap::iterator at) {
    Folder& folder = *at->second;
    bytes_kept_ -= at->first.size() + key_overhead;
    if (--folder.paths == 0 && folder.kept) {
        bytes_kept_ -= folder.bytes;
        folder.kept = false;
        folder.index.reset();
    }
    return by_path_.erase(at);
}

}  // namespace vextrel
