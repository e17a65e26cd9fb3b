// The module singleton: start count, where the library's file lies, and the
// lookup of the module's resource texts.
#pragma once

#include <cstdint>
#include <string>

// The parts of a library file path.
struct TZrModulePathParts {
    std::string dir;      // up to and including the last "/" or "\"
    std::string fileName; // the rest, extension included
    std::string ext;      // after the file name's last ".", without it; empty when none
};

class ZrModule_Initializer {
public:
    static ZrModule_Initializer& getInst();

    // Starts the module on the first call (host libraries, own file path);
    // later calls only count. Returns the new count. The arguments are unused.
    std::uint64_t init(const std::string& unused1, const std::string& unused2);
    // Counts one start down; the last one stops the host libraries.
    void deinit();

    // The text of `key` in the module's resources; "" (or `def`) when there
    // is none.
    std::string get_resource_string(const std::string& key) const;
    std::string get_resource_string(const std::string& key, const std::string& def) const;

    static TZrModulePathParts SplitModulePath(const std::string& path);

    std::uint64_t InitCount() const noexcept { return InitCount_; }
    const std::string& ModulePath() const noexcept { return ModulePath_; }
    const std::string& ModuleDir() const noexcept { return ModuleDir_; }
    const std::string& ModuleFileName() const noexcept { return ModuleFileName_; }
    const std::string& ModuleExt() const noexcept { return ModuleExt_; }

private:
    ZrModule_Initializer() = default;

    std::uint64_t InitCount_ = 0;
    std::string ModuleName_ = "ZrParProcS";
    std::string ModulePath_;
    std::string ModuleDir_;
    std::string ModuleFileName_;
    std::string ModuleExt_ = "so";
};

// Shorthand for the module's resource text of `key`.
inline std::string ZrResString(const std::string& key)
{
    return ZrModule_Initializer::getInst().get_resource_string(key);
}
