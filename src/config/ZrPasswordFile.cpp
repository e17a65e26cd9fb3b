#include "ZrParProcConfigData.h"

#include "config/ZrPasswordFile.h"
#include "config/ZrQtStr.h"

#include <ZrConfig.h>
#include <ZrFileLock.h>
#include <ZrFileStream.h>
#include <ZrFileTrust.h>
#include <ZrLog.h>
#include <ZrPath.h>

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <exception>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPasswordFileName[] = ".pppwd";
const int kOwnerOnly = 0600;

const char kWriteFailed[] = "Failed to write password";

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

TZrPath ZrPasswordFilePath()
{
    return TZrPath(ZrGetConfigString(ZrCfgPasswordDir, true)) / TZrPath(kPasswordFileName);
}

bool ZrPasswordFileHolds(const std::string& password)
{
    try {
        TZrFileTrustCheck check;
        const int fd = ZrOpenTrustedFile(ZrPasswordFilePath(), TZrFileTrust::Secret, check);
        if (fd < 0)
            return false;
        struct stat st {};
        bool same = ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == kOwnerOnly &&
                    static_cast<std::size_t>(st.st_size) == password.size();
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

std::string ZrPasswordFileKeptBecause()
{
    const TZrPath path = ZrPasswordFilePath();
    struct stat st {};
    // Nothing there, or a directory: no password to lose, and the write
    // itself fails on a directory.
    if (::lstat(path.toSysStr().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return {};
    const TZrFileTrustCheck check = ZrCheckFileTrust(path, TZrFileTrust::Secret);
    if (check.verdict == TZrFileTrustVerdict::Unreadable ||
        (check.verdict == TZrFileTrustVerdict::Untrusted && !check.onlyTooLarge))
        return check.problem;
    return {};
}

TZrPasswordWrite ZrStorePassword(const std::string& password, bool onlyIfMissing)
{
    try {
        const TZrPath path = ZrPasswordFilePath();
        const TZrFileLock lock(path);
        if (onlyIfMissing) {
            struct stat st {};
            if (::lstat(path.toSysStr().c_str(), &st) == 0)
                return TZrPasswordWrite::Written;
        }
        const std::string keptBecause = ZrPasswordFileKeptBecause();
        if (!keptBecause.empty()) {
            ZrLogWriteError("The password file is not replaced, so that the password in it is not lost: " + keptBecause,
                            3, 0);
            ZrLogWriteError(kWriteFailed, 3, 0);
            return TZrPasswordWrite::Refused;
        }
        ZrRemoveStaleTempFiles(path);
        // The stream creates its temporary file with the final mode and
        // renames it into place: the secret is never readable by others, not
        // even for a moment, and a failed write leaves the old file.
        TZrFileStream stream(path, ZrFileModeWrite, ZrFileShareAll, kOwnerOnly);
        stream.Write(password);
        if (stream.Close())
            return TZrPasswordWrite::Written;
    } catch (const TZrLockTimeout& e) {
        ZrLogWriteError(e.what(), 3, 0);
    } catch (...) {
        // Reported below with the one fixed text that callers look for.
    }
    ZrLogWriteError(kWriteFailed, 3, 0);
    return TZrPasswordWrite::Failed;
}

TZrPath TZrParProcConfigData::PwdFilename()
{
    static const TZrPath path = ZrPasswordFilePath();
    return path;
}

void TZrParProcConfigData::WritePwd(const std::string& password) const
{
    ZrStorePassword(password, false);
}

std::string TZrParProcConfigData::ReadPwd() const
{
    // Plain system calls: Load reads this file every time, and a QFile costs
    // several more calls (an existence check, status reads) than the four
    // that opening, reading and closing take.
    try {
        TZrFileTrustCheck check;
        const int fd = ZrOpenTrustedFile(ZrPasswordFilePath(), TZrFileTrust::Secret, check);
        if (fd < 0) {
            if (check.verdict == TZrFileTrustVerdict::Missing)
                ZrStorePassword(ZR_DEFAULT_DB_PASSWORD, true);
            else
                ZrLogWriteWarning(
                    "The password file is not used, so the default password is in force: " + check.problem, 3, 0);
            return ZR_DEFAULT_DB_PASSWORD;
        }
        bool failed = false;
        const QByteArray line = FirstLineWithText(fd, failed);
        ::close(fd);
        if (failed)
            return ZR_DEFAULT_DB_PASSWORD;
        return QtToZrStr(LineText(line));
    } catch (const std::exception& e) {
        // A password directory that others could have prepared, or no
        // settings root at all: say so, as for a file that is not used.
        ZrLogWriteError(std::string("The password file is not used, so the default password is in force: ") + e.what(),
                        3, 0);
        return ZR_DEFAULT_DB_PASSWORD;
    }
}
