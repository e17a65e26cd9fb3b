/*
 * Lazily loaded text tables for each module, guarded by a shared mutex. On the first lookup a
 * module reads key=value lines from the first MODULE.res found in the ZR_RESOURCE_PATH
 * directories, then in the library's resource subdirectory. For ZrCoreUtils these lines override
 * built-in defaults. Pointers given out stay valid, because texts that are replaced or removed are
 * moved to the retired list and never freed. Set and remove load the module first, so a later
 * lookup does not reload over them. Reset drops the module, and the next lookup reads the files
 * again.
 */
#include "ZrResources.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace {

struct TModuleTexts {
    bool loaded = false;
    // Each text is on the heap, so the pointer handed out is unaffected when the map rehashes.
    std::unordered_map<std::string, std::unique_ptr<const std::string>> texts;
};

struct TResourceStore {
    std::shared_mutex mutex;
    std::map<std::string, TModuleTexts> modules;
    // Texts that were replaced or removed: a caller may still hold a pointer
    // to one, so they live as long as the process.
    std::vector<std::unique_ptr<const std::string>> retired;
};

TResourceStore& Store()
{
    static TResourceStore store;
    return store;
}

// The core library's own texts.
const std::pair<const char*, const char*> kCoreTexts[] = {
    {"Err_InFunction_func_msg", "Error in function %1: %2"},
};

// Carriage returns are trimmed too, so files with CRLF line ends read the same.
std::string Trim(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Handles \n and \t; any other escaped character stands for itself, so "\=" gives "=". A lone
// backslash at the end is kept.
std::string Unescape(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// dladdr on a function in this code finds the file this code was loaded from. The result keeps its
// trailing slash, or is "./" when the file name has no directory.
std::string LibraryDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadResString), &info) == 0 || !info.dli_fname)
        return std::string();
    const std::string path = info.dli_fname;
    const std::size_t sep = path.rfind('/');
    return sep == std::string::npos ? std::string("./") : path.substr(0, sep + 1);
}

// Colon-separated, and empty entries are skipped, so "a::b:" gives "a/" and "b/". The library's
// own resource directory is searched last.
std::vector<std::string> SearchDirs()
{
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("ZR_RESOURCE_PATH")) {
        std::string list = env;
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                dirs.push_back(list.substr(start, end - start) + "/");
            start = end + 1;
        }
    }
    const std::string lib = LibraryDir();
    if (!lib.empty())
        dirs.push_back(lib + ZR_RESOURCE_SUBDIR "/");
    return dirs;
}

void LoadModule(const std::string& module, TModuleTexts& texts)
{
    // Marked loaded before reading, so a module without a file is not searched again on each
    // lookup.
    texts.loaded = true;
    if (module == "ZrCoreUtils")
        for (const auto& [key, text] : kCoreTexts)
            texts.texts[key] = std::make_unique<const std::string>(text);

    for (const std::string& dir : SearchDirs()) {
        // Within a file a later key overrides an earlier one, and any key overrides a built-in
        // core text.
        std::ifstream in(dir + module + ".res", std::ios::binary);
        if (!in)
            continue;
        std::string line;
        while (std::getline(in, line)) {
            const std::string trimmed = Trim(line);
            if (trimmed.empty() || trimmed[0] == '#')
                continue;
            // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c".
            const std::size_t eq = trimmed.find('=');
            if (eq == std::string::npos)
                continue;
            texts.texts[Trim(trimmed.substr(0, eq))] =
                std::make_unique<const std::string>(Unescape(Trim(trimmed.substr(eq + 1))));
        }
        return; // the first file found wins
    }
}

} // namespace

bool LoadResString(const std::string& module, const std::string& key, const std::string** text)
{
    TResourceStore& store = Store();
    {
        // The usual path is a lookup in a module already loaded, under a shared lock only.
        std::shared_lock<std::shared_mutex> lock(store.mutex);
        auto m = store.modules.find(module);
        if (m != store.modules.end() && m->second.loaded) {
            auto t = m->second.texts.find(key);
            if (t == m->second.texts.end())
                return false;
            if (text)
                *text = t->second.get();
            return true;
        }
    }
    // Another thread may have loaded the module between the two locks, so the loaded flag is
    // checked again here.
    std::unique_lock<std::shared_mutex> lock(store.mutex);
    // operator[] creates the module's entry on its first use.
    TModuleTexts& texts = store.modules[module];
    if (!texts.loaded)
        LoadModule(module, texts);
    auto t = texts.texts.find(key);
    if (t == texts.texts.end())
        return false;
    if (text)
        *text = t->second.get();
    return true;
}

void ZrSetResString(const std::string& module, const std::string& key, const std::string& text)
{
    TResourceStore& store = Store();
    std::unique_lock<std::shared_mutex> lock(store.mutex);
    TModuleTexts& texts = store.modules[module];
    if (!texts.loaded)
        LoadModule(module, texts);
    auto& slot = texts.texts[key];
    // The old text is retired instead of freed, since a caller may still hold a pointer to it.
    if (slot)
        store.retired.push_back(std::move(slot));
    slot = std::make_unique<const std::string>(text);
}

void ZrRemoveResString(const std::string& module, const std::string& key)
{
    TResourceStore& store = Store();
    std::unique_lock<std::shared_mutex> lock(store.mutex);
    TModuleTexts& texts = store.modules[module];
    if (!texts.loaded)
        LoadModule(module, texts);
    auto t = texts.texts.find(key);
    if (t == texts.texts.end())
        return;
    store.retired.push_back(std::move(t->second));
    texts.texts.erase(t);
}

// Texts set with ZrSetResString are dropped as well; the next lookup reloads the module from its
// files.
void ZrResetResStrings(const std::string& module)
{
    TResourceStore& store = Store();
    std::unique_lock<std::shared_mutex> lock(store.mutex);
    auto m = store.modules.find(module);
    if (m == store.modules.end())
        return;
    for (auto& [key, text] : m->second.texts)
        store.retired.push_back(std::move(text));
    store.modules.erase(m);
}
