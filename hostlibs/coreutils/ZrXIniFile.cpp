// Settings files in the x-ini tree form: a reader over a tree read whole at
// construction, and a writer that builds a fresh tree and replaces the file
// in one step.

#include "ZrXIniFile.h"

#include "ZrFileStream.h"

#include <stdexcept>

namespace {

// Names may repeat among a section's items; these find the first one of the
// wanted kind, so an entry never hides a section of the same name or back.
template <class Item> Item* FindChild(Item* section, const std::string& name, bool want_section) noexcept
{
    for (Item* child = section->FirstChild(); child; child = child->Next())
        if (child->IsSection() == want_section && child->Name() == name)
            return child;
    return nullptr;
}

} // namespace

TZrXIniReader::TZrXIniReader(const TZrPath& path) : file_(path.toSysStr())
{
    TZrFileStream stream(path, ZrFileModeRead, ZrFileShareAll);
    ReadFrom(stream);
}

TZrXIniReader::TZrXIniReader(const TZrPath& path, TZrFileTrust rule) : file_(path.toSysStr())
{
    TZrFileStream stream(path, rule);
    ReadFrom(stream);
}

void TZrXIniReader::ReadFrom(TZrFileStream& stream)
{
    tree_ = ReadZrXIniTree(stream);
    stream.Close();
}

TZrXIniReader::TSection TZrXIniReader::EnterSectionS(const std::string& name)
{
    const TZrXIniTree::TItem* current = stack_.empty() ? tree_->Root() : stack_.back();
    TSection section = FindChild(current, name, true);
    if (section)
        stack_.push_back(section);
    return section;
}

void TZrXIniReader::LeaveSection(TSection section)
{
    if (!section)
        return;
    if (stack_.empty() || stack_.back() != section)
        throw std::logic_error(file_ + ": leaving section '" + section->Name() + "', which is not the current one");
    stack_.pop_back();
}

const TZrXIniTree::TItem* TZrXIniReader::FindF(const std::string& key, unsigned /*flags*/) const noexcept
{
    const TZrXIniTree::TItem* current = stack_.empty() ? tree_->Root() : stack_.back();
    return FindChild(current, key, false);
}

void TZrXIniReader::ThrowBadValue(const TZrXIniTree::TItem& entry, const std::exception& e) const
{
    throw std::runtime_error(file_ + ": entry '" + entry.Name() + "': " + e.what());
}

TZrXIniWriter::TZrXIniWriter(const TZrPath& path) : path_(path), tree_(var_a_legacy::make_var_a<TZrXIniTree>()) {}

TZrXIniWriter::TSection TZrXIniWriter::BeginSectionSE(const std::string& name)
{
    TSection section = FindChild(Current(), name, true);
    if (!section)
        section = tree_->AddSection(Current(), name);
    stack_.push_back(section);
    return section;
}

void TZrXIniWriter::EndSection(TSection section)
{
    if (stack_.empty() || stack_.back() != section)
        throw std::logic_error(path_.toSysStr() + ": ending a section that is not the current one");
    stack_.pop_back();
}

void TZrXIniWriter::Error()
{
    throw std::runtime_error(path_.toSysStr() + ": cannot write the entry '" + failed_key_ + "'");
}

void TZrXIniWriter::CommitE()
{
    // The stream writes to a temporary file and renames it only on a
    // successful Close(); an early return leaves the old file in place.
    ZrRemoveStaleTempFiles(path_);
    TZrFileStream stream(path_, ZrFileModeWrite, ZrFileShareAll, ZrFilePermsNotWritableByOthers);
    if (!WriteZrXIniTree(stream, tree_))
        throw std::runtime_error(path_.toSysStr() + ": cannot write the file");
    if (!stream.Close())
        throw std::runtime_error(path_.toSysStr() + ": cannot save the file");
}

var_a_legacy::var_a<TZrXIniReader*> GetXIniReader(const TZrPath& path)
{
    return var_a_legacy::make_var_a<TZrXIniReader>(path);
}

var_a_legacy::var_a<TZrXIniReader*> GetXIniReader(const TZrPath& path, TZrFileTrust rule)
{
    return var_a_legacy::make_var_a<TZrXIniReader>(path, rule);
}

var_a_legacy::var_a<TZrXIniWriter*> GetXIniWriter(const TZrPath& path)
{
    return var_a_legacy::make_var_a<TZrXIniWriter>(path);
}
