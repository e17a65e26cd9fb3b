// A worker program as the processing system starts it: the one argument names
// the task, either as the base name of its parameter file in the tasks
// directory ("0x1F") or as an absolute path to the file. It prints the task's
// name, ID and parameters.
//
//     zr_task_worker 0x1F
//
// Exit codes: 0 done, 1 the task could not be read, 2 wrong use.
#include <ZrParProcS.h>
#include <ZrParProcWorkTask.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Control characters, quotes and backslashes escaped; every other byte as it
// is, so UTF-8 text prints as text.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One line per item, indented by depth: "<type> <name>" for a section,
// "<type> <name> = <value>" for an entry. No recursion, so any depth is safe.
void PrintTree(const TZrXIniTree& tree, std::ostream& out)
{
    const TZrXIniTree::TItem* root = tree.Root();
    const TZrXIniTree::TItem* item = root->FirstChild();
    int depth = 1;
    while (item) {
        out << std::string(2 * depth, ' ') << ZrXIniTypeName(item->Type()) << ' ' << Quoted(item->Name());
        if (item->IsSection())
            out << '\n';
        else if (item->Type() == TZrXIniTree::xtString)
            out << " = " << Quoted(item->AsString()) << '\n';
        else
            out << " = " << item->ValueText() << '\n';

        if (item->FirstChild()) {
            item = item->FirstChild();
            ++depth;
            continue;
        }
        while (item != root && !item->Next()) {
            item = item->Parent();
            --depth;
        }
        item = item == root ? nullptr : item->Next();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <task file base name | absolute path>\n";
        return 2;
    }

    int exitCode = 0;
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    try {
        TZrParProcWorkTask task;
        task.Init(argv[1]);
        std::cout << "name: " << Quoted(task.GetName()) << '\n';
        std::cout << "id: " << task.GetID() << '\n';
        std::cout << "params:\n";
        PrintTree(*task.GetParams(), std::cout);
    } catch (const std::exception& e) {
        // Init throws a TZrMessage, whose text says what went wrong.
        std::cerr << e.what() << '\n';
        exitCode = 1;
    }
    Deinit_ZrParProcS();
    return exitCode;
}
