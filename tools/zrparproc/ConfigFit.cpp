/*
 * Checks the numbers in the settings files that do not fit where they are used, and returns
 * readable warnings. Only one file is checked per call: the connection settings file's port while
 * that file is in force, otherwise the x-ini file's time-out and ports, and only when it was read.
 * Each port warning ends with a note on which port the database connection actually gets, found by
 * cutting client_port to a signed 32-bit value, or by --db-port when the command line was taken.
 */
#include "ConfigFit.h"

#include "Output.h"

#include <ZrFileTrust.h>
#include <ZrXIniFile.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <exception>
#include <limits>

namespace {

constexpr std::uint64_t kHighestPort = 65535;

// What OpenDb hands the database driver as the port: the low 32 bits of
// client_port as a signed number.
std::int32_t PortForTheDatabase(std::uint64_t clientPort)
{
    // The value is cut to its low 32 bits and then read as signed: for example, 4294967297 gives
    // 1, and 4294967295 gives -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(clientPort));
}

std::string DatabasePortNote(const TZrLoadedConfig& config)
{
    // When the command line's database options were taken, the port from the files does not reach
    // the database.
    if (config.commandLineTaken)
        return "the database connection takes --db-port instead";
    const std::uint64_t clientPort = config.data.client_port;
    const std::int32_t port = PortForTheDatabase(clientPort);
    std::string note = "the database connection is given port " + std::to_string(port);
    // The extra explanation is added only when the value really lost bits, that is when it is
    // above 4294967295.
    if (clientPort > std::numeric_limits<std::uint32_t>::max())
        note += " (its low 32 bits, as a signed number)";
    return note;
}

void XIniWarnings(const TZrLoadedConfig& config, std::vector<std::string>& warnings)
{
    try {
        // The file is read a second time here, on its own, to see the raw stored numbers before
        // they were cut to fit. A failure to open it is caught below.
        TZrXIniReader reader(TZrPath(config.xiniFile.path), TZrFileTrust::Settings);
        // Returns whether the key exists in the section, and writes value only in that case. A
        // false result therefore leaves the previous value, which the callers then skip. The
        // section is always left again, even when it was not entered.
        auto stored = [&reader](const char* section, const char* key, std::uint64_t& value) {
            const TZrXIniReader::TSection entered = reader.EnterSectionS(section);
            const TZrXIniTree::TItem* entry = entered ? reader.FindF(key) : nullptr;
            if (entry)
                value = reader.Read<std::uint64_t>(entry, 0);
            reader.LeaveSection(entered);
            return entry != nullptr;
        };
        std::uint64_t value = 0;
        // For example, 4294967296 is reported with 0 as its low 32 bits in force.
        if (stored("server", "task_start_wait_timeout", value) && value > std::numeric_limits<std::uint32_t>::max())
            warnings.push_back("server.task_start_wait_timeout " + std::to_string(value) +
                               " does not fit in 32 bits; its low 32 bits, " +
                               std::to_string(static_cast<std::uint32_t>(value)) + ", are in force");
        for (const char* section : {"server", "client", "monitor"}) {
            if (!stored(section, "port", value) || value <= kHighestPort)
                continue;
            std::string text = std::string(section) + ".port " + std::to_string(value) +
                               " is above 65535, the highest port; it is kept as it is";
            // Only the client port feeds the database connection, so only its warning carries the
            // database-port note.
            if (std::string(section) == "client")
                text += ", and " + DatabasePortNote(config);
            warnings.push_back(text);
        }
    } catch (const std::exception&) {
        // Load has just read it; replaced since, there is nothing exact to say.
    }
}

void ConnectionFileWarnings(const TZrLoadedConfig& config, std::vector<std::string>& warnings)
{
    // Reads the connection settings file as INI with UTF-8 text. A file without connection/port
    // gives no warnings.
    QSettings settings(QString::fromStdString(config.connectionFile.path), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    const QString key = QStringLiteral("connection/port");
    if (!settings.contains(key))
        return;
    const QVariant raw = settings.value(key);
    const std::string text = ZrToolQuote(raw.toString().toStdString());
    const std::string inForce = config.commandLineTaken
                                    ? "server_port holds " + std::to_string(config.data.server_port)
                                    : "client_port and server_port hold " + std::to_string(config.data.client_port);
    // The library's own conversion; a number that needs more than 32 bits
    // is cut to its low 32 bits by it, one that needs more than 64 gives 0.
    bool ok = false;
    // Both conversions are tried: a value that fails toInt, or whose toLongLong result differs
    // from it, does not fit in 32 bits. For example, "70000" passes both and reaches the
    // above-65535 branch, while "5000000000" fails.
    const int port = raw.toInt(&ok);
    bool whole = false;
    const qlonglong number = raw.toLongLong(&whole);
    if (!ok || (whole && number != port)) {
        static const QRegularExpression wholeNumber(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
        // A string of digits that failed is reported as too large; anything else is reported as
        // not a number. For example, "abc" is not a number.
        const bool digits = raw.type() == QVariant::String && wholeNumber.match(raw.toString()).hasMatch();
        warnings.push_back("connection/port " + text + " " +
                           (digits ? "does not fit in a signed 32-bit number" : "is not a number") + "; " + inForce +
                           ", and " + DatabasePortNote(config));
    } else if (port < 0) {
        warnings.push_back("connection/port " + std::to_string(port) + " is negative; " + inForce +
                           " (the number widened with its sign), and " + DatabasePortNote(config));
    } else if (static_cast<std::uint64_t>(port) > kHighestPort) {
        warnings.push_back("connection/port " + std::to_string(port) + " is above 65535, the highest port; " + inForce +
                           ", and " + DatabasePortNote(config));
    }
}

} // namespace

std::vector<std::string> ZrConfigFitWarnings(const TZrLoadedConfig& config)
{
    std::vector<std::string> warnings;
    // Only one of the two checks runs, matching the file whose settings are in force.
    if (config.connectionFileInForce)
        ConnectionFileWarnings(config, warnings);
    else if (config.xiniFile.token == "read")
        XIniWarnings(config, warnings);
    return warnings;
}
