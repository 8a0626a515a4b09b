// Finding a file whose stored name differs in letter case from the name the
// configuration gives, as installations moved from DOS, OS/2 or Windows
// still write it. Windows file systems already ignore case; on others each
// path component is looked up again among the entries of its folder.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/files.h"

namespace vextrel {

/// The folders read so far in a run, kept so that each is read at most
/// once however many areas live in it. The update's threads share one;
/// one lookup goes at a time.
class NameLookup {
  public:
    /// Looks `name` up one path component at a time, comparing names with A
    /// to Z folded onto a to z and nothing else. An exact entry always wins;
    /// a component that matches no entry, or several that differ only in
    /// case and none exactly, fails the lookup. Succeeds only with a stored
    /// name that differs from `name`, which it puts in `found`: a name that
    /// exists as written gives nothing new to open. Always fails where the
    /// system itself matches without regard to case.
    bool find_name_ignoring_case(const std::string& name, std::string& found);

  private:
    // The entries of one folder, grouped by their folded names.
    using FolderIndex = std::unordered_map<std::string, std::vector<std::string>>;

    const FolderIndex& folder_index(const std::string& folder);
    const std::string* match_component(const std::string& folder, const std::string& component);

    std::mutex mutex_;
    // By the path each folder was opened with.
    std::unordered_map<std::string, FolderIndex> folders_;
};

/// True when an open's result says that no file goes by the name, so that
/// the name may be stored in another letter case.
inline bool no_file_by_that_name(bool opened) {
    return !opened;
}
inline bool no_file_by_that_name(OpenResult result) {
    return result == OpenResult::not_found;
}

/// Opens `file` by `name` or, when no file goes by it, by the stored name
/// that matches it without regard to case, and returns what the open
/// returns. `File` is InputFile or DataFile.
template <typename File>
[[nodiscard]] auto open_in_any_case(File& file, const std::string& name, NameLookup& names) {
    auto result = file.open(name);
    std::string stored;
    if (no_file_by_that_name(result) && names.find_name_ignoring_case(name, stored))
        result = file.open(stored);
    return result;
}

}  // namespace vextrel
