// Finding a file whose stored name differs in letter case from the name the
// configuration gives, as installations moved from DOS, OS/2 or Windows
// still write it. Windows file systems already ignore case; on others each
// path component is looked up again among the entries of its folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/files.h"

namespace vextrel {

/// The folders read so far in a run, kept so that a folder is read once
/// however many areas live in it and however its path is spelled (`./`,
/// doubled slashes, a symlink to it), within a budget of memory beyond
/// which the folders used least recently are forgotten.
///
/// Every call may come from any thread, the update's threads and the scan
/// alike. Lookups in folders already read go side by side; a thread that
/// needs a folder another is reading waits for that listing instead of
/// making its own.
class NameLookup {
  public:
    /// Lists the entries of a folder, as read_folder() does.
    using ListFolder =
        std::function<FolderListing(const std::string& folder, std::vector<std::string>& names)>;

    /// What a lookup says about a name.
    enum class Answer {
        stored,         // `found` holds the name as stored, which may be the name given
        not_stored,     // a component matches no entry, or several and none exactly
        not_read_yet,   // a folder along the name has not been read (lookups that list none)
        no_descriptor,  // a folder could not be listed for want of a file descriptor;
                        // trying again once one is closed may succeed
    };

    /// How much the folders kept may take by default, in bytes. The folder
    /// used last is kept even when it alone takes more, and the budget
    /// grows to hold four of the largest folder that held a name looked
    /// up, so that lines that take turns between a few large folders do
    /// not list them again each.
    static constexpr std::size_t default_budget = std::size_t{4} << 20;

    NameLookup();
    /// Lists folders with `list_folder` and keeps at most about `budget`
    /// bytes of them. Used by tests.
    explicit NameLookup(ListFolder list_folder, std::size_t budget = default_budget);

    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /// Looks `name` up one path component at a time among the folders read
    /// already, comparing names with A to Z folded onto a to z and nothing
    /// else, and lists no folder: not_read_yet when a folder along the name
    /// has not been read. An exact entry always wins. Never stored where
    /// the system itself matches without regard to case.
    [[nodiscard]] Answer stored_name_in_folders_read(const std::string& name, std::string& found) {
        return look_up(name, false, found);
    }

    /// As stored_name_in_folders_read(), listing the folders along `name`
    /// that have not been read. A listing that fails is not kept: a later
    /// lookup lists the folder again. Throws std::bad_alloc when memory
    /// runs out, the system's included.
    [[nodiscard]] Answer find_stored_name(const std::string& name, std::string& found) {
        return look_up(name, true, found);
    }

    /// The time that threads have waited, all together, for a folder that
    /// another thread was listing: a wait for that thread, not on a file
    /// of their own.
    std::chrono::nanoseconds time_waited_for_listings() const {
        return std::chrono::nanoseconds(waited_for_listings_.load(std::memory_order_relaxed));
    }

    /// The bytes the folders kept take now, as the budget counts them.
    /// Used by tests.
    std::size_t bytes_kept() const;

  private:
    struct Index;
    struct Listed;
    struct Folder;
    // Heterogeneous lookups, so that a folder's path is looked up without
    // being copied into a key.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const noexcept;
    };
    struct IdentityHash {
        std::size_t operator()(const FileIdentity& identity) const noexcept;
    };
    using FolderMap =
        std::unordered_map<std::string, std::shared_ptr<Folder>, PathHash, std::equal_to<>>;

    Answer look_up(std::string_view name, bool may_list, std::string& found);
    Folder* folder_kept(std::string_view path);
    Listed listing_of(const std::string& folder, std::uint64_t started, bool holds_the_name);
    Listed read_index(const std::string& folder);
    std::shared_ptr<Folder> folder_to_read(const std::string& folder, bool& reader);
    void keep(const std::shared_ptr<Folder>& folder, const std::shared_ptr<const Index>& index,
              std::uint64_t started, bool holds_the_name);
    void forget(Folder& folder);
    void keep_within_budget(const Folder& newest, std::uint64_t started);
    void sweep_forgotten();
    void add_path(const std::string& path, const std::shared_ptr<Folder>& folder);
    FolderMap::iterator erase_path(FolderMap::iterator at);

