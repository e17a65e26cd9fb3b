// Every field of TZrParProcConfigData with the names the tool shows it by and
// the places it can come from.
#pragma once

#include <ZrParProcConfigData.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

using TZrConfigMember = std::variant<bool TZrParProcConfigData::*, std::uint64_t TZrParProcConfigData::*,
                                     std::uint32_t TZrParProcConfigData::*, std::string TZrParProcConfigData::*>;

struct TZrConfigField {
    const char* key;   // "server.autostart": the x-ini section and key, or "db.name"
    const char* field; // "server_autostart"
    TZrConfigMember member;
    bool inXIni;               // stored in the x-ini file under `key`
    const char* connectionKey; // key in group "connection" of the connection settings file, or null
    bool fromCommandLine;      // one of the five database options sets it
    bool fromPasswordFile;
    std::uint64_t max; // largest value `config set` takes for a number
};

// In the order of the object's fields.
const std::vector<TZrConfigField>& ZrConfigFields();
// The field shown as `key`, or null.
const TZrConfigField* ZrFindConfigField(const std::string& key);

// "bool", "uint" or "text".
const char* ZrConfigFieldType(const TZrConfigField& field);
// The x-ini section and key of a field stored there ("server", "autostart").
std::string ZrConfigFieldSection(const TZrConfigField& field);
std::string ZrConfigFieldKey(const TZrConfigField& field);
