#include "common/folded_names.h"

#if !defined(_WIN32)

#include <dirent.h>

#include <unordered_map>
#include <vector>

namespace vextrel {
namespace {

std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The entries of one folder, grouped by their folded names.
using FolderIndex = std::unordered_map<std::string, std::vector<std::string>>;

// Folders read so far in this run, by the path they were opened with.
std::unordered_map<std::string, FolderIndex> folders;

const FolderIndex& folder_index(const std::string& folder) {
    auto [entry, inserted] = folders.try_emplace(folder);
    if (inserted) {
        if (DIR* dir = opendir(folder.empty() ? "." : folder.c_str())) {
            while (const dirent* item = readdir(dir))
                entry->second[folded(item->d_name)].emplace_back(item->d_name);
            closedir(dir);
        }
    }
    return entry->second;
}

// The stored name of `component` in `folder`, or null.
const std::string* match_component(const std::string& folder, const std::string& component) {
    const FolderIndex& index = folder_index(folder);
    const auto bucket = index.find(folded(component));
    if (bucket == index.end())
        return nullptr;
    for (const std::string& stored : bucket->second)
        if (stored == component)
            return &stored;
    return bucket->second.size() == 1 ? &bucket->second.front() : nullptr;
}

}  // namespace

bool find_name_ignoring_case(const std::string& name, std::string& found) {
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

#else

namespace vextrel {

bool find_name_ignoring_case(const std::string&, std::string&) {
    return false;
}

}  // namespace vextrel

#endif
