/*
 * A path kept as a string in which every backslash is replaced by a forward slash. It supports
 * joining, the last name and the parent. The free functions test, create and delete files and
 * directories with stat, lstat and std::filesystem, and report the outcome as a bool.
 */
#include "ZrPath.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TZrPath::TZrPath(const char* path) : TZrPath(std::string(path ? path : ""))
{
}

TZrPath::TZrPath(const std::string& path) : sys_(path)
{
    // Each backslash is replaced, including one that is part of a POSIX file name.
    std::replace(sys_.begin(), sys_.end(), '\\', '/');
}

TZrPath TZrPath::operator/(const TZrPath& other) const
{
    // An empty side yields the other side unchanged. Otherwise exactly one slash joins them, so
    // "a/" / "/b" gives "a/b".
    if (sys_.empty())
        return other;
    if (other.sys_.empty())
        return *this;
    std::string joined = sys_;
    if (joined.back() == '/')
        joined.pop_back();
    std::size_t skip = 0;
    while (skip < other.sys_.size() && other.sys_[skip] == '/')
        ++skip;
    joined += '/';
    joined.append(other.sys_, skip, std::string::npos);
    return TZrPath(joined);
}

std::string TZrPath::FileName() const
{
    const std::size_t sep = sys_.rfind('/');
    return sep == std::string::npos ? sys_ : sys_.substr(sep + 1);
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "/a" gives "/", "/" stays "/", and "a"
// gives an empty path.
TZrPath TZrPath::Parent() const
{
    std::string s = sys_;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    const std::size_t sep = s.rfind('/');
    if (sep == std::string::npos)
        return TZrPath();
    return TZrPath(sep == 0 ? std::string("/") : s.substr(0, sep));
}

bool ZrFileExists(const TZrPath& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.toSysStr().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ZrDirExists(const TZrPath& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.toSysStr().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors from creation are ignored; the result is whether a directory exists afterwards, so a
// directory that already exists gives true.
bool ZrCreateDirectory(const TZrPath& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    fs::create_directories(fs::path(path.toSysStr()), ec);
    return ZrDirExists(path);
}

// lstat here means a symbolic link is unlinked itself, never its target; directories are refused.
bool ZrDeleteFile(const TZrPath& path)
{
    struct stat st {};
    if (path.empty() || ::lstat(path.toSysStr().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return ::unlink(path.toSysStr().c_str()) == 0;
}

bool ZrIsAbsolutePath(const TZrPath& path)
{
    return !path.toSysStr().empty() && path.toSysStr().front() == '/';
}

// A missing path counts as success, while a file or a link in its place gives false.
bool ZrRemoveDirectoryEx(const TZrPath& path, bool recursive, bool removeSelf, TZrProgressHandler*)
{
    // Without the final separator: with it the system looks through a link.
    std::string sys = path.toSysStr();
    while (sys.size() > 1 && sys.back() == '/')
        sys.pop_back();
    const fs::path dir(sys);
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is not treated as a
    // directory.
    if (!fs::is_directory(fs::symlink_status(dir, ec)))
        return !fs::exists(fs::symlink_status(dir, ec));
    bool ok = true;
    if (recursive) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code rm;
            fs::remove_all(it->path(), rm); // removes links themselves, never their targets
            ok = ok && !rm;
        }
        ok = ok && !ec;
    }
    if (removeSelf)
        ok = fs::remove(dir, ec) && ok;
    return ok;
}
