// The stored database password: line rules, owner-only mode, failures that
// are logged and never thrown, and the password kept out of every log.
#include <ZrParProcConfigData.h>

#include "ZrTestEnv.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace std::string_literals;
using ::testing::HasSubstr;

namespace {

class PasswordFileTest : public ZrTempHomeTest {
protected:
    std::string PasswordPath() const { return Home() + "/private/.pppwd"; }

    void WriteStoredBytes(const std::string& bytes)
    {
        std::filesystem::create_directories(Home() + "/private");
        ZrWriteFile(PasswordPath(), bytes);
    }

    // ZR_HOME below a regular file: no directory can be made there, not even
    // by root.
    void PointHomeBelowAFile()
    {
        ZrWriteFile(Home() + "/plain-file", "x");
        setenv("ZR_HOME", (Home() + "/plain-file/home").c_str(), 1);
    }

    TZrParProcConfigData config;
};

TEST_F(PasswordFileTest, ReadTakesTheFirstLineThatGivesText)
{
    struct Case {
        const char* what;
        std::string stored;
        std::string expected;
    };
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
        {"line longer than a read block", std::string(5000, 'x') + "\nnext", std::string(5000, 'x') + "\n"},
        {"NUL line longer than a read block", "\0"s + std::string(5000, 'y') + "\nnext\n", "next\n"},
        {"line feed at a block's end", std::string(4095, '\0') + "\nnext", "next"},
    };
    for (const Case& row : cases) {
        WriteStoredBytes(row.stored);
        EXPECT_EQ(config.ReadPwd(), row.expected) << row.what;
        EXPECT_EQ(ZrReadFile(PasswordPath()), row.stored) << row.what << ": reading never rewrites the file";
    }
}

TEST_F(PasswordFileTest, WrittenPasswordReadsBackUpToItsFirstLineFeed)
{
    struct Case {
        std::string password;
        std::string readBack;
    };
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
    EXPECT_EQ(config.ReadPwd(), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_EQ(ZrReadFile(PasswordPath()), ZR_DEFAULT_DB_PASSWORD);
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0600);
}

TEST_F(PasswordFileTest, RewriteLeavesTheFileOwnerOnly)
{
    for (const int oldMode : {0644, 0666, 0400}) {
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
    EXPECT_EQ(config.ReadPwd(), "stored");
    EXPECT_EQ(ZrFileMode(PasswordPath()), 0400);
}

TEST_F(PasswordFileTest, WriteIntoAMissingDirectoryIsLoggedAndNeverThrows)
{
    PointHomeBelowAFile();
    ZrLogCapture log;
    EXPECT_NO_THROW(config.WritePwd("Sup3r-Secret"));
    ASSERT_EQ(log.Count(), 1u);
    const TZrLogRecord record = log.Records().front();
    EXPECT_EQ(record.text, "Failed to write password");
    EXPECT_EQ(record.kind, TZrLogKind::Error);
    EXPECT_EQ(record.level, 3);
}

TEST_F(PasswordFileTest, ReadWithoutADirectoryLogsTheFailedWriteAndGivesTheDefault)
{
    PointHomeBelowAFile();
    ZrLogCapture log;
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
    EXPECT_EQ(TZrParProcConfigData::PwdFilename(), kept);

    config.WritePwd("elsewhere");
    EXPECT_EQ(ZrReadFile(otherHome + "/private/.pppwd"), "elsewhere");
    EXPECT_EQ(config.ReadPwd(), "elsewhere");
    std::filesystem::remove_all(otherHome);
}

} // namespace
