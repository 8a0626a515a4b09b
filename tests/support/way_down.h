// Listings of the folders above a case's own temporary folder that hold
// only the way down to it, so that what a lookup keeps of them does not
// hang on how crowded the system's temporary folder is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"

namespace vextrel::testing {

/// The way down to `folder`, as way_down_listing() takes it.
inline std::string way_down_to(const std::filesystem::path& folder) {
    return folder.lexically_normal().generic_string();
}

/// Where `folder` lies above the folder `way` leads to, puts in `names`
/// only the next folder on the way down, as read_folder() would name it,
/// and answers that it listed; nullopt for any other folder.
inline std::optional<FolderListing> way_down_listing(const std::string& way,
                                                     const std::string& folder,
                                                     std::vector<std::string>& names) {
    std::string above = std::filesystem::path(folder).lexically_normal().generic_string();
    if (above.empty() || above.back() != '/')
        above += '/';
    if (way.size() <= above.size() || way.compare(0, above.size(), above) != 0)
        return std::nullopt;
    const std::size_t end = way.find('/', above.size());
    names.push_back(
        way.substr(above.size(), end == std::string::npos ? std::string::npos : end - above.size()) +
        '/');
    return FolderListing::listed;
}

}  // namespace vextrel::testing
