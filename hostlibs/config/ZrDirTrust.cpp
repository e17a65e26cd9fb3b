#include "ZrDirTrust.h"

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

void ZrRequireTrustedDirectory(const std::string& dir)
{
    struct stat st {};
    // Following a link: what counts is the directory the files end up in.
    // What cannot be looked at (missing, below a file) holds nothing to
    // trust; using a file in it fails later with its own reason.
    if (::stat(dir.c_str(), &st) != 0)
        return;
    if (st.st_uid != ::geteuid())
        throw std::runtime_error("The settings directory " + dir + " belongs to another user (uid " +
                                 std::to_string(st.st_uid) + "); it is not used. Point ZR_HOME at a directory of " +
                                 "your own, or take it over (chown).");
    if (st.st_mode & S_IWOTH)
        throw std::runtime_error("The settings directory " + dir +
                                 " can be written by other users; it is not used. Fix: chmod o-w " + dir);
}
