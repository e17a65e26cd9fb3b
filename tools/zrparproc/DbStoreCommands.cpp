// db init, db upgrade.
#include "ExitCodes.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "ToolError.h"

#include <ZrParProcTaskStore.h>

#include <QSqlQuery>
#include <QVariant>

#include <iostream>
#include <map>
#include <string>

namespace {

// A migration may rewrite every row of a big store and wait for the locks of
// running daemons; its transaction is rolled back whole when the deadline
// ends the tool, so a generous bound loses nothing.
constexpr std::uint64_t kUpgradeTimeoutMs = 600000;
// This is the highest --timeout accepted, 86400000 ms or 24 hours; the default above is 600000 ms
// or 10 minutes.
constexpr std::uint64_t kMaxUpgradeTimeoutMs = 86400000;

int RunDbInit(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    // EmptyOrSchema lets init run on a database with nothing in it yet; ZrTaskStoreInit itself
    // refuses when a task store is already there.
    TZrStoreDb store(run, TZrStoreDb::TNeed::EmptyOrSchema);
    ZrTaskStoreInit(store.Db());
    std::cout << "made the processing schema and the task store, number " << ZrTaskStoreRequiredVersion() << "\n";
    return kExitOk;
}

// The system settings, from the table that every number of the store has.
std::map<std::string, long long> SystemSettings(TZrStoreDb& store)
{
    // Every value is read as a 64-bit integer, keyed by name.
    std::map<std::string, long long> settings;
    QSqlQuery q = store.Exec("SELECT key, value FROM zrpp.system_settings");
    while (q.next())
        settings[q.value(0).toString().toStdString()] = q.value(1).toLongLong();
    return settings;
}

// What the migrations did to the settings: the new keys and changed values.
void ShowChangedSettings(const std::map<std::string, long long>& before,
                         const std::map<std::string, long long>& after)
{
    // Only keys in `after` are walked, so a key the migrations removed is not reported. For
    // example, before {a=1} and after {a=2,b=3} prints one change and one new key.
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        if (old == before.end())
            std::cout << "new system setting " << key << " = " << value << "\n";
        else if (old->second != value)
            std::cout << "system setting " << key << ": " << old->second << " -> " << value
                      << (key == "lost_computer_time"
                              ? " (it must be at least run_lease + 2 * stop_grace_time + 1000 ms + heartbeat_interval)"
                              : "")
                      << "\n";
    }
}

int RunDbUpgrade(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrStoreDb store(run, TZrStoreDb::TNeed::Schema);
    const int number = ZrTaskStoreRequiredVersion();
    const int found = ZrTaskStoreVersion(store.Db());
    // Version 0 means there is no task store. A higher version than required is refused, and a
    // lower one is upgraded.
    if (found == 0)
        throw TZrToolError(kExitWrongSchema, "the database holds no task store; this library needs number " +
                                                 std::to_string(number) + " (see db init)");
    if (found > number)
        throw TZrToolError(kExitWrongSchema, "the task store is number " + std::to_string(found) +
                                                 ", newer than number " + std::to_string(number) +
                                                 " that this library knows");
    // The snapshot is taken before upgrading, and the settings are queried again only when some
    // migration ran.
    const std::map<std::string, long long> before = SystemSettings(store);
    const int applied = ZrTaskStoreUpgrade(store.Db());
    if (applied != 0)
        ShowChangedSettings(before, SystemSettings(store));
    if (applied == 0)
        std::cout << "the task store is up to date, number " << number << "\n";
    else
        std::cout << "applied " << applied << (applied == 1 ? " migration" : " migrations")
                  << "; the task store is now number " << number << "\n";
    return kExitOk;
}

} // namespace

const std::vector<TZrCommand>& ZrDbStoreCommands()
{
    // Only db upgrade gives the two time-out values, its default and its ceiling.
    static const std::vector<TZrCommand> commands = {
        {"db init",
         "",
         "make the processing schema and the task store in an empty database",
         "Makes, in one transaction, the processing schema (public.processing_parameters with the\n"
         "version this library requires; a table that is there with that version is kept) and the\n"
         "task store at the number this library needs. The database is opened with the configured\n"
         "settings, as applications do.\n"
         "\n"
         "The store's kinds of login are roles of the cluster: the login needs CREATEROLE (or to\n"
         "be a superuser), and becomes the store's admin.\n"
         "\n"
         "Exit 4 when the database holds a processing schema of another version; exit 1, changing\n"
         "nothing, when it already holds a task store; exit 10, changing nothing, when the login\n"
         "lacks CREATEROLE.\n",
         {},
         RunDbInit},
        {"db upgrade",
         "",
         "bring the task store up to this library's number, keeping the tasks",
         "Applies the numbered migrations that the task store lacks, each in a transaction of its\n"
         "own; every task stays. The statement and lock time-outs of the connection are lifted for\n"
         "the migrations, so --timeout is the one bound: its default is 600000 (10 minutes), at\n"
         "most 86400000. When it passes, the server rolls back the migration in progress; the ones\n"
         "before it stay, and running the command again goes on from there.\n"
         "\n"
         "Upgrading to number 5, which makes the kinds of login as roles, needs a login with\n"
         "CREATEROLE; the migrations after it run as the store's owner and need an admin of the\n"
         "store. Without that right: exit 10, and that migration changes nothing.\n"
         "\n"
         "Exit 4 when the processing schema's version is not the required one, the database holds\n"
         "no task store (see db init) or a newer one than this library knows.\n",
         {},
         RunDbUpgrade,
         kUpgradeTimeoutMs,
         kMaxUpgradeTimeoutMs},
    };
    return commands;
}
