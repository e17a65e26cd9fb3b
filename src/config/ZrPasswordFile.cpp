#include "ZrParProcConfigData.h"

#include "config/ZrPasswordFile.h"
#include "config/ZrQtStr.h"

#include <ZrConfig.h>
#include <ZrFileStream.h>
#include <ZrLog.h>
#include <ZrPath.h>

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPasswordFileName[] = ".pppwd";
const int kOwnerOnly = 0600;

TZrPath PasswordFilePath()
{
    return TZrPath(ZrGetConfigString(ZrCfgPasswordDir, true)) / TZrPath(kPasswordFileName);
}

// The text of one line: its bytes up to the first NUL, line feed kept.
QString LineText(const QByteArray& line)
{
    const int nul = line.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? line : line.left(nul));
}

// The first line, line feed kept, whose text (LineText) is not empty, else
// the last line read ("" for an empty file); read in blocks, so that a huge
// file is not read beyond that line. `failed` tells of a read error.
QByteArray FirstLineWithText(int fd, bool& failed)
{
    QByteArray line;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            return {};
        }
        if (n == 0)
            return line;
        const char* at = block;
        const char* const end = block + n;
        while (at < end) {
            if (!line.isEmpty() && line.endsWith('\n')) {
                if (!LineText(line).isEmpty())
                    return line;
                line.clear();
            }
            const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* const stop = feed ? feed + 1 : end;
            line.append(at, static_cast<int>(stop - at));
            at = stop;
        }
        if (line.endsWith('\n') && !LineText(line).isEmpty())
            return line;
    }
}

} // namespace

bool ZrPasswordFileHolds(const std::string& password)
{
    try {
        const int fd = ::open(PasswordFilePath().toSysStr().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        struct stat st {};
        bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == kOwnerOnly &&
                    st.st_uid == ::geteuid() && static_cast<std::size_t>(st.st_size) == password.size();
        if (same) {
            // One byte more than expected, so that a file that grew since is seen.
            std::string stored(password.size() + 1, '\0');
            std::size_t length = 0;
            for (;;) {
                const ssize_t n = ::read(fd, stored.data() + length, stored.size() - length);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                length += static_cast<std::size_t>(n);
                if (length == stored.size())
                    break;
            }
            same = length == password.size() && stored.compare(0, length, password) == 0;
        }
        ::close(fd);
        return same;
    } catch (...) {
        return false;
    }
}

TZrPath TZrParProcConfigData::PwdFilename()
{
    static const TZrPath path = PasswordFilePath();
    return path;
}

void TZrParProcConfigData::WritePwd(const std::string& password) const
{
    // The stream creates its temporary file with the final mode and renames
    // it into place: the secret is never readable by others, not even for a
    // moment, and a failed write leaves the old file.
    bool written = false;
    try {
        TZrFileStream stream(PasswordFilePath(), ZrFileModeWrite, ZrFileShareAll, kOwnerOnly);
        stream.Write(password);
        written = stream.Close();
    } catch (...) {
        // Reported below with the one fixed text that callers look for.
    }
    if (!written)
        ZrLogWriteError("Failed to write password", 3, 0);
}

std::string TZrParProcConfigData::ReadPwd() const
{
    // Plain system calls: Load reads this file every time, and a QFile costs
    // several more calls (an existence check, status reads) than the four
    // that opening, reading and closing take.
    try {
        const std::string path = PasswordFilePath().toSysStr();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                return ZR_DEFAULT_DB_PASSWORD; // there, but not readable
            WritePwd(ZR_DEFAULT_DB_PASSWORD);
            return ZR_DEFAULT_DB_PASSWORD;
        }
        bool failed = false;
        const QByteArray line = FirstLineWithText(fd, failed);
        ::close(fd);
        // A directory opens, but cannot be read.
        if (failed)
            return ZR_DEFAULT_DB_PASSWORD;
        return QtToZrStr(LineText(line));
    } catch (...) {
        return ZR_DEFAULT_DB_PASSWORD;
    }
}
