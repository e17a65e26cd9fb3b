// Prints the summary table of benchmark runs: reads the JSON output of the
// bench_* programs (files named on the command line, in order) and, for every
// row that a program described (context "zr.row.NNN"), shows our figure, the
// baseline's, their ratio and whether the goal is met (a row without a
// baseline: whether our figure is within the goal). Figures are medians
// over the repetitions. Exit code 1 when a row lacks a figure.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Matches one option segment that Google Benchmark appends to a run name, with or without a value
// after a colon, such as "/iterations:1" or "/real_time". Every match is removed, so
// "x/iterations:1/real_time" becomes "x".
const QRegularExpression kOptionSuffix(
    QStringLiteral("/(iterations|repeats|min_time|threads|real_time|process_time|manual_time)(:[^/]*)?"));

// A figure, or the reason it is missing. A non-empty error means value must not be used, and main
// tests the error before it reads the value.
struct TRun {
    double value = 0;
    QString error;
};

// Seconds per time unit of the JSON output.
double UnitSeconds(const QString& unit)
{
    // Any other unit, including an absent one, counts as seconds.
    if (unit == QLatin1String("ns"))
        return 1e-9;
    if (unit == QLatin1String("us"))
        return 1e-6;
    if (unit == QLatin1String("ms"))
        return 1e-3;
    return 1.0;
}

// Only real_time is converted to seconds, using the run's time_unit: 250 with "us" gives 2.5e-4.
// An absent real_time reads as 0. Any other absent field reads as NaN, which Figure then reports
// as missing.
double FieldOf(const QJsonObject& run, const QString& field)
{
    if (field == QLatin1String("real_time"))
        return run.value(field).toDouble() * UnitSeconds(run.value(QStringLiteral("time_unit")).toString());
    return run.value(field).toDouble(std::nan(""));
}

// Takes its argument by value, so the caller's order is kept. Its only caller passes a non-empty
// list. With an odd count, {3, 1, 2} sorts to {1, 2, 3} and gives 2. With an even count, {4, 1, 3,
// 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One program's output: its rows and its runs by benchmark name.
class TResults {
public:
    // Splits one output file into row descriptions and into runs keyed by case name. If a name has
    // an error, Figure reports that error, whatever else was recorded for the name.
    explicit TResults(const QJsonObject& json)
    {
        const QJsonObject context = json.value(QStringLiteral("context")).toObject();
        // keys() comes back sorted, so zero-padded keys such as zr.row.002 and zr.row.010 keep the
        // order in which the program described its rows. Each value is a JSON object stored as a
        // string, so it is parsed a second time here.
        for (const QString& key : context.keys())
            if (key.startsWith(QLatin1String("zr.row.")))
                rows_.append(QJsonDocument::fromJson(context.value(key).toString().toUtf8()).object());
        for (const QJsonValue& value : json.value(QStringLiteral("benchmarks")).toArray()) {
            const QJsonObject run = value.toObject();
            // The run name carries the case's options ("/iterations:1",
            // "/real_time"); rows name the case alone.
            QString name = run.value(QStringLiteral("run_name")).toString();
            name.remove(kOptionSuffix);
            const QString type = run.value(QStringLiteral("run_type")).toString();
            // For a name, errors win over results. Of the aggregates, only the median is kept. A
            // later duplicate of a name replaces the earlier one in medians_ and errors_, while
            // iteration runs accumulate.
            if (run.value(QStringLiteral("error_occurred")).toBool())
                errors_.insert(name, run.value(QStringLiteral("error_message")).toString());
            else if (type == QLatin1String("aggregate") &&
                     run.value(QStringLiteral("aggregate_name")).toString() == QLatin1String("median"))
                medians_.insert(name, run);
            else if (type == QLatin1String("iteration"))
                iterations_[name].append(run);
        }
    }

    const QList<QJsonObject>& Rows() const { return rows_; }

