// The task ID that a worker reads from the reference it was started with.
#pragma once

#include <string>

// The ID named by `task`, a task file's base name or a path to it. Only the
// file name counts (after the last "/" or "\", without a final ".xml"):
// "0x" and one to eight hexadecimal digits give that number ("0x1F" and
// "/srv/work/0x1F.xml" give 31, the ID whose file is "0x1F.xml"); otherwise
// leading decimal digits give their number, low 32 bits ("42" gives 42);
// anything else gives 0.
unsigned int ZrTaskIdFromReference(const std::string& task);
