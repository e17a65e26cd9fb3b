// The stored database password: line rules, owner-only mode, failures that
// are logged and never thrown, and the password kept out of every log.
#include <ZrParProcConfigData.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace std::string_literals;
using ::testing::HasSubstr;

namespace {

// Each test gets its own temporary home, and the password file is expected under its private
// directory; one shared config object does all the reading and writing in a test.
class PasswordFileTest : public ZrTempHomeTest {
protected:
    // ReadPwd and WritePwd are expected to look here. The last test shows that this path follows
    // ZR_HOME at the time of each call.
    std::string PasswordPath() const { return Home() + "/private/.pppwd"; }

    // A password file as the system keeps it: owner-only.
    void WriteStoredBytes(const std::string& bytes)
    {
        std::filesystem::create_directories(Home() + "/private");
        ZrWriteFile(PasswordPath(), bytes);
        // The mode is set after writing, so each file starts owner-only whatever mode ZrWriteFile
        // gives it. An ASSERT inside a helper only returns from the helper; the test goes on.
        ASSERT_EQ(::chmod(PasswordPath().c_str(), 0600), 0);
    }

    // ZR_HOME below a regular file: no directory can be made there, not even
    // by root.
    void PointHomeBelowAFile()
    {
        ZrWriteFile(Home() + "/plain-file", "x");
        // Creating directories under a regular file fails with ENOTDIR, so every later attempt to
        // make the private directory fails.
        setenv("ZR_HOME", (Home() + "/plain-file/home").c_str(), 1);
    }

    // The same instance serves every row of a table, so a row passes only if each read looks at
    // the file as it is now.
    TZrParProcConfigData config;
};

TEST_F(PasswordFileTest, ReadTakesTheFirstLineThatGivesText)
{
    struct Case {
        const char* what;
        std::string stored;
        std::string expected;
    };
    // Worked rows: "\0hidden\nnext\n" skips the empty first line and gives "next\n";
    // "ab\0cd\nnext" is cut at the NUL and gives "ab". 4095 bytes plus a line feed make 4096, the
    // largest file that is read. Anything longer gives the default, even if its later lines hold
    // text.
    const Case cases[] = {
        {"no line feed", "secret", "secret"},
        {"spaces kept", " pass word ", " pass word "},
        {"line feed kept", "secret\n", "secret\n"},
        {"carriage return kept", "first\r\nsecond\n", "first\r\n"},
        {"only the first line", "one\ntwo\n", "one\n"},
        {"leading line feed", "\nsecret\n", "\n"},
        {"first line begins with NUL", "\0hidden\nnext\n"s, "next\n"},
        {"every line begins with NUL", "\0a\n\0b"s, ""},
        {"cut at a NUL inside the line", "ab\0cd\nnext"s, "ab"},
        {"UTF-8", "p\xC3\xA4ss", "p\xC3\xA4ss"},
        {"empty file", "", ""},
        {"as large as a password file may be", std::string(4095, 'x') + "\n", std::string(4095, 'x') + "\n"},
        {"line feed at the end of the largest file", std::string(4095, '\0') + "\n", ""},
        // Larger files are not used at all.
        {"line longer than 4 KiB", std::string(5000, 'x') + "\nnext", ZR_DEFAULT_DB_PASSWORD},
        {"NUL line longer than 4 KiB", "\0"s + std::string(5000, 'y') + "\nnext\n", ZR_DEFAULT_DB_PASSWORD},
        {"one byte over 4 KiB", std::string(4095, '\0') + "\nnext", ZR_DEFAULT_DB_PASSWORD},
    };
    for (const Case& row : cases) {
        WriteStoredBytes(row.stored);
        EXPECT_EQ(config.ReadPwd(), row.expected) << row.what;
        // This holds for the oversized rows too: getting the default from an existing file never
        // replaces that file.
        EXPECT_EQ(ZrReadFile(PasswordPath()), row.stored) << row.what << ": reading never rewrites the file";
    }
}

TEST_F(PasswordFileTest, WrittenPasswordReadsBackUpToItsFirstLineFeed)
{
    struct Case {
        std::string password;
        std::string readBack;
    };
    // "line1\nline2" is stored whole but reads back as its first line. An empty password writes an
    // empty file, which reads back as "", not as the default.
    const Case cases[] = {
        {"secret", "secret"},
        {"with spaces ", "with spaces "},
        {"\xC3\xBCml\xC3\xA4ut", "\xC3\xBCml\xC3\xA4ut"},
        {"line1\nline2", "line1\n"},
        {"", ""},
    };
    for (const Case& row : cases) {
        config.WritePwd(row.password);
        EXPECT_EQ(ZrReadFile(PasswordPath()), row.password) << "the bytes only, no terminator";
        EXPECT_EQ(config.ReadPwd(), row.readBack);
    }
}

TEST_F(PasswordFileTest, MissingFileIsCreatedOwnerOnlyWithTheDefault)
{
    // A missing file is created holding the default, and the default is returned.
    EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_EQ(ZrReadFile(PasswordPath()), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0600);
}

TEST_F(PasswordFileTest, RewriteLeavesTheFileOwnerOnly)
{
    // A 0400 file can still be replaced, and the new file ends up 0600 either way.
    for (const int oldMode : {0600, 0400}) {
        WriteStoredBytes("old");
        ASSERT_EQ(::chmod(PasswordPath().c_str(), static_cast<mode_t>(oldMode)), 0);
        config.WritePwd("new");
        EXPECT_EQ(ZrReadFile(PasswordPath()), "new") << std::oct << oldMode;
        EXPECT_EQ(ZrFileMode(PasswordPath()), 0600) << std::oct << oldMode;
    }
}

TEST_F(PasswordFileTest, ReadOnlyFileIsReadAndLeftAsItIs)
{
    WriteStoredBytes("stored");
    ASSERT_EQ(::chmod(PasswordPath().c_str(), 0400), 0);
    // A file that is readable only by its owner counts as owner-only. It is used, and its mode is
    // not widened.
    EXPECT_EQ(config.ReadPwd(), "stored");
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0400);
}

