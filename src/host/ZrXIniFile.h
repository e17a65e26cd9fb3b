// Settings files in the x-ini tree form, read and written section by section.
#pragma once

#include "ZrCoreExport.h"
#include "ZrFileTrust.h"
#include "ZrPath.h"
#include "ZrXIniTree.h"

#include <string>
#include <vector>

class TZrFileStream;

// Reads a settings file. The file is read whole when the reader is made.
class ZRCOREUTILS_EXPORT TZrXIniReader {
public:
    using TSection = const TZrXIniTree::TItem*;

    // Throws std::runtime_error naming the file when it cannot be read or is
    // not a valid tree.
    explicit TZrXIniReader(const TZrPath& path);
    // The same, for a file that must keep `rule` (ZrFileTrust.h); throws
    // std::runtime_error with the check's problem when it does not.
    TZrXIniReader(const TZrPath& path, TZrFileTrust rule);

    // Enters the section `name` of the current section; returns it, or 0 (and
    // stays where it is) when there is none.
    TSection EnterSectionS(const std::string& name);
    // Leaves `section`, which must be the current one; 0 is ignored.
    void LeaveSection(TSection section);

    // The entry `key` of the current section, or null. `flags` is reserved.
    const TZrXIniTree::TItem* FindF(const std::string& key, unsigned flags = 0) const noexcept;

    // The entry's value, or `def` when `entry` is null; throws
    // std::runtime_error naming the file and key when the entry holds a value
    // of another kind or one that does not fit T.
    template <class T>
    T Read(const TZrXIniTree::TItem* entry, const T& def) const
    {
        if (!entry)
            return def;
        try {
            return ZrXIniValue::Read<T>(*entry);
        } catch (const std::exception& e) {
            ThrowBadValue(*entry, e);
        }
    }
    std::string Read(const TZrXIniTree::TItem* entry, const char* def) const { return Read<std::string>(entry, def); }

    std::string ReadS(const std::string& key, const std::string& def) const { return Read<std::string>(FindF(key), def); }

    const TZrXIniTree& Tree() const noexcept { return *tree_; }
    const std::string& FileName() const noexcept { return file_; }

private:
    void ReadFrom(TZrFileStream& stream);
    [[noreturn]] void ThrowBadValue(const TZrXIniTree::TItem& entry, const std::exception& e) const;

    std::string file_;
    TZrXIniTreeHandle tree_;
    std::vector<TSection> stack_;
};

// Builds a settings file from scratch and replaces the file in one step on
// CommitE: a reader sees the old file or the new one, never a mix, and a
// failed commit leaves the old file as it was. A writer released without
// CommitE leaves the file untouched.
class ZRCOREUTILS_EXPORT TZrXIniWriter {
public:
    using TSection = TZrXIniTree::TItem*;

    explicit TZrXIniWriter(const TZrPath& path);

    // Opens (creating when missing) the section `name` inside the current one.
    TSection BeginSectionSE(const std::string& name);
    // Ends `section`, which must be the current one.
    void EndSection(TSection section);

    // Stores `value` under `key` in the current section, replacing an entry
    // of that name. False when `key` names a section there.
    template <class T>
    bool WriteS(const std::string& key, const T& value) noexcept
    {
        TZrXIniTree::TItem* item = tree_->Find(Current(), key);
        if (item && item->IsSection()) {
            failed_key_ = key;
            return false;
        }
        try {
            if (!item)
                item = tree_->AddString(Current(), key, std::string());
            ZrXIniValue::Write(*tree_, item, value);
            return true;
        } catch (...) {
            failed_key_ = key;
            return false;
        }
    }
    bool WriteS(const std::string& key, const char* value) noexcept { return WriteS<std::string>(key, value); }

    // Reports the last failed WriteS: throws std::runtime_error naming the
    // file and the key.
    void Error();

    // Writes the file, never writable by group or others (a replaced file
    // keeps its mode less that), and removes the temporary files that killed
    // writers left beside it. Throws std::runtime_error naming the file on
    // failure.
    void CommitE();

    TZrXIniTree& Tree() noexcept { return *tree_; }

private:
    TSection Current() noexcept { return stack_.empty() ? tree_->Root() : stack_.back(); }

    TZrPath path_;
    TZrXIniTreeHandle tree_;
    std::vector<TSection> stack_;
    std::string failed_key_;
};

ZRCOREUTILS_EXPORT var_a_legacy::var_a<TZrXIniReader*> GetXIniReader(const TZrPath& path);
ZRCOREUTILS_EXPORT var_a_legacy::var_a<TZrXIniReader*> GetXIniReader(const TZrPath& path, TZrFileTrust rule);
ZRCOREUTILS_EXPORT var_a_legacy::var_a<TZrXIniWriter*> GetXIniWriter(const TZrPath& path);
