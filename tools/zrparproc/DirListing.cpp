/*
 * Lists every entry below a directory as relative paths and orders them so contents precede their
 * directory. The walk skips unreadable subdirectories and stops at the first error, returning
 * whatever it has collected by then.
 */
#include "DirListing.h"

#include <algorithm>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

std::vector<std::string> ZrListDirectoryTree(const std::string& dir)
{
    std::vector<std::string> entries;
    std::error_code ec;
    const fs::path root(dir);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::string relative = it->path().lexically_relative(root).string();
        std::error_code typeEc;
        // A directory gets a final "/" only when it is not a link, so a link to a directory is
        // listed as a plain entry and is not descended into.
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc))
            relative += '/';
        entries.push_back(std::move(relative));
    }
    // Descending: "a/b" sorts after "a/", so in reverse it comes first.
    std::sort(entries.begin(), entries.end(), std::greater<>());
    return entries;
}