// What another user could have read or changed, or what is no plain file,
// is not believed: the default password is in force, a warning says why
// and how to mend it, and the file is never written over, so that a real
// password in it is not lost.
TEST_F(PasswordFileTest, UntrustedFileIsNeitherUsedNorReplaced)
{
    struct Case {
        const char* what;
        // Returns false when the state cannot be set up, for example chown to nobody without root.
        std::function<bool()> make; // false: cannot be made here
        const char* reason;
    };
    // The link target is itself owner-only, so only the fact that the path is a link can be the
    // reason for refusal.
    const std::string elsewhere = Home() + "/elsewhere";
    const Case cases[] = {
        {"readable by others", [&] { return ::chmod(PasswordPath().c_str(), 0644) == 0; }, "run: chmod 600 "},
        {"writable by the group", [&] { return ::chmod(PasswordPath().c_str(), 0620) == 0; }, "run: chmod 600 "},
        {"owned by another user", [&] { return ZrGiveToNobody(PasswordPath()); }, "run: chown "},
        {"a symbolic link",
         [&] {
             ZrWriteFile(elsewhere, "stored");
             ::chmod(elsewhere.c_str(), 0600);
             std::filesystem::remove(PasswordPath());
             std::filesystem::create_symlink(elsewhere, PasswordPath());
             return true;
         },
         "is a symbolic link"},
        {"a FIFO",
         [&] {
             std::filesystem::remove(PasswordPath());
             return ::mkfifo(PasswordPath().c_str(), 0600) == 0;
         },
         "is a FIFO"},
    };
    for (const Case& row : cases) {
        // Each row starts from scratch, because the previous row may have left a link or a FIFO at
        // the path.
        std::filesystem::remove_all(Home() + "/private");
        WriteStoredBytes("stored");
        if (!row.make()) {
            // This is ADD_FAILURE rather than a skip, so a run without root shows which rows were
            // not checked.
            ADD_FAILURE() << row.what << ": cannot be made (the test needs root)";
            continue;
        }
        // Opening a FIFO for reading blocks until a writer appears, so each row runs under its own
        // time bound.
        const ZrAlarm alarm(5);
        ZrLogCapture log;
        EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD) << row.what;
        // Exactly one warning is expected, naming both the reason and the path.
        ASSERT_EQ(log.Count(), 1u) << row.what;
        EXPECT_EQ(log.Records().front().kind, TZrLogKind::Warning) << row.what;
        EXPECT_THAT(log.Records().front().text, HasSubstr(row.reason)) << row.what;
        EXPECT_THAT(log.Records().front().text, HasSubstr(PasswordPath())) << row.what;

        log.Clear();
        // Writing is refused as well. The log gives the reason but must never contain the new
        // password.
        config.WritePwd("N3w-Secret");
        EXPECT_TRUE(log.Contains("Failed to write password")) << row.what;
        EXPECT_TRUE(log.Contains(row.reason)) << row.what;
        EXPECT_FALSE(log.Contains("N3w-Secret")) << row.what;
        // lstat checks the path itself, so a symlink is not followed. The FIFO's contents are not
        // read back, since reading it would block.
        struct stat st {};
        EXPECT_EQ(::lstat(PasswordPath().c_str(), &st), 0) << row.what;
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            EXPECT_EQ(ZrReadFile(PasswordPath()), "stored") << row.what << ": left as it was";
        }
    }
}

