// Removing what a directory holds without ever following a link.
#pragma once

// Removes every entry of the open directory `dirFd`: files and links are
// unlinked (a link's target is never touched), subdirectories are entered
// without following links (O_NOFOLLOW) and emptied first, to a fixed depth.
// `dirFd` stays open and the directory itself stays. True when nothing is
// left in it.
bool ZrRemoveDirectoryContents(int dirFd);
