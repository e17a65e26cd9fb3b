/*
 * Starts a zrparproc-monitor child on a loopback port that the kernel picks, learns that port from
 * the monitor's log, then runs a thread that fetches /metrics once a second until the object is
 * destroyed. The constructor passes the database settings as arguments and a home of its own
 * through ZR_HOME, and it polls the merged log until a "serving" line appears or the process ends.
 * The scraper and the destructor share mutex_, stop_ and stopping_; the counters are atomics, so
 * they are read without the lock. The destructor joins the scraper before it signals the monitor.
 */
#include "ZrBenchMonitor.h"

#include "ZrBench.h"
#include "ZrBenchStore.h"

#include <QCoreApplication>
#include <QStringList>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One GET of /metrics on loopback; true when the answer is 200.
bool GetMetrics(int port)
{
    // SOCK_CLOEXEC keeps this socket out of programs started while it is open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Each recv waits at most 10 s, so a monitor that stops answering counts as a failed scrape
    // instead of holding the scraper thread, and the destructor's join, indefinitely.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection leaves `answer` empty, and the status check below then fails.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t n;
            // Reads until the server closes (the request asks for Connection: close), an error
            // occurs or the timeout fires; only the first 12 bytes decide the result.
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

} // namespace

TZrBenchMonitor::TZrBenchMonitor() : home_(ZrBenchWorkDir() + "bench-monitor")
{
    mkdir(home_.c_str(), 0700);
    const TZrBenchDbSettings& s = ZrBenchDbSettings();
    // The password is the configuration's, as for the daemons.
    const QStringList args{
        QStringLiteral("--listen"),      QStringLiteral("127.0.0.1:0"),   QStringLiteral("--name"),
        QStringLiteral("bench-monitor"), QStringLiteral("--db-host"),     QString::fromStdString(s.host),
        QStringLiteral("--db-port"),     QString::fromStdString(s.port),  QStringLiteral("--db-name"),
        QString::fromStdString(s.db),    QStringLiteral("--db-username"), QString::fromStdString(s.user)};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZR_HOME"), QString::fromStdString(home_));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    const std::string log = home_ + "/monitor.log";
    process_.setStandardOutputFile(QString::fromStdString(log));
    // Listening on port 0 lets the kernel choose a free port, which the monitor reports in its
    // log.
    process_.start(QCoreApplication::applicationDirPath() + QStringLiteral("/zrparproc-monitor"), args);
    if (!process_.waitForStarted(10000))
        throw std::runtime_error("cannot start zrparproc-monitor");
    // Every 50 ms the whole log is read again. The wait ends on either a port or an exited
    // process, so a monitor that dies at start is reported at once instead of after the full
    // minute.
    ZrBenchPoll(
        [&] {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch m;
            if (std::regex_search(text, m, std::regex("serving http://[^ ]*:([0-9]+)/")))
                port_ = std::stoi(m[1]);
            return port_ > 0 || process_.state() == QProcess::NotRunning;
        },
        std::chrono::milliseconds(50), std::chrono::seconds(60), "the monitor did not serve");
    if (port_ <= 0)
        throw std::runtime_error("zrparproc-monitor ended at start: see " + log);
    // The thread starts only after port_ is set, and port_ does not change afterwards.
    scraper_ = std::thread([this] { Scrape(); });
}

void TZrBenchMonitor::Scrape()
{
    // The lock is held only while stopping_ is checked and while waiting, not during the HTTP
    // request.
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        lock.unlock();
        ++(GetMetrics(port_) ? scrapes_ : failed_);
        lock.lock();
        // Each deadline is the previous one plus a second, so request time does not make the
        // schedule drift; a scrape that takes longer than a second makes the next wait_until
        // return at once.
        next += std::chrono::seconds(1);
        // The predicate covers spurious wakeups and a stop that was set before the wait began.
        stop_.wait_until(lock, next, [this] { return stopping_; });
    }
}

TZrBenchMonitor::~TZrBenchMonitor()
{
    if (scraper_.joinable()) {
        {
            // Setting stopping_ under the mutex means the scraper cannot check it and then miss
            // the notification.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        // The join can wait for a scrape that is still in flight, up to its receive timeouts.
        scraper_.join();
    }
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    // The monitor gets 20 s after SIGTERM, then SIGKILL and at most 5 s more.
    if (!process_.waitForFinished(20000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}
