/*
 * Adds time limits to a caller's libpq connection options, but only the limits the caller has not
 * set. Connect timeout, keepalives and TCP user timeout become conninfo keywords, and statement
 * and lock timeouts become -c settings inside "options". The text is parsed into key/value pairs,
 * extended, and rewritten with ';' separators and quotes where a value needs them. When no
 * "options" key is given, PGOPTIONS is copied in first. Otherwise the added key would hide the
 * environment's settings from libpq.
 */
#include "db/ZrDbConnectOptions.h"

#include "db/ZrOpenDb_internal.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace {

using TSettings = std::vector<std::pair<QString, QString>>;

bool IsBlank(QChar c)
{
    // QPSQL turns every ';' into a blank before libpq reads the text.
    return c.isSpace() || c == QLatin1Char(';');
}

// libpq's conninfo form: keyword, '=', then a value that is either quoted
// ('...', with \' and \\) or runs to the next blank (with \ escaping one
// character). Empty when the text is not of that form.
std::optional<TSettings> ParseConnInfo(const QString& text)
{
    TSettings settings;
    int i = 0;
    const int n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i]))
            ++i;
    };
    // Each pass reads one key=value pair. For example, "host=db port = 5432" gives (host, db) and
    // (port, 5432), because blanks around '=' are skipped.
    for (skipBlanks(); i < n; skipBlanks()) {
        const int keyStart = i;
        while (i < n && text[i] != QLatin1Char('=') && !IsBlank(text[i]))
            ++i;
        const QString key = text.mid(keyStart, i - keyStart);
        skipBlanks();
        // A key with no '=' after it, as in "host db", rejects the whole text.
        if (key.isEmpty() || i >= n || text[i] != QLatin1Char('='))
            return std::nullopt;
        ++i;
        skipBlanks();
        QString value;
        if (i < n && text[i] == QLatin1Char('\'')) {
            for (++i; i < n && text[i] != QLatin1Char('\''); ++i) {
                // A backslash that ends the text is kept as it is. Inside quotes, the missing
                // closing quote then rejects the text.
                if (text[i] == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                value += text[i];
            }
            if (i >= n)
                return std::nullopt; // no closing quote
            ++i;
        } else {
            for (; i < n && !IsBlank(text[i]); ++i) {
                if (text[i] == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                value += text[i];
            }
        }
        settings.emplace_back(key, value);
    }
    return settings;
}

// Writes the quoted form that ParseConnInfo reads: a'b becomes 'a\'b'.
QString Quoted(const QString& value)
{
    QString out = QStringLiteral("'");
    for (const QChar c : value) {
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('\'');
}

// The server settings that an "options" value sets with -c NAME=VALUE,
// -cNAME=VALUE or --NAME=VALUE (words split at blanks, \ escaping one
// character; '-' in a name stands for '_', as the server reads it).
QStringList ServerSettingsIn(const QString& options)
{
    QStringList words;
    QString word;
    bool inWord = false;
    for (int i = 0; i < options.size(); ++i) {
        if (options[i].isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
            continue;
        }
        if (options[i] == QLatin1Char('\\') && i + 1 < options.size())
            ++i;
        word += options[i];
        inWord = true;
    }
    if (inWord)
        words << word;

    QStringList names;
    // For example, "-c statement-timeout=5 --lock_timeout=1 -cwork_mem=4MB" gives
    // statement_timeout, lock_timeout and work_mem.
    for (int i = 0; i < words.size(); ++i) {
        QString setting;
        if (words[i] == QLatin1String("-c") && i + 1 < words.size())
            setting = words[++i];
        else if (words[i].startsWith(QLatin1String("--")))
            setting = words[i].mid(2);
        else if (words[i].startsWith(QLatin1String("-c")))
            setting = words[i].mid(2);
        const int eq = setting.indexOf(QLatin1Char('='));
        // eq > 0 skips words with no '=' and words such as "=x" that have no name before it.
        if (eq > 0)
            names << setting.left(eq).toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
    }
    return names;
}

} // namespace

QString ZrDbConnectOptions(const QString& callerOptions)
{
    // With 30 seconds: connect and statement limits of 30000 ms, keepalives_idle 15,
    // keepalives_interval 5. With 3 seconds, the interval is held at 1 by std::max. The
    // multiplication is done in long long so a large timeout cannot overflow int.
    const int seconds = ZrDbTimeout();
    const QString ms = QString::number(static_cast<long long>(seconds) * 1000);
    const std::pair<const char*, QString> bounds[] = {
        {"connect_timeout", QString::number(ZrDbConnectTimeout())},
        {"keepalives", QStringLiteral("1")},
        {"keepalives_idle", QString::number(std::max(1, seconds / 2))},
        {"keepalives_interval", QString::number(std::max(1, seconds / 6))},
        {"keepalives_count", QStringLiteral("3")},
        {"tcp_user_timeout", ms},
    };

    std::optional<TSettings> parsed = ParseConnInfo(callerOptions);
    if (!parsed) {
        // libpq will refuse the caller's text with its own message; nothing
        // here would make it better.
        return callerOptions;
    }
    TSettings& settings = *parsed;
    auto find = [&settings](const QString& key) {
        return std::find_if(settings.begin(), settings.end(), [&key](const auto& s) { return s.first == key; });
    };
    // A key the caller already set keeps the caller's value, and only missing keys are appended.
    for (const auto& [key, value] : bounds)
        if (find(QLatin1String(key)) == settings.end())
            settings.emplace_back(QLatin1String(key), value);

    auto options = find(QStringLiteral("options"));
    if (options == settings.end()) {
        const char* fromEnvironment = std::getenv("PGOPTIONS");
        settings.emplace_back(QStringLiteral("options"),
                              QString::fromLocal8Bit(fromEnvironment ? fromEnvironment : ""));
        // This iterator stays valid because nothing is added to settings after this point.
        options = settings.end() - 1;
    }
    const QStringList present = ServerSettingsIn(options->second);
    // A limit already set by the caller or by PGOPTIONS is left as given.
    for (const char* name : {"statement_timeout", "lock_timeout"}) {
        if (present.contains(QLatin1String(name)))
            continue;
        if (!options->second.isEmpty())
            options->second += QLatin1Char(' ');
        options->second += QStringLiteral("-c ") + QLatin1String(name) + QLatin1Char('=') + ms;
    }

    QStringList out;
    for (const auto& [key, value] : settings) {
        // Values that are empty or hold blanks, quotes or backslashes are quoted. For example, "-c
        // statement_timeout=30000" has a blank and goes out quoted, and an empty value goes out as
        // ''.
        const bool plain = !value.isEmpty() && std::none_of(value.begin(), value.end(), [](QChar c) {
            return IsBlank(c) || c == QLatin1Char('\'') || c == QLatin1Char('\\');
        });
        out << key + QLatin1Char('=') + (plain ? value : Quoted(value));
    }
    return out.join(QLatin1Char(';'));
}
