// Listings of the folders above a case's own temporary folder that hold
// only the way down to it, so that what a lookup keeps of them does not
// hang on how crowded the system's temporary folder is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"

namespace vextrel::testing {

/// The way down to `folder`, as list_the_way_down() takes it.
inline std::string way_down_to(const std::filesystem::path& folder) {
    return folder.lexically_normal().generic_string();
}

/// Lists `folder` as read_folder() does, except where it lies above the
/// folder `way` leads to: there `names` gets only the next folder on the
/// way down.
inline FolderListing list_the_way_down(const std::string& way, const std::string& folder,
                                       std::vector<std::string>& names) {
    std::string above = std::filesystem::path(folder).lexically_normal().generic_string();
    if (above.empty() || above.back() != '/')
        above += '/';
    if (way.size() <= above.size() || way.compare(0, above.size(), above) != 0)
        return read_folder(folder, names);
    // To the next slash, or to the end (npos less anything is past it).
    const std::size_t end = way.find('/', above.size());
    names.push_back(way.substr(above.size(), end - above.size()) + '/');
    return FolderListing::listed;
}

}  // namespace vextrel::testing