    // `positive`: only a figure above zero counts (a baseline, the divisor
    // of a ratio); otherwise any finite figure does (a count such as the
    // extra commits of a case may be 0).
    TRun Figure(const QJsonObject& figure, bool positive) const
    {
        const QString name = figure.value(QStringLiteral("bench")).toString();
        const QString field = figure.value(QStringLiteral("field")).toString();
        TRun run;
        if (errors_.contains(name)) {
            run.error = errors_.value(name);
        } else if (medians_.contains(name)) {
            run.value = FieldOf(medians_.value(name), field);
        } else if (iterations_.contains(name)) {
            std::vector<double> values;
            for (const QJsonObject& one : iterations_.value(name))
                values.push_back(FieldOf(one, field));
            run.value = Median(values);
        } else {
            run.error = QStringLiteral("not run");
        }
        if (run.error.isEmpty() && !(positive ? run.value > 0 : std::isfinite(run.value)))
            run.error = QStringLiteral("no ") + field;
        return run;
    }

private:
    QList<QJsonObject> rows_;
    // All three maps are keyed by the run name with its option segments removed, which is how rows
    // name a case.
    QMap<QString, QJsonObject> medians_;
    QMap<QString, QList<QJsonObject>> iterations_;
    QMap<QString, QString> errors_;
};

// Uses three significant digits, and four from 1000 up, so 1234.56 shows as 1235 rather than in
// exponent form.
QString Number(double value)
{
    return QString::number(value, 'g', value >= 1000 ? 4 : 3);
}

// value arrives in the row's base unit (seconds for "time", bytes, bytes per second) and is
// scaled: 2.5e-4 with "time" gives "250 µs", and 3.2e6 with "B" gives "3.2 MB". Any other unit,
// such as tasks/s, is printed unscaled after the number.
QString Format(double value, const QString& unit)
{
    if (unit == QLatin1String("time")) {
        if (value < 1e-6)
            return Number(value * 1e9) + QStringLiteral(" ns");
        if (value < 1e-3)
            return Number(value * 1e6) + QStringLiteral(" µs");
        if (value < 1)
            return Number(value * 1e3) + QStringLiteral(" ms");
        return Number(value) + QStringLiteral(" s");
    }
    if (unit == QLatin1String("B/s"))
        return Number(value / 1e6) + QStringLiteral(" MB/s");
    if (unit == QLatin1String("B"))
        return value >= 1e6 ? Number(value / 1e6) + QStringLiteral(" MB") : Number(value / 1e3) + QStringLiteral(" kB");
    return Number(value) + QLatin1Char(' ') + unit;
}

} // namespace

