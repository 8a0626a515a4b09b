#include "common/folded_names.h"

#include "common/files.h"

namespace vextrel {
namespace {

std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

const NameLookup::FolderIndex& NameLookup::folder_index(const std::string& folder) {
    const auto known = folders_.find(folder);
    if (known != folders_.end())
        return known->second;
    // Built whole before it is kept: when memory runs out on the way, no
    // later lookup meets half a folder.
    std::vector<std::string> names;
    if (read_folder(folder, names) != FolderListing::listed)
        names.clear();
    FolderIndex index;
    for (std::string& stored : names)
        index[folded(stored)].push_back(std::move(stored));
    return folders_.emplace(folder, std::move(index)).first->second;
}

const std::string* NameLookup::match_component(const std::string& folder,
                                               const std::string& component) {
    const FolderIndex& index = folder_index(folder);
    const auto bucket = index.find(folded(component));
    if (bucket == index.end())
        return nullptr;
    for (const std::string& stored : bucket->second)
        if (stored == component)
            return &stored;
    return bucket->second.size() == 1 ? &bucket->second.front() : nullptr;
}

bool NameLookup::find_name_ignoring_case(const std::string& name, std::string& found) {
    if (!file_names_are_case_sensitive())
        return false;
    const std::lock_guard<std::mutex> hold(mutex_);
    std::string resolved = name.compare(0, 1, "/") == 0 ? "/" : "";
    std::size_t start = resolved.size();
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        const std::string folder = resolved;
        if (!resolved.empty() && resolved.back() != '/')
            resolved += '/';
        if (component == "." || component == "..") {
            resolved += component;
            continue;
        }
        const std::string* stored = match_component(folder, component);
        if (stored == nullptr)
            return false;
        resolved += *stored;
    }
    if (resolved == name)
        return false;
    found = resolved;
    return true;
}

}  // namespace vextrel
