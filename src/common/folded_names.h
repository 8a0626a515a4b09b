// Finding a file whose stored name differs in letter case from the name the
// configuration gives, as installations moved from DOS, OS/2 or Windows
// still write it. Windows file systems already ignore case; on others each
// path component is looked up again among the entries of its folder.
#pragma once

#include <string>

namespace vextrel {

/// Looks `name` up one path component at a time, comparing names with A to
/// Z folded onto a to z and nothing else. An exact entry always wins; a
/// component that matches no entry, or several that differ only in case
/// and none exactly, fails the lookup. Succeeds only with a stored name
/// that differs from `name`, which it puts in `found`: a name that exists as
/// written gives nothing new to open. Each folder is read at most once per
/// run. Always fails on Windows, where the system itself matches without
/// regard to case.
bool find_name_ignoring_case(const std::string& name, std::string& found);

}  // namespace vextrel