// A file too large to be read holds nothing worth keeping: it is replaced.
TEST_F(PasswordFileTest, OversizedFileIsNotReadButReplaced)
{
    // 4097 bytes is one more than the largest file that is read. Unlike an untrusted file, it is
    // overwritten by the next write.
    WriteStoredBytes(std::string(4097, 'x'));
    ZrLogCapture log;
    EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_TRUE(log.Contains("4097 bytes"));
    config.WritePwd("new");
    EXPECT_EQ(ZrReadFile(PasswordPath()), "new");
}

TEST_F(PasswordFileTest, WriteIntoAMissingDirectoryIsLoggedAndNeverThrows)
{
    PointHomeBelowAFile();
    ZrLogCapture log;
    EXPECT_NO_THROW(config.WritePwd("Sup3r-Secret"));
    ASSERT_EQ(log.Count(), 1u);
    const TZrLogRecord record = log.Records().front();
    // Exactly one Error record at level 3, whose text holds neither the path nor the password.
    EXPECT_EQ(record.text, "Failed to write password");
    EXPECT_EQ(record.kind, TZrLogKind::Error);
    EXPECT_EQ(record.level, 3);
}

TEST_F(PasswordFileTest, ReadWithoutADirectoryLogsTheFailedWriteAndGivesTheDefault)
{
    PointHomeBelowAFile();
    ZrLogCapture log;
    // Because the file is missing, a read first tries to create it with the default, so the
    // failure it logs is a write failure.
    EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_TRUE(log.Contains("Failed to write password"));
}

TEST_F(PasswordFileTest, PathNamingADirectoryFailsSafely)
{
    std::filesystem::create_directories(PasswordPath());
    ZrLogCapture log;
    config.WritePwd("Sup3r-Secret");
    EXPECT_TRUE(log.Contains("Failed to write password"));
    EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD);
    // The directory that stood in the way is left in place.
    EXPECT_TRUE(std::filesystem::is_directory(PasswordPath()));
}

TEST_F(PasswordFileTest, NoLogRecordHoldsThePassword)
{
    const std::string secret = "Sup3r-Secret";
    ZrLogCapture log;
    config.WritePwd(secret);
    config.ReadPwd();
    std::filesystem::remove(PasswordPath());
    std::filesystem::create_directories(PasswordPath());
    config.WritePwd(secret);
    PointHomeBelowAFile();
    config.WritePwd(secret);
    config.ReadPwd();

    // The directory path and the below-a-file path each log at least one failure, so two records
    // at minimum are expected.
    EXPECT_GE(log.Count(), 2u);
    for (const TZrLogRecord& record : log.Records())
        EXPECT_THAT(record.text, ::testing::Not(HasSubstr(secret)));
}

TEST_F(PasswordFileTest, PwdFilenameIsKeptForTheProcessWhileReadAndWriteFollowTheDirectory)
{
    const TZrPath kept = TZrParProcConfigData::PwdFilename();
    EXPECT_EQ(kept.FileName(), ".pppwd");
    EXPECT_EQ(kept.Parent().FileName(), "private");

    const std::string otherHome = ZrMakeTempDir();
    setenv("ZR_HOME", otherHome.c_str(), 1);
    // The file name is worked out once and kept for the process, while WritePwd and ReadPwd go to
    // the new ZR_HOME.
    EXPECT_EQ(TZrParProcConfigData::PwdFilename(), kept);

    config.WritePwd("elsewhere");
    EXPECT_EQ(ZrReadFile(otherHome + "/private/.pppwd"), "elsewhere");
    EXPECT_EQ(config.ReadPwd(), "elsewhere");
    std::filesystem::remove_all(otherHome);
}

} // namespace
