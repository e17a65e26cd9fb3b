/*
 * Holds the module's single instance: init counts starts and only on the first starts the host
 * libraries and records the module's own file path, split into directory, name and extension.
 * Deinit counts down and stops those libraries when the count reaches zero. Resource texts are
 * looked up under the module's name.
 */
#include "ZrModule_Initializer.h"

#include "ZrParProcS.h"

#include <ZrConfig.h>
#include <ZrCoreUtils.h>

#include <dlfcn.h>
#include <stdexcept>

ZrModule_Initializer& ZrModule_Initializer::getInst()
{
    static ZrModule_Initializer instance;
    return instance;
}

TZrModulePathParts ZrModule_Initializer::SplitModulePath(const std::string& path)
{
    TZrModulePathParts parts;
    // Either separator counts, so "/opt/m/lib.x.so" gives dir "/opt/m/", fileName "lib.x.so" and
    // ext "so"; a name ending in "." keeps the default-empty ext.
    const std::size_t sep = path.find_last_of("/\\");
    const std::size_t cut = sep == std::string::npos ? 0 : sep + 1;
    parts.dir = path.substr(0, cut);
    parts.fileName = path.substr(cut);
    const std::size_t dot = parts.fileName.rfind('.');
    if (dot != std::string::npos && dot + 1 < parts.fileName.size())
        parts.ext = parts.fileName.substr(dot + 1);
    return parts;
}

std::uint64_t ZrModule_Initializer::init(const std::string&, const std::string&)
{
    if (InitCount_ != 0)
        return ++InitCount_;

    Init_ZrConfig();
    Init_ZrCoreUtils();

    Dl_info info{};
    // Any address inside the library makes the loader name its file; on failure the count stays
    // zero, so the next init starts over.
    if (dladdr(reinterpret_cast<void*>(&Init_ZrParProcS), &info) == 0 || info.dli_fname == nullptr)
        throw std::logic_error("ZrParProcS: the dynamic loader cannot name the module's file");

    ModulePath_ = info.dli_fname;
    TZrModulePathParts parts = SplitModulePath(ModulePath_);
    ModuleDir_ = std::move(parts.dir);
    ModuleFileName_ = std::move(parts.fileName);
    ModuleExt_ = std::move(parts.ext);
    return ++InitCount_;
}

void ZrModule_Initializer::deinit()
{
    if (InitCount_ == 0)
        return;
    if (--InitCount_ == 0) {
        // Same order as at start, as the host libraries expect.
        Deinit_ZrConfig();
        Deinit_ZrCoreUtils();
    }
}

std::string ZrModule_Initializer::get_resource_string(const std::string& key) const
{
    const std::string* text = nullptr;
    return LoadResString(ModuleName_, key, &text) && text ? *text : std::string();
}

std::string ZrModule_Initializer::get_resource_string(const std::string& key, const std::string& def) const
{
    const std::string* text = nullptr;
    return LoadResString(ModuleName_, key, &text) && text ? *text : def;
}
