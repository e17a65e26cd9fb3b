/*
 * Reads, writes and removes each person's login file. Reading never throws and never creates the
 * configuration directory; it reports the path, a trust verdict, a problem and the login named,
 * and it checks trust both before opening and again on the opened file. Writing and removing
 * resolve the path, creating the directory when needed, and hold a file lock beside the file for
 * the whole step.
 */
#include "ZrDbLogin.h"

#include <ZrConfig.h>
#include <ZrFileLock.h>
#include <ZrPath.h>
#include <ZrXIniFile.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace {

const char kSection[] = "db";
const char kKey[] = "username";

} // namespace

std::string ZrDbLoginFilePath()
{
    return ZrGetConfigString(ZrCfgConfigDir, true) + kZrDbLoginFileName;
}

TZrDbLoginFile ZrReadDbLoginFile()
{
    TZrDbLoginFile file;
    try {
        // Not made here: reading leaves the settings root as it is.
        file.path = ZrGetConfigString(ZrCfgConfigDir, false) + kZrDbLoginFileName;
    } catch (const std::exception& e) {
        // No root, or one that is refused: there is nothing to believe.
        file.problem = e.what();
        return file;
    }
    const TZrFileTrustCheck check = ZrCheckFileTrust(TZrPath(file.path), TZrFileTrust::Settings);
    file.verdict = check.verdict;
    // A missing file has nothing wrong with it, so its problem stays empty.
    if (check.verdict != TZrFileTrustVerdict::Missing)
        file.problem = check.problem;
    if (check.verdict != TZrFileTrustVerdict::Trusted)
        return file;
    try {
        // Checked again on the opened file: what is read is what was checked.
        TZrXIniReader reader(TZrPath(file.path), TZrFileTrust::Settings);
        // A file without the db section, or without the key, leaves username empty.
        if (TZrXIniReader::TSection section = reader.EnterSectionS(kSection)) {
            file.username = reader.ReadS(kKey, std::string());
            reader.LeaveSection(section);
        }
    } catch (const std::exception& e) {
        // A failure while reading turns a trusted file into Unreadable, which Refused() reports,
        // and drops any partly read login.
        file.verdict = TZrFileTrustVerdict::Unreadable;
        file.problem = e.what();
        file.username.clear();
    }
    return file;
}

void ZrWriteDbLoginFile(const std::string& username)
{
    const TZrPath path(ZrDbLoginFilePath());
    const TZrFileLock lock(path);
    TZrXIniWriter writer(path);
    TZrXIniWriter::TSection section = writer.BeginSectionSE(kSection);
    if (!writer.WriteS(kKey, username))
        writer.Error();
    writer.EndSection(section);
    writer.CommitE();
}

bool ZrRemoveDbLoginFile()
{
    const std::string path = ZrDbLoginFilePath();
    const TZrFileLock lock{TZrPath(path)};
    if (::unlink(path.c_str()) == 0)
        return true;
    // ENOENT means there was no file, answered with false; any other errno is thrown together with
    // its text.
    if (errno == ENOENT)
        return false;
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
}
