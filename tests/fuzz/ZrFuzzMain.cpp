// The libFuzzer entry points of one fuzz program; ZR_FUZZ_TARGET names the
// check it runs (see checks/ZrFuzzChecks.h).
#include "checks/ZrFuzzChecks.h"

#include <ZrLog.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

namespace {

std::string (*check)(std::string_view) = nullptr;
std::string ownHome;

void RemoveOwnHome()
{
    std::error_code ec;
    std::filesystem::remove_all(ownHome, ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (const TZrFuzzTarget& target : ZrFuzzTargets())
        if (std::strcmp(target.name, ZR_FUZZ_TARGET) == 0)
            check = target.check;
    if (!check) {
        std::fprintf(stderr, "no check named %s\n", ZR_FUZZ_TARGET);
        std::exit(2);
    }

    // Files the checks write go below ZR_HOME: the caller's (scripts/fuzz
    // gives one and removes it), or one of our own.
    if (!std::getenv("ZR_HOME")) {
        std::string home = (std::filesystem::temp_directory_path() / "zrfuzz-XXXXXX").string();
        if (!mkdtemp(home.data())) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        ownHome = home;
        setenv("ZR_HOME", home.c_str(), 1);
        std::atexit(RemoveOwnHome);
    }
    // Error records for every refused input would only slow the run.
    ZrLogSetSink([](const TZrLogRecord&) {});
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string problem;
    try {
        problem = check(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception& e) {
        problem = std::string("unexpected exception: ") + e.what();
    } catch (...) {
        problem = "unexpected exception of an unknown type";
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", ZR_FUZZ_TARGET, problem.c_str());
        std::abort();
    }
    return 0;
}
