#include "config/ZrConfigCommandLine.h"

#include "config/ZrQtStr.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

namespace {

QCommandLineOption DbOption(const char* name, const char* description)
{
    const QString text = QString::fromLatin1(name);
    return QCommandLineOption(text, QString::fromLatin1(description), text);
}

} // namespace

void TZrParProcConfigData::InitParser()
{
    parser = std::make_shared<QCommandLineParser>();
    // Made once: every Reset and Load makes a new parser, and options are
    // shared, not copied, between them.
    static const QList<QCommandLineOption> kDbOptions = {
        DbOption("db-host", "Database host address."),
        DbOption("db-port", "Database port."),
        DbOption("db-name", "Database name."),
        DbOption("db-username", "Database username."),
        DbOption("db-password", "Database password."),
    };
    parser->addHelpOption();
    parser->addOptions(kDbOptions);
}

bool TZrParProcConfigData::LoadFromCommandLine(QCoreApplication& app, bool& ok)
{
    ok = false;
    parser->process(app);
    return ZrTakeCommandLineConnection(*this, ok);
}

bool ZrTakeCommandLineConnection(TZrParProcConfigData& config, bool& ok)
{
    ok = false;
    const QCommandLineParser& parser = *config.parser;
    const QString port = parser.value(QStringLiteral("db-port"));
    const QString host = parser.value(QStringLiteral("db-host"));
    const QString name = parser.value(QStringLiteral("db-name"));
    const QString username = parser.value(QStringLiteral("db-username"));
    const QString password = parser.value(QStringLiteral("db-password"));

    // A password alone does not make a connection.
    if (port.isEmpty() && host.isEmpty() && name.isEmpty() && username.isEmpty()) {
        ok = true;
        return false;
    }
    if (port.isEmpty() || host.isEmpty() || name.isEmpty() || username.isEmpty())
        return false;

    // Checked before anything is taken, so that a bad port leaves the
    // configuration as the files made it.
    bool isNumber = false;
    const uint portNumber = port.toUInt(&isNumber, 10);
    if (!isNumber || portNumber > 65535)
        return false;

    ok = true;
    config.client_port = portNumber;
    config.client_server_name = QtToZrStr(host);
    config.db_name = QtToZrStr(name);
    config.db_username = QtToZrStr(username);
    config.db_password = QtToZrStr(password);
    return true;
}

void TZrParProcConfigData::ShowHelp()
{
    parser->showHelp(0);
}

bool TZrParProcConfigData::AddOptionToParser(QCommandLineOption& option)
{
    return parser->addOption(option);
}

bool TZrParProcConfigData::IsOptionSet(QCommandLineOption& option)
{
    return parser->isSet(option);
}

std::string TZrParProcConfigData::GetParserOptionValue(QCommandLineOption& option)
{
    // The option's default value is the application's business, not ours.
    return parser->isSet(option) ? QtToZrStr(parser->value(option)) : std::string();
}