int main(int argc, char** argv)
{
    QTextStream out(stdout);
    // The cells hold µ, ≤, ≥ and —, so the output is written as UTF-8 whatever the locale.
    out.setCodec("UTF-8");
    QTextStream err(stderr);
    // The first row is the header. Every later row is padded to the same six cells before it is
    // appended.
    QList<QStringList> table{{QStringLiteral("case"), QStringLiteral("ours"), QStringLiteral("baseline"),
                              QStringLiteral("ratio"), QStringLiteral("goal"), QStringLiteral("met")}};
    // missing counts unreadable files and rows lacking a figure, and it decides the exit code.
    // goals and met count only rows that have a goal_op and whose figures were both found.
    int missing = 0;
    int goals = 0;
    int met = 0;
    for (int i = 1; i < argc; ++i) {
        QFile file(QString::fromLocal8Bit(argv[i]));
        if (!file.open(QIODevice::ReadOnly)) {
            err << "bench_table: cannot read " << file.fileName() << "\n";
            ++missing;
            continue;
        }
        const TResults results(QJsonDocument::fromJson(file.readAll()).object());
        for (const QJsonObject& row : results.Rows()) {
            const QString unit = row.value(QStringLiteral("unit")).toString();
            const TRun ours = results.Figure(row.value(QStringLiteral("ours")).toObject(), false);
            // A row without a baseline bounds our figure itself.
            const bool hasBaseline = row.contains(QStringLiteral("baseline"));
            // With 1 as the divisor, the ratio below equals our figure: ours 3.1 with goal_op "<="
            // and goal 4 is met.
            const TRun baseline = hasBaseline ? results.Figure(row.value(QStringLiteral("baseline")).toObject(), true)
                                              : TRun{1.0, QString()};
            const QString op = row.value(QStringLiteral("goal_op")).toString();
            const double goal = row.value(QStringLiteral("goal")).toDouble();
            QStringList cells{row.value(QStringLiteral("case")).toString()};
            // A failed figure shows its error in its cell, while a found one is still formatted.
            // The ratio cell becomes a dash here, and padding adds dashes for the goal and met
            // cells.
            if (!ours.error.isEmpty() || !baseline.error.isEmpty()) {
                ++missing;
                cells << (ours.error.isEmpty() ? Format(ours.value, unit) : QStringLiteral("error: ") + ours.error)
                      << (baseline.error.isEmpty() ? (hasBaseline ? Format(baseline.value, unit) : QStringLiteral("—"))
                                                   : QStringLiteral("error: ") + baseline.error)
                      << QStringLiteral("—");
            } else {
                const double ratio = ours.value / baseline.value;
                cells << Format(ours.value, unit) << (hasBaseline ? Format(baseline.value, unit) : QStringLiteral("—"))
                      << (hasBaseline ? QString::number(ratio, 'f', 2) : QStringLiteral("—"));
                if (!op.isEmpty()) {
                    ++goals;
                    // Any goal_op other than "<=" is compared as ">=".
                    const bool ok = op == QLatin1String("<=") ? ratio <= goal : ratio >= goal;
                    met += ok;
                    // With a baseline, the goal is a bare ratio. Without one, the goal is a figure
                    // in the row's unit, so it goes through Format.
                    cells << (op == QLatin1String("<=") ? QStringLiteral("≤ ") : QStringLiteral("≥ ")) +
                                 (hasBaseline ? QString::number(goal) : Format(goal, unit))
                          << (ok ? QStringLiteral("yes") : QStringLiteral("no"));
                }
            }
            // Rows without a goal or with a missing figure end short. Padding them to six cells
            // keeps the width loop and the printer from indexing past a row's end.
            while (cells.size() < 6)
                cells << QStringLiteral("—");
            table.append(cells);
        }
    }

    // Widths count UTF-16 units, and µ, ≤, ≥ and — each take one.
    std::vector<int> widths(6, 0);
    for (const QStringList& cells : table)
        for (int c = 0; c < 6; ++c)
            widths[c] = std::max(widths[c], static_cast<int>(cells[c].size()));
    // The first column is left-aligned and the rest are right-aligned, each inside "| " and " |".
    for (int r = 0; r < table.size(); ++r) {
        out << "|";
        for (int c = 0; c < 6; ++c)
            out << " " << (c == 0 ? table[r][c].leftJustified(widths[c]) : table[r][c].rightJustified(widths[c]))
                << " |";
        out << "\n";
        // Below the header comes a Markdown alignment row. widths[c] + 1 dashes plus a colon fill
        // the cell's width + 2 characters: width 4 gives ":-----" or "-----:", with the colon on
        // the side the column is aligned to.
        if (r == 0) {
            out << "|";
            for (int c = 0; c < 6; ++c)
                out << (c == 0 ? QStringLiteral(":") + QString(widths[c] + 1, QLatin1Char('-'))
                               : QString(widths[c] + 1, QLatin1Char('-')) + QStringLiteral(":"))
                    << "|";
            out << "\n";
        }
    }
    out << "\nGoals met: " << met << " of " << goals << (missing ? QStringLiteral(" (rows without figures: %1)").arg(missing) : QString()) << "\n";
    return missing ? 1 : 0;
}
