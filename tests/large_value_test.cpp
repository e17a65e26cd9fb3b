// A single value of 100 MiB in a file that the library reads: it is read
// whole or refused, and never runs the process out of memory. Each read runs
// in a child process whose address space is capped, so that a runaway fails
// there instead of pressing the machine, and whose peak resident size is
// measured.
#include <ZrParProcConfigData.h>

#include <ZrConfig.h>
#include <ZrFileStream.h>
#include <ZrXIniTree.h>

#include "ZrTestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kValueBytes = std::size_t{100} << 20;
constexpr std::size_t kBlockCount = kValueBytes / 64;

// Sanitizers reserve terabytes of address space up front; under them the cap
// cannot be set, and memory use is theirs as much as ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCapAddressSpace = false;
#else
constexpr bool kCapAddressSpace = true;
#endif
constexpr std::size_t kAddressSpaceHeadroom = std::size_t{1} << 30;

// How a read ended.
enum TResult : int {
    kReadWhole = 0,
    kRefused = 1, // a runtime_error: acceptable for a value this size
    kOutOfMemory = 2,
    kWrongValue = 3,
};

// Writes `head`, then `block` kBlockCount times, then `tail`.
void WriteLargeFile(const std::string& path, const std::string& head, const std::string& block, const std::string& tail)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::string chunk;
    for (int i = 0; i < 16384; ++i)
        chunk += block;
    for (std::size_t written = 0; written < kBlockCount; written += 16384)
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min<std::size_t>(16384, kBlockCount - written) * block.size()));
    out << tail;
    ASSERT_TRUE(out.flush()) << path;
}

// True when `value` is `block` repeated kBlockCount times.
bool IsRepeatedBlock(const std::string& value, const std::string& block)
{
    if (value.size() != block.size() * kBlockCount)
        return false;
    for (std::size_t at = 0; at < value.size(); at += block.size())
        if (value.compare(at, block.size(), block) != 0)
            return false;
    return true;
}

// 64 bytes in the file; what the x-ini reader decodes them to.
const std::string kXIniBlock = "value &amp; &lt;escaped&gt; text, Gr\xC3\xBC\xC3\x9F"
                               "e &#x41;&#66; 0123456789";
const std::string kXIniDecoded = "value & <escaped> text, Gr\xC3\xBC\xC3\x9F"
                                 "e AB 0123456789";

TResult ReadXIniValue(const std::string& path)
{
    TZrFileStream stream(path, ZrFileModeRead, ZrFileShareAll);
    const TZrXIniTreeHandle tree = ReadZrXIniTree(stream);
    const TZrXIniTree::TItem* entry = tree->Find(nullptr, "large");
    return entry && IsRepeatedBlock(entry->AsString(), kXIniDecoded) ? kReadWhole : kWrongValue;
}

const std::string kPasswordBlock = "password block with UTF-8 \xE2\x82\xAC and digits 0123456789abcdefghijkl.";

TResult ReadPasswordValue(const std::string& path)
{
    // Owner-only, so that only its size can stand in its way: a file this
    // large is not read at all, and the default password is the answer.
    ::chmod(path.c_str(), 0600);
    std::string password = TZrParProcConfigData().ReadPwd();
    if (password == TZrParProcConfigData().db_password)
        return kRefused;
    // The first line, with its line feed.
    if (password.empty() || password.back() != '\n')
        return kWrongValue;
    password.pop_back();
    return IsRepeatedBlock(password, kPasswordBlock) ? kReadWhole : kWrongValue;
}

struct TLargeInput {
    const char* what;
    std::string (*path)();
    std::string head;
    const std::string* block;
    std::string tail;
    TResult (*read)(const std::string& path);
};

// Kilobytes of a "Vm..." line of /proc/self/status.
long StatusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return -1;
}

class LargeValueTest : public ZrTempHomeTest {};

TEST_F(LargeValueTest, HundredMegabyteValueIsReadOrRefusedWithinBoundedMemory)
{
    ASSERT_EQ(kXIniBlock.size(), 64u);
    ASSERT_EQ(kPasswordBlock.size(), 64u);

    const TLargeInput inputs[] = {
        {"x-ini tree file", [] { return ZrConfigRoot() + "large.xml"; },
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xini version=\"1\">\n  <entry name=\"large\" type=\"string\" "
         "value=\"",
         &kXIniBlock, "\"/>\n</xini>\n", ReadXIniValue},
        {"password file", [] { return ZrGetConfigString(ZrCfgPasswordDir, true) + ".pppwd"; }, "", &kPasswordBlock,
         "\nsecond line\n", ReadPasswordValue},
    };

    for (const TLargeInput& input : inputs) {
        const std::string path = input.path();
        WriteLargeFile(path, input.head, *input.block, input.tail);

        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            long report[2] = {kWrongValue, 0};
            if (kCapAddressSpace) {
                const rlim_t cap = static_cast<rlim_t>(StatusKiB("VmSize:")) * 1024 + kAddressSpaceHeadroom;
                const rlimit limit = {cap, cap};
                setrlimit(RLIMIT_AS, &limit);
            }
            try {
                report[0] = input.read(path);
            } catch (const std::bad_alloc&) {
                report[0] = kOutOfMemory;
            } catch (const std::runtime_error&) {
                report[0] = kRefused;
            }
            report[1] = StatusKiB("VmHWM:");
            const bool sent = write(pipeFds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
            _exit(sent ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        close(pipeFds[1]);
        long report[2] = {-1, -1};
        const bool received = read(pipeFds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        fs::remove(path);

        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && received)
            << input.what << ": the reading process died (status " << status << ")";
        EXPECT_TRUE(report[0] == kReadWhole || report[0] == kRefused) << input.what << ": result " << report[0];
        const long peakMiB = report[1] / 1024;
        RecordProperty(std::string(input.what) + " peak MiB", static_cast<int>(peakMiB));
        const char* const results[] = {"read", "refused", "out of memory", "wrong value"};
        std::printf("%s: %s, peak resident %ld MiB\n", input.what,
                    report[0] >= 0 && report[0] <= kWrongValue ? results[report[0]] : "no result", peakMiB);
    }
}

} // namespace
