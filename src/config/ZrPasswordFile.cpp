#include "ZrParProcConfigData.h"

#include "config/ZrQtStr.h"

#include <ZrConfig.h>
#include <ZrFileStream.h>
#include <ZrLog.h>
#include <ZrPath.h>

#include <QByteArray>
#include <QFile>
#include <QString>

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

} // namespace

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
    try {
        QFile file(QString::fromUtf8(PasswordFilePath().toSysStr().c_str()));
        if (!file.exists()) {
            WritePwd(ZR_DEFAULT_DB_PASSWORD);
            return ZR_DEFAULT_DB_PASSWORD;
        }
        if (!file.open(QIODevice::ReadOnly))
            return ZR_DEFAULT_DB_PASSWORD;

        QString text;
        while (text.isEmpty()) {
            const QByteArray line = file.readLine();
            if (line.isEmpty())
                break;
            text = LineText(line);
        }
        file.close();
        return QtToZrStr(text);
    } catch (...) {
        return ZR_DEFAULT_DB_PASSWORD;
    }
}
