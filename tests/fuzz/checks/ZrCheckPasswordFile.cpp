#include "ZrFuzzChecks.h"

#include <ZrParProcConfigData.h>

#include <ZrConfig.h>
#include <ZrFileTrust.h>
#include <ZrStrUtils.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A new file each time: truncating one makes the file system flush it on
// close. Owner-only, as the reader requires.
bool StoreBytes(const std::string& path, std::string_view bytes)
{
    std::remove(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && done == bytes.size();
}

// The reader's rule written out once more: the first line (line feed kept)
// whose bytes before its first NUL are not empty.
std::string ExpectedLine(std::string_view bytes)
{
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t feed = bytes.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        const std::string_view line = bytes.substr(start, end - start);
        const std::string_view text = line.substr(0, line.find('\0'));
        if (!text.empty())
            return std::string(text);
        start = end;
    }
    return std::string();
}

} // namespace

std::string ZrCheckPasswordFileInput(std::string_view bytes)
{
    const std::string path = ZrGetConfigString(ZrCfgPasswordDir, true) + ".pppwd";
    if (!StoreBytes(path, bytes))
        return "cannot store the input in " + path;

    const TZrParProcConfigData config;
    const std::string password = config.ReadPwd();
    if (FileBytes(path) != bytes)
        return "reading the password file changed it";

    // A file larger than a password file may be is not read at all.
    const std::string line = bytes.size() > static_cast<std::size_t>(ZrSecretFileMaxSize)
                                 ? TZrParProcConfigData().db_password
                                 : ExpectedLine(bytes);
    if (ZrIsValidUtf8(line.data(), line.size())) {
        if (password != line)
            return "read \"" + password + "\" where the first line with text is \"" + line + "\"";
    } else if (password.empty() || !ZrIsValidUtf8(password.data(), password.size())) {
        return "a line that is not UTF-8 gave \"" + password + "\"";
    }

    // What was read is a password that survives a write and a read.
    config.WritePwd(password);
    const std::string again = config.ReadPwd();
    if (again != password)
        return "the password \"" + password + "\" reads back as \"" + again + "\"";
    return "";
}
