#include "ZrFuzzChecks.h"

#include <ZrParProcConfigData.h>

#include <ZrStrUtils.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// Field values that no settings file gives by default, so that a failed read
// which still changed a field shows.
void MarkFields(TZrParProcConfigData& config)
{
    config.client_port = 4242;
    config.server_port = 4343;
    config.db_name = "mark-db";
    config.db_username = "mark-user";
    config.db_password = "mark-password";
    config.client_server_name = "mark-host";
}

bool FieldsMarked(const TZrParProcConfigData& config)
{
    return config.client_port == 4242 && config.server_port == 4343 && config.db_name == "mark-db" &&
           config.db_username == "mark-user" && config.db_password == "mark-password" &&
           config.client_server_name == "mark-host";
}

bool IsCleanText(const std::string& text)
{
    return std::memchr(text.data(), '\0', text.size()) == nullptr && ZrIsValidUtf8(text.data(), text.size());
}

} // namespace

std::string ZrCheckConnectionSettingsInput(std::string_view bytes)
{
    // Qt keeps parsed INI files by path and reads one again only when its
    // size or time stamp changed: a name of its own for every input.
    static unsigned long serial = 0;
    const std::string name =
        ".zr-fuzz-settings-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".ini";
    QFile file(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromStdString(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        return "cannot store the input in " + file.fileName().toStdString();
    file.close();

    TZrParProcConfigData config;
    MarkFields(config);
    const bool loaded = config.LoadFromIni(name);
    file.remove();

    if (!loaded)
        return FieldsMarked(config) ? "" : "a settings file that was not taken changed fields";
    if (config.server_port != config.client_port)
        return "the server port is not the client port";
    for (const std::string* text :
         {&config.db_name, &config.db_username, &config.db_password, &config.client_server_name}) {
        if (!IsCleanText(*text))
            return "a text read holds a NUL byte or is not UTF-8";
    }
    return "";
}
