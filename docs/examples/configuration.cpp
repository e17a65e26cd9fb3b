// A program of the processing system reads its settings the way every one of
// them does: the stored settings, then its own options and the database
// options of the command line. It prints what is in force and, with
// --max-tasks, stores a new number of parallel tasks.
//
//     zr_doc_configuration [--max-tasks N] [--db-host H --db-port P --db-name D --db-username U]
//
// Exit codes: 0 done; 1 the settings could not be stored, or an unknown
// option (Qt's parser reports it and ends the program); 2 an incomplete
// database connection or a wrong --max-tasks.
#include <ZrParProcConfigData.h>
#include <ZrParProcS.h>

#include <QCommandLineOption>
#include <QCoreApplication>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

namespace {

int Run(QCoreApplication& app)
{
    TZrParProcConfigData config;
    config.Load();

    // Own options go in after the last Load and before the command line.
    QCommandLineOption maxTasks(QStringLiteral("max-tasks"), QStringLiteral("Store the number of parallel tasks."),
                                QStringLiteral("N"));
    config.AddOptionToParser(maxTasks);

    bool ok = false;
    const bool fromCommandLine = config.LoadFromCommandLine(app, ok); // --help ends the process here
    if (!ok) {
        std::cerr << "give --db-host, --db-port (0 to 65535), --db-name and --db-username together\n";
        return 2;
    }
    if (!config.SeemsOk()) {
        std::cerr << "the settings name no server or port 0\n";
        return 2;
    }

    std::cout << "database: " << config.db_name << " on " << config.client_server_name << ':' << config.client_port
              << " as " << config.db_username << (fromCommandLine ? " (command line)" : " (configured)") << '\n';
    std::cout << "password: " << (config.db_password.empty() ? "not set" : "set") << '\n';
    std::cout << "max tasks: " << config.max_tasks << '\n';

    if (!config.IsOptionSet(maxTasks))
        return 0;
    // SaveE writes every field as it is now, so it must not carry settings
    // that were never read from the files it writes: not the command line's
    // connection, and nothing when the connection settings file was read in
    // place of them.
    if (fromCommandLine || TZrParProcConfigData::IsIniFileExists()) {
        std::cerr << "--max-tasks stores settings: give no database options, and no "
                  << TZrParProcConfigData::GetIniFileName() << " may lie beside the program\n";
        return 2;
    }
    const std::string text = config.GetParserOptionValue(maxTasks);
    std::size_t used = 0;
    std::uint64_t count = 0;
    try {
        count = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || text[0] == '-') {
        std::cerr << "--max-tasks needs a whole number, not \"" << text << "\"\n";
        return 2;
    }
    config.max_tasks = count;
    try {
        config.SaveE();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cout << "stored max tasks: " << count << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the settings need it: the program's directory, the command line
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    int exitCode = 1;
    try {
        exitCode = Run(app);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
    Deinit_ZrParProcS();
    return exitCode;
}
