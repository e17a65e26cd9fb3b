// users add, users list, users rm.
//
// The logins of the task store are roles of the cluster, members of the
// store's kinds of login (zrpp.login_kinds). Only an admin of the store may
// change them, and the database sees to it: making and dropping roles needs
// CREATEROLE, and the kinds, the bindings and the audit belong to the admin
// kind. Names reach the SQL only through format('%I') on the server.
#include "ExitCodes.h"
#include "Output.h"
#include "PasswordInput.h"
#include "ScramVerifier.h"
#include "StoreCommands.h"
#include "StoreDb.h"
#include "StoreFailure.h"
#include "ToolError.h"
#include "Values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <unistd.h>

namespace {

// The kinds of login, in the order they are listed.
const char* const kKinds[] = {"submitter", "operator", "computer", "server", "monitor", "admin"};
// The kinds that act for one computer, named in zrpp.computer_logins.
const char* const kBoundKinds[] = {"computer", "server", "monitor"};

// The iteration count passed with a fresh salt from ZrScramSalt to ZrScramSha256Verifier for each
// new login's password.
constexpr int kScramIterations = 4096;
// The most places of a computer login's computer unless --max-tasks says.
constexpr std::uint64_t kDefaultComputerMaxTasks = 16;
// 63 bytes is the longest identifier PostgreSQL keeps by default. LoginName refuses longer names
// rather than let the server shorten them.
constexpr std::size_t kMaxNameBytes = 63;

// The server's codes: a role that exists already, a computer bound already.
const char kDuplicateObject[] = "42710";
// Both are standard PostgreSQL SQLSTATE codes (duplicate_object and unique_violation).
// ZrIsSqlState compares against them to turn the two expected refusals of users add into their own
// messages.
const char kUniqueViolation[] = "23505";

// A linear search, used only on short lists: the kinds of kKinds and the values given to --kind.
bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A login's name: 1 to 63 ASCII letters, digits, "_", "-", "." and "@",
// beginning with a letter or "_", and not "pg_..." (PostgreSQL's own).
std::string LoginName(const TZrArguments& args)
{
    args.ExpectPositionals(1, 1, "the login's NAME");
    const std::string name = args.Positionals()[0];
    // The test runs on bytes. The 0x80 bound keeps out every byte of a multi-byte UTF-8 character
    // before isalnum sees it, since isalnum may accept such bytes in some locales. Examples:
    // "ci-01@lab" passes, "1ci" fails on its first character, and "über" fails on the 0x80 bound.
    const bool allowed = !name.empty() && name.size() <= kMaxNameBytes &&
                         (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                         std::all_of(name.begin(), name.end(), [](unsigned char c) {
                             return c < 0x80 && (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '@');
                         });
    if (!allowed)
        throw TZrUsageError("NAME: " + ZrToolQuote(name) +
                            " is not a login name: 1 to 63 ASCII letters, digits, _, -, . and @, beginning with a "
                            "letter or _");
    // When the name is shorter than three characters, compare with a length of 3 compares the
    // whole name, so "pg" is not taken for "pg_".
    if (name.compare(0, 3, "pg_") == 0)
        throw TZrUsageError("NAME: names beginning with pg_ are PostgreSQL's own");
    return name;
}

// The kinds of --kind, each once, in the order of kKinds.
std::vector<std::string> Kinds(const TZrArguments& args)
{
    const std::vector<std::string> given = args.Values("kind");
    if (given.empty())
        throw TZrUsageError("--kind is required");
    // The list of valid kinds for the error message, "submitter, operator, ...", in kKinds order.
    std::string known;
    for (const char* kind : kKinds)
        known += std::string(known.empty() ? "" : ", ") + kind;
    // Two passes. The first collects the known kinds in kKinds order, which also drops repeats, so
    // --kind admin --kind admin gives one admin. The second refuses any given value that found no
    // place. Example: --kind operator --kind submitter gives {submitter, operator}.
    std::vector<std::string> kinds;
    for (const char* kind : kKinds)
        if (Contains(given, kind))
            kinds.push_back(kind);
    for (const std::string& kind : given)
        if (!Contains(kinds, kind))
            throw TZrUsageError("--kind: " + ZrToolQuote(kind) + " is not a kind of login; the kinds are: " + known);
    return kinds;
}

// A comma-and-space list for messages and the audit detail; an empty vector gives an empty string.
std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Builds PostgreSQL array-literal text such as {submitter,admin}, which the query binds and casts
// with ?::text[]. The elements are not quoted; Kinds lets through only names from kKinds, which
// are lowercase letters only.
QString ArrayLiteral(const std::vector<std::string>& items)
{
    QStringList parts;
    for (const std::string& item : items)
        parts << QString::fromStdString(item);
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The new login's password: --password-stdin, else asked on a terminal; no
// password without either (a login for peer authentication).
std::optional<std::string> NewPassword(const TZrArguments& args)
{
    // --password-stdin wins even on a terminal. Otherwise a terminal is asked. Otherwise, as with
    // a pipe or /dev/null on stdin, the login gets no password.
    std::optional<std::string> password;
    if (args.Has("password-stdin"))
        password = ZrReadPasswordLine();
    else if (isatty(STDIN_FILENO))
        password = ZrReadNewPassword();
    // With no password there is no text to check, and the caller sends a null verifier.
    if (!password)
        return password;
    if (*password == ZR_DEFAULT_DB_PASSWORD)
        throw TZrUsageError("the built-in default password of the library is no password for a login");
    // The verifier is computed here from the raw bytes, so only ASCII passwords are sure to match
    // what the server derives at login.
    if (std::any_of(password->begin(), password->end(), [](unsigned char c) { return c >= 0x80; }))
        throw TZrUsageError("the password holds other characters than ASCII, which PostgreSQL prepares (SASLprep) "
                            "in a way this tool does not repeat; choose an ASCII password");
    return password;
}

// Ends the transaction, which the failed statement aborted, and throws.
[[noreturn]] void Fail(TZrStoreDb& store, const TZrToolError& failure)
{
    // Rolls back before throwing so the session is not left in an aborted transaction. The
    // refusals after Begin in this file end through here, so a refused users add or users rm keeps
    // none of its earlier statements.
    store.Rollback();
    throw failure;
}

// Runs each statement that the server made (statements on roles take no
// places, so they cannot be prepared).
void RunMade(TZrStoreDb& store, QSqlQuery& made)
{
    // made holds one row per statement text that format() built on the server. Each text runs as a
    // plain query in the same transaction. The first failure rolls back and throws, so later rows
    // are not run.
    while (made.next()) {
        QSqlQuery q(store.Db());
        if (!q.exec(made.value(0).toString()))
            Fail(store, ZrStoreFailure(q.lastError()));
    }
}

// Every argument check and the password prompt come before the store is opened, so a usage error
// never touches the database. Then one transaction makes the grant statements, creates the role,
// runs the grants, binds the computer and writes the audit row.
int RunUsersAdd(const TZrCommandRun& run)
{
    const TZrArguments& args = run.args;
    const std::string name = LoginName(args);
    const std::vector<std::string> kinds = Kinds(args);
    // True when any kind acts for one computer. For example, --kind submitter --kind monitor is
    // bound; --kind operator alone is not.
    const bool bound = std::any_of(std::begin(kBoundKinds), std::end(kBoundKinds),
                                   [&](const char* kind) { return Contains(kinds, kind); });
    // --computer and --max-tasks are refused for logins that are not bound, rather than ignored.
    for (const char* option : {"computer", "max-tasks"})
        if (args.Has(option) && !bound)
            throw TZrUsageError(std::string("--") + option + " is for the kinds computer, server and monitor");
    // The computer defaults to the login's own name, so "users add ci-07 --kind computer" binds
    // the computer ci-07. Only an explicit empty --computer reaches the check below, since
    // LoginName refuses an empty NAME.
    const std::string computer = args.Value("computer", name);
    if (computer.empty())
        throw TZrUsageError("--computer: the computer's name is empty");
    // Three cases. An explicit --max-tasks is accepted up to INT32_MAX, so the int cast at the
    // insert below is exact. Otherwise it is 16 when the kinds include computer. Otherwise it is
    // 0, as for a server or monitor login alone.
    const std::uint64_t maxTasks =
        args.Has("max-tasks")
            ? ZrParseUInt(args.Value("max-tasks"), std::numeric_limits<std::int32_t>::max(), "--max-tasks")
        : Contains(kinds, "computer") ? kDefaultComputerMaxTasks
                                      : 0;
    const std::optional<std::string> password = NewPassword(args);
    // Only the salted verifier is sent. A missing password becomes a null string QVariant;
    // format('%L') renders NULL unquoted for it, so the statement reads PASSWORD NULL.
    const QVariant verifier =
        password ? QVariant(QString::fromStdString(ZrScramSha256Verifier(*password, ZrScramSalt(), kScramIterations)))
                 : QVariant(QVariant::String);

    TZrStoreDb store(run);
    const QString login = QString::fromStdString(name);
    store.Begin();
    // The kinds' roles first: a login that is no admin is refused here.
    QSqlQuery grants = store.Exec("SELECT format('GRANT %I TO %I', role_name, ?::text) FROM zrpp.login_kinds "
                                  "WHERE kind = ANY (?::text[]) ORDER BY kind",
                                  {login, ArrayLiteral(kinds)});
    // size() counts the rows returned, one per requested kind found in zrpp.login_kinds. Asking
    // for submitter and admin when only submitter is listed gives 1 against 2, and nothing is
    // created.
    if (grants.size() != static_cast<int>(kinds.size()))
        Fail(store, TZrToolError(kExitFailure, "the task store lacks some of the kinds " + Joined(kinds)));
    // PASSWORD NULL: a login without a password.
    QSqlQuery create =
        store.Exec("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', ?::text, ?::text)", {login, verifier});
    // A SELECT without FROM yields exactly one row, so next() is not checked. The made text then
    // runs as its own query.
    create.next();
    QSqlQuery created(store.Db());
    if (!created.exec(create.value(0).toString())) {
        // A role of that name gives its own message. Any other failure, such as a missing
        // CREATEROLE, is reported through ZrStoreFailure.
        if (ZrIsSqlState(created.lastError(), kDuplicateObject))
            Fail(store, TZrToolError(kExitFailure, "users add: a role " + ZrToolQuote(name) +
                                                       " exists already in the cluster; nothing was changed"));
        Fail(store, ZrStoreFailure(created.lastError()));
    }
    // The grant texts were made before the role existed but run only now, after CREATE ROLE,
    // because a GRANT to the login needs the role.
    RunMade(store, grants);
    // The audit detail matches the output line, for example "computer; computer ci-07, at most 16
    // tasks".
    std::string detail = Joined(kinds);
    if (bound) {
        QSqlQuery q(store.Db());
        // A second login for a computer that is already bound fails with unique_violation and gets
        // its own message.
        if (!ZrExecBound(q, "INSERT INTO zrpp.computer_logins (login, computer, max_tasks_cap) VALUES (?, ?, ?)",
                         {login, QString::fromStdString(computer), static_cast<int>(maxTasks)})) {
            if (ZrIsSqlState(q.lastError(), kUniqueViolation))
                Fail(store, TZrToolError(kExitFailure, "users add: another login acts for the computer " +
                                                           ZrToolQuote(computer) + " already; nothing was changed"));
            Fail(store, ZrStoreFailure(q.lastError()));
        }
        detail += "; computer " + computer + ", at most " + std::to_string(maxTasks) + " tasks";
    }
    // The audit row is written in the same transaction, so it exists only when the login was made.
    store.Exec("INSERT INTO zrpp.audit (action, target, detail) VALUES ('users add', ?, ?)",
               {login, QString::fromStdString(detail)});
    store.Commit();

    // Printed only after Commit, so a line on stdout means the change is in the store.
    std::cout << "login " << ZrToolQuote(name) << " added: " << Joined(kinds);
    if (bound)
        std::cout << "; acts for the computer " << ZrToolQuote(computer) << ", at most " << maxTasks << " tasks";
    std::cout << (password ? "" : "; no password (peer authentication only)") << "\n";
    return kExitOk;
}

// One query outside any transaction. The kinds arrive as JSON array text (to_json), so they are
// split with QJsonDocument rather than by parsing PostgreSQL array syntax.
int RunUsersList(const TZrCommandRun& run)
{
    run.args.ExpectPositionals(0, 0, "");
    TZrStoreDb store(run);
    QSqlQuery q = store.Exec("SELECT login, to_json(kinds)::text, computer, max_tasks_cap FROM zrpp.logins "
                             "ORDER BY login");
    // hasCap records whether max_tasks_cap was non-NULL. Both outputs take that as the mark of a
    // bound login and show the computer and the cap only then.
    struct TLogin {
        std::string name, computer;
        std::vector<std::string> kinds;
        bool hasCap = false;
        int cap = 0;
    };
    std::vector<TLogin> logins;
    while (q.next()) {
        TLogin l;
        l.name = q.value(0).toString().toStdString();
        for (const QJsonValue& kind : QJsonDocument::fromJson(q.value(1).toString().toUtf8()).array())
            l.kinds.push_back(kind.toString().toStdString());
        l.computer = q.value(2).toString().toStdString();
        // toInt gives 0 both for NULL and for a stored 0, so hasCap is what tells the two apart.
        l.hasCap = !q.value(3).isNull();
        l.cap = q.value(3).toInt();
        logins.push_back(std::move(l));
    }

    // The JSON form is one object {"logins": [...]}. A login without a cap has null for both
    // computer and max_tasks_cap.
    if (run.args.Has("json")) {
        TZrJsonWriter json;
        json.BeginObject().Key("logins").BeginArray();
        for (const TLogin& l : logins) {
            json.BeginObject().Key("login").String(l.name).Key("kinds").BeginArray();
            for (const std::string& kind : l.kinds)
                json.String(kind);
            json.EndArray().Key("computer");
            if (l.hasCap)
                json.String(l.computer).Key("max_tasks_cap").Int(l.cap);
            else
                json.Null().Key("max_tasks_cap").Null();
            json.EndObject();
        }
        ZrToolPrintLine(json.EndArray().EndObject().Text());
        return kExitOk;
    }
    // Fixed-width columns. A longer value pushes the rest of its row to the right instead of being
    // cut, and snprintf limits the whole row to 199 characters.
    char line[200];
    std::snprintf(line, sizeof line, "%-24s %-36s %-20s ", "LOGIN", "KINDS", "COMPUTER");
    std::cout << line << "MAX_TASKS\n";
    for (const TLogin& l : logins) {
        std::string kinds;
        for (const std::string& kind : l.kinds)
            kinds += (kinds.empty() ? "" : ",") + kind;
        std::snprintf(line, sizeof line, "%-24s %-36s %-20s ", ZrToolQuote(l.name).c_str(), kinds.c_str(),
                      l.hasCap ? ZrToolQuote(l.computer).c_str() : "-");
        std::cout << line << (l.hasCap ? std::to_string(l.cap) : "-") << "\n";
    }
    return kExitOk;
}

// One transaction: check that the login is in this store, revoke its kind roles, refuse if any
// membership remains, delete its computer binding, drop the role and write the audit row. The
// revokes come first so that the membership check sees only the roles left over.
int RunUsersRm(const TZrCommandRun& run)
{
    const std::string name = LoginName(run.args);
    const QString login = QString::fromStdString(name);
    TZrStoreDb store(run);
    store.Begin();
    // array_to_string gives "submitter, admin" for the messages and the audit. No row means the
    // name is no login of this store, even when a role of that name exists in the cluster.
    QSqlQuery found = store.Exec("SELECT array_to_string(kinds, ', ') FROM zrpp.logins WHERE login = ?", {login});
    if (!found.next())
        Fail(store, TZrToolError(kExitNotFound, "users rm: no login " + ZrToolQuote(name) + " in this task store"));
    const std::string kinds = found.value(0).toString().toStdString();

    // Joins the catalogs to make one REVOKE for each membership the login holds in a role listed
    // in zrpp.login_kinds. Memberships in other roles are left for the check below.
    QSqlQuery revokes = store.Exec("SELECT format('REVOKE %I FROM %I', g.rolname, m.rolname) "
                                   "FROM zrpp.login_kinds k JOIN pg_roles g ON g.rolname = k.role_name "
                                   "JOIN pg_auth_members a ON a.roleid = g.oid JOIN pg_roles m ON m.oid = a.member "
                                   "WHERE m.rolname = ?",
                                   {login});
    RunMade(store, revokes);
    // A login that another store (or anything else) still counts on stays.
    QSqlQuery others = store.Exec("SELECT string_agg(g.rolname, ', ' ORDER BY g.rolname) FROM pg_auth_members a "
                                  "JOIN pg_roles g ON g.oid = a.roleid JOIN pg_roles m ON m.oid = a.member "
                                  "WHERE m.rolname = ?",
                                  {login});
    // string_agg over no rows still yields one row, holding NULL, hence the isNull test. Fail
    // rolls back the revokes already run.
    if (others.next() && !others.value(0).isNull())
        Fail(store,
             TZrToolError(kExitFailure, "users rm: the login " + ZrToolQuote(name) +
                                            " is also a member of roles outside this task store (" +
                                            others.value(0).toString().toStdString() + "); nothing was changed"));
    // An unbound login has no row here; deleting nothing is no error.
    store.Exec("DELETE FROM zrpp.computer_logins WHERE login = ?", {login});
    // DROP ROLE can still fail, for example when the role owns objects. RunMade then rolls back
    // everything, the revokes included.
    QSqlQuery drop = store.Exec("SELECT format('DROP ROLE %I', ?::text)", {login});
    RunMade(store, drop);
    store.Exec("INSERT INTO zrpp.audit (action, target, detail) VALUES ('users rm', ?, ?)",
               {login, QString::fromStdString(kinds)});
    store.Commit();
    std::cout << "login " << ZrToolQuote(name) << " removed (it was " << kinds << ")\n";
    return kExitOk;
}

} // namespace

// A function-local static, built on the first call and returned by reference afterwards. Each
// entry gives a name, usage, a summary, the help text, the options and the handler.
const std::vector<TZrCommand>& ZrUserCommands()
{
    static const std::vector<TZrCommand> commands = {
        {"users add",
         "NAME --kind KIND... [--computer NAME] [--max-tasks N] [--password-stdin]",
         "add a login of the task store",
         "Makes NAME a login of the cluster and of this task store's kinds, in one transaction: the\n"
         "role with its password, its kinds, for a computer, server or monitor login the computer it\n"
         "acts for, and a record in the audit. The kinds: submitter (posts, follows, cancels and\n"
         "removes its own tasks), operator (any task; computers, system settings, the audit),\n"
         "computer (a client daemon), server (a server daemon), monitor (the web monitor), admin\n"
         "(owns the store; everything). Only an admin with CREATEROLE may add logins (exit 10\n"
         "otherwise).\n"
         "\n"
         "The password is read from standard input with --password-stdin (its first line), else\n"
         "asked twice on the terminal; without either and without a terminal the login has none\n"
         "(peer authentication only). It must be ASCII, and never the library's built-in default\n"
         "(exit 2). It never reaches the server: the tool sends the SCRAM-SHA-256 verifier only.\n"
         "\n"
         "Options:\n"
         "  --kind KIND       a kind of the login; repeatable (required)\n"
         "  --computer NAME   the computer a computer, server or monitor login acts for\n"
         "                    (default: the login's NAME)\n"
         "  --max-tasks N     the most tasks its computer may offer (default 16 for a computer\n"
         "                    login, else 0)\n"
         "  --password-stdin  read the password from standard input\n"
         "\n"
         "NAME is 1 to 63 ASCII letters, digits, _, -, . and @, beginning with a letter or _.\n"
         "Exit 1 when a role of that name exists or another login acts for the computer already.\n",
         {{"kind", true, true},
          {"computer", true, false},
          {"max-tasks", true, false},
          {"password-stdin", false, false}},
         RunUsersAdd},
        {"users list",
         "[--json]",
         "list the logins of the task store",
         "Lists each login of this task store with its kinds and, for a computer, server or monitor\n"
         "login, the computer it acts for and the most tasks that computer may offer. Only an admin\n"
         "may (exit 10 otherwise).\n"
         "\n"
         "Options:\n"
         "  --json   one JSON object on stdout: logins (login, kinds, computer and max_tasks_cap;\n"
         "           null when it acts for no computer)\n",
         {{"json", false, false}},
         RunUsersList},
        {"users rm",
         "NAME",
         "remove a login of the task store",
         "Removes the login NAME, in one transaction: its kinds, the computer it acts for, its role,\n"
         "and a record in the audit. Its tasks stay. Only an admin with CREATEROLE may (exit 10\n"
         "otherwise). Exit 6 when NAME is no login of this store; exit 1, changing nothing, when it\n"
         "is also a member of roles outside this store (another store's, say).\n",
         {},
         RunUsersRm},
    };
    // The vector is static, so the reference stays valid until the program ends.
    return commands;
}