    const ListFolder list_folder_;
    const std::size_t budget_;

    mutable std::shared_mutex mutex_;
    // By the folder's path as stored, without "." components or doubled
    // slashes; several paths may lead to one folder. Guarded by mutex_.
    FolderMap by_path_;
    // The folders whose identity was known when they were listed. Guarded
    // by mutex_.
    std::unordered_map<FileIdentity, std::shared_ptr<Folder>, IdentityHash> by_identity_;
    // What the folders and paths kept take, as the budget counts it.
    // Guarded by mutex_.
    std::size_t bytes_kept_ = 0;
    // What the largest folder that held a name looked up took, of those
    // kept so far; the folders above them do not count. Guarded by mutex_.
    std::size_t largest_folder_ = 0;
    // Goes up by one with each folder that is kept and each lookup that may
    // list; a folder used is marked with it. Atomic, since lookups under a
    // shared hold of mutex_ read it and start one another's.
    std::atomic<std::uint64_t> clock_{0};
    // In nanoseconds: time_waited_for_listings().
    std::atomic<std::int64_t> waited_for_listings_{0};
};

/// A number for the entry of a folder that `name` leads to, the same for
/// every name that may lead to it: made from its last component with ASCII
/// letters folded (on Windows "\\" and a drive's ":" end folders too). 0
/// where the name cannot tell: a last component with "~", which may be a
/// short name, or with a byte beyond ASCII, which a file system that
/// ignores case folds by rules of its own. Two names with numbers other
/// than 0 that differ lead to two entries, unless one ends in a symbolic
/// link.
[[nodiscard]] std::uint64_t entry_key(std::string_view name);

/// True when an open's result says that no file goes by the name, so that
/// the name may be stored in another letter case.
inline bool no_file_by_that_name(bool opened) {
    return !opened;
}
inline bool no_file_by_that_name(OpenResult result) {
    return result == OpenResult::not_found;
}

/// What an open gives back when a folder along the name could not be read
/// for want of a file descriptor: a failed open for an InputFile, and
/// no_descriptor, which the update waits out, for a DataFile.
inline bool without_descriptor(bool) {
    return false;
}
inline OpenResult without_descriptor(OpenResult) {
    return OpenResult::no_descriptor;
}

/// Opens `file` by `name` or, when no file goes by it, by the stored name
/// that matches it without regard to case, and returns what the open
/// returns. `File` is InputFile or DataFile. Once the folders along `name`
/// have been read, the stored name they hold is opened at once; until then
/// the name as written is tried first, so that a run whose names all match
/// exactly lists no folder. Any thread may call it.
template <typename File>
[[nodiscard]] auto open_in_any_case(File& file, const std::string& name, NameLookup& names) {
    std::string stored;
    switch (names.stored_name_in_folders_read(name, stored)) {
    case NameLookup::Answer::stored: {
        auto result = file.open(stored);
        // A stored name that has gone since its folder was read may have
        // been made again as written.
        if (stored != name && no_file_by_that_name(result))
            result = file.open(name);
        return result;
    }
    case NameLookup::Answer::not_stored:
    case NameLookup::Answer::no_descriptor:
        // Unless it was made since its folder was read.
        return file.open(name);
    case NameLookup::Answer::not_read_yet:
        break;
    }
    auto result = file.open(name);
    if (!no_file_by_that_name(result))
        return result;
    switch (names.find_stored_name(name, stored)) {
    case NameLookup::Answer::stored:
        if (stored != name)
            result = file.open(stored);
        break;
    case NameLookup::Answer::no_descriptor:
        result = without_descriptor(result);
        break;
    case NameLookup::Answer::not_stored:
    case NameLookup::Answer::not_read_yet:
        break;
    }
    return result;
}

}  // namespace vextrel
