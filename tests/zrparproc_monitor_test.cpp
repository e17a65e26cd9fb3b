// zrparproc-monitor as a real process against the test cluster (a database
// of its own per test): its JSON API with zrparprocd running tasks and only
// the public columns, a login of the monitor kind, the checks every request
// passes, the token off loopback, a database that is down, 100,000 tasks, and
// the pages of the system, a task and a computer in headless chromium; slow
// and greedy clients.
#include "ZrProcessingFixture.h"
#include "ZrRefusingPort.h"
#include "ZrTableLock.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using zr_processing::kLoginPassword;
using zr_processing::kPassword;
using zr_processing::kUser;
using zr_processing::StepTimeout;

// Starts zrparproc-monitor as a child process and checks its HTTP answers, its refusals at
// start-up, its TLS and token rules, its view cache, its bounds on slow clients and, through
// python scripts, its pages. MonitorTest extends the processing fixture. StartMonitor builds the
// command line (a loopback listen address unless the test gives one, then the database arguments),
// ServedPort reads the chosen port back from the process's output, and Request or RawAnswer talks
// to that port. Every process started here is owned by processes_, so that TearDown can signal
// each one before the base fixture's own TearDown runs. THttp keeps status 0 when no answer came
// at all, and many checks use that to tell a closed or unverifiable connection from an HTTP
// refusal. TRawConnection and TDribbler send bytes that httplib would not send: heads that never
// end, chosen source addresses, and half a TLS record.
struct THttp {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    // json::parse throws on a body that is not JSON, such as the empty body of a failed request,
    // so the calling test fails there rather than reading garbage.
    json Json() const { return json::parse(body); }
    // Looks the name up in httplib's header multimap and returns the first match. An absent header
    // reads as the empty string, and the checks that a header is not sent rely on that.
    std::string Header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The processing system's fixture (a database of the test's own, short
// system settings, daemons, posting), plus monitors as processes.
class MonitorTest : public zr_processing::ProcessingSystemTest {
protected:
    // Set in the constructor, so the prefix is already in place when any SetUp runs.
    MonitorTest() { dbPrefix_ = "zrmon_"; }

    void SetUp() override
    {
        // When the base skipped or failed, nothing below may run, because there is no database to
        // point a monitor at.
        ProcessingSystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // An empty ZR_MONITOR_EXE leaves nothing to start. FAIL() returns from SetUp at once, so
        // under CI=true the test fails, and the skip below is reached only outside CI.
        if (std::string(ZR_MONITOR_EXE).empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "no monitor: run the tests through ctest";
            GTEST_SKIP() << "no monitor: run the tests through ctest";
        }
    }

    void TearDown() override
    {
        // Each monitor gets SIGTERM and up to 5 s to exit. Only exit code 66 is treated as a
        // finding here; any other result passes.
        for (auto& process : processes_) {
            process->Signal(SIGTERM);
            // A sanitizer's report ends a program with 66 (its output then
            // says what it found).
            EXPECT_NE(process->WaitForExit(5s), 66) << "a sanitizer reported on a monitor of this test";
        }
        // Cleared before the base TearDown, so every process object is destroyed before the base
        // fixture cleans up.
        processes_.clear();
        ProcessingSystemTest::TearDown();
    }

    // As `login` (with kLoginPassword), or as the database's owner.
    std::vector<std::string> DbArgs(int port, const std::string& login = {}) const
    {
        // No login gives the owner, kUser with kPassword. A login name gives that name with
        // kLoginPassword. The port is the caller's, so a test can point the monitor at a port
        // other than the fixture's port_.
        return {"--db-host",     "127.0.0.1",
                "--db-port",     std::to_string(port),
                "--db-name",     db_,
                "--db-username", login.empty() ? std::string(kUser) : login,
                "--db-password", login.empty() ? kPassword : kLoginPassword};
    }

    ZrTestProcess& Start(std::vector<std::string> args, const std::string& home, const std::string& output)
    {
        // Every monitor of one test shares the home directory Home()/monitor-home, so mkdir fails
        // with EEXIST on later starts; its result is ignored.
        mkdir(home.c_str(), 0700);
        // The process gets only ZR_HOME as its extra environment. The reference returned stays
        // valid while processes_ grows, because the vector moves the unique_ptr and not the
        // process object, and it lasts until TearDown clears the vector.
        processes_.push_back(
            std::make_unique<ZrTestProcess>(args, std::vector<std::string>{"ZR_HOME=" + home}, output));
        return *processes_.back();
    }

    // Starts a monitor on a free loopback port unless `args` say otherwise;
    // its output goes to `output`. It logs in as `login`, or as the owner.
    ZrTestProcess& StartMonitor(std::vector<std::string> args, const std::string& output, int dbPort = 0,
                                const std::string& login = {})
    {
        std::vector<std::string> all = {ZR_MONITOR_EXE};
        if (std::find(args.begin(), args.end(), "--listen") == args.end())
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        all.insert(all.end(), args.begin(), args.end());
        // dbPort 0 means the fixture's own database port. The database arguments always follow the
        // test's own arguments.
        const std::vector<std::string> db = DbArgs(dbPort ? dbPort : port_, login);
        all.insert(all.end(), db.begin(), db.end());
        return Start(all, Home() + "/monitor-home", output);
    }

    // The port the monitor reports in `output`, once it serves; 0 when it
    // does not within the step's time.
    static int ServedPort(const std::string& output)
    {
        int port = 0;
        ZrWaitUntil(
            [&] {
                std::ifstream in(output);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::smatch m;
                if (std::regex_search(text, m, std::regex("serving https?://[^ ]*:([0-9]+)/")))
                    port = std::stoi(m[1]);
                return port > 0;
            },
            StepTimeout);
        // Stays 0 when ZrWaitUntil gives up after StepTimeout, and the callers check for that.
        return port;
    }

    // A monitor serving on loopback with the test's database.
    int Monitor(std::vector<std::string> args = {}, const std::string& login = {})
    {
        // Named after the number of processes this fixture has started so far, so each monitor of
        // a test writes its own log: monitor-0.log, monitor-1.log and so on.
        const std::string output = Home() + "/monitor-" + std::to_string(processes_.size()) + ".log";
        StartMonitor(std::move(args), output, 0, login);
        const int port = ServedPort(output);
        // EXPECT rather than ASSERT, so the caller still gets 0 back and decides what to do. The
        // log is printed when it fails.
        EXPECT_GT(port, 0) << ZrReadFile(output);
        return port;
    }

    // Over HTTPS when `caFile` is given: the server's certificate must be
    // one that file vouches for, for the address 127.0.0.1.
    static THttp Request(int port, const std::string& method, const std::string& path, httplib::Headers headers = {},
                         const std::string& caFile = {})
    {
        httplib::Client client((caFile.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port));
        if (!caFile.empty()) {
            // The TLS client says goodbye on a connection that the server
            // may have closed already.
            std::signal(SIGPIPE, SIG_IGN);
            // Ignoring SIGPIPE is process-wide and stays in force after this request.
            client.set_ca_cert_path(caFile.c_str());
            // With verification on, the request gets no result, and so status 0, in three cases: a
            // certificate the CA file does not vouch for, a plain HTTP server on the port, or a
            // handshake that fails.
            client.enable_server_certificate_verification(true);
        }
        // Both are in seconds: 5 to connect and 10 for each read.
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        // Any method other than GET, POST, PUT, PATCH and DELETE is sent as OPTIONS. The three
        // write methods always carry "{}" as a JSON body.
        httplib::Result result = method == "GET"      ? client.Get(path.c_str(), headers)
                                 : method == "POST"   ? client.Post(path.c_str(), headers, "{}", "application/json")
                                 : method == "PUT"    ? client.Put(path.c_str(), headers, "{}", "application/json")
                                 : method == "PATCH"  ? client.Patch(path.c_str(), headers, "{}", "application/json")
                                 : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                                      : client.Options(path.c_str(), headers);
        THttp answer;
        // No result (connection refused, timed out, TLS failure) leaves status 0 and an empty body
        // and headers.
        if (result) {
            answer.status = result->status;
            answer.body = result->body;
            answer.headers = result->headers;
        }
        return answer;
    }

    static THttp Get(int port, const std::string& path, httplib::Headers headers = {}, const std::string& caFile = {})
    {
        return Request(port, "GET", path, std::move(headers), caFile);
    }

    // Posts one task that runs the test worker with exeParams in the given group. Each id in after
    // is set as a dependence of the new task. Returns the id read from the setup after Post().
    unsigned Post(const std::string& name, const std::string& exeParams, std::uint64_t group,
                  const std::vector<unsigned>& after = {}, const TZrXIniTree* params = nullptr)
    {
        TZrParProcDbTaskSetup task;
        task.SetName(name, "details of " + name);
        task.SetExe(ZR_TEST_WORKER_EXE);
        task.SetExeParams(exeParams);
        task.SetGroupID(group);
        // Given in order, with no check for duplicates; the callers pass ids they have just
        // posted.
        for (const unsigned id : after)
            task.SetTaskDependence(id);
        if (params)
            task.SetParams(params);
        task.Post();
        return task.GetID();
    }

    // Monitors only, in start order; TearDown stops them in that order.
    std::vector<std::unique_ptr<ZrTestProcess>> processes_;
};

// A self-signed certificate for 127.0.0.1 and localhost, and its key (only
// its owner may read it).
void MakeCertificate(const std::string& cert, const std::string& key)
{
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        ZrShellQuote(key) + " -out " + ZrShellQuote(cert) + " >/dev/null 2>&1";
    // ASSERT inside a void helper returns only from the helper. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The monitor refuses a key file that others can read (the "chmod 600" refusal below), so the
    // key is restricted here.
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
}

// Linear search for the first item whose key equals value. at() throws for an item that lacks the
// key, and nullptr means no match, which callers assert against.
const json* FindBy(const json& list, const char* key, const json& value)
{
    for (const json& item : list)
        if (item.at(key) == value)
            return &item;
    return nullptr;
}

// `text` as one segment of a URL's path: every byte but letters, digits,
// "-", "_" and "~" percent-encoded ("." too, so that no client takes ".."
// for a step up).
std::string PathSegment(const std::string& text)
{
    // Each byte is tested as an unsigned char, so every byte of a multibyte UTF-8 character is
    // escaped on its own. For example, "a b/.." becomes "a%20b%2F%2E%2E".
    std::string segment;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            segment += static_cast<char>(c);
        } else {
            char escaped[4];
            // "%XX" is three characters plus the terminating NUL, which exactly fills the
            // four-byte buffer.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            segment += escaped;
        }
    }
    return segment;
}

// A TCP connection to the monitor on 127.0.0.1 from a loopback address of
// the test's choosing: every client on 127.0.0.1 shares that one address.
class TRawConnection {
public:
    TRawConnection(const std::string& from, int port)
    {
        // SOCK_CLOEXEC keeps the descriptor out of processes started later, such as monitors or
        // page scripts.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        // Binding and connecting are tried only when socket() succeeded. Otherwise fd_ is already
        // negative and stays so.
        if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                         connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TRawConnection()
    {
        // Only the SSL object is freed here; fd_ is closed separately after it.
        if (tls_)
            SSL_free(tls_);
        if (fd_ >= 0)
            close(fd_);
    }
    // Not copyable: a copy would close the same descriptor, and free the same SSL object, twice.
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return fd_ >= 0; }

    bool Send(const std::string& bytes)
    {
        // Once StartTls has run, every send goes through SSL_write. Success means the whole string
        // went out in one call.
        if (tls_)
            return SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        // MSG_NOSIGNAL turns a write to a connection the peer closed into a failed send instead of
        // SIGPIPE.
        return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Whether the monitor has closed it (it never writes to the slow ones).
    bool Closed()
    {
        if (fd_ < 0)
            return true;
        // A zero timeout: when nothing is readable, the connection is taken to be still open.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
            return false;
        char byte;
        // Something is readable. A peek of one byte returns 0 for an orderly close and -1 for a
        // reset, and both count as closed. Real data counts as open and is left unread.
        return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // A TLS handshake without checking the certificate (the addresses are
    // what is tested here).
    bool StartTls(SSL_CTX* ctx)
    {
        // The callers' context is made without setting a verify mode, so the handshake completes
        // whatever certificate is presented. SSL_connect returns 1 only for a finished handshake.
        tls_ = SSL_new(ctx);
        SSL_set_fd(tls_, fd_);
        return SSL_connect(tls_) == 1;
    }

    // Everything the monitor sends until it closes the connection (or 10 s
    // pass).
    std::string ReadToEnd()
    {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // Bytes that OpenSSL has already decrypted do not make the socket readable, so
            // SSL_pending is checked first. Without pending bytes, a 10,000 ms poll that times out
            // or fails ends the read with what has been gathered so far.
            if (fd_ < 0 || (!(tls_ && SSL_pending(tls_) > 0) && poll(&p, 1, 10000) <= 0))
                return text;
            const ssize_t got = tls_ ? SSL_read(tls_, buffer, sizeof buffer) : recv(fd_, buffer, sizeof buffer, 0);
            // A read of 0 (closed) or less (error) also ends the read.
            if (got <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    // -1 means no connection: socket, bind or connect failed, or nothing was ever opened.
    int fd_ = -1;
    // Set by StartTls and freed by the destructor; while it is set, Send and ReadToEnd go through
    // it.
    SSL* tls_ = nullptr;
};

// The answer to `head` (a request's line and headers, without the empty
// line that ends them) sent from `from`, over TLS when `tls` is given; empty
// when the monitor closes the connection without one. No body is ever sent.
std::string RawAnswer(const std::string& from, int port, const std::string& head, SSL_CTX* tls = nullptr)
{
    // A fresh connection for each call, closed when this function returns.
    TRawConnection connection(from, port);
    // No connection, or a failed handshake, gives an empty answer, which RawStatus reads as 0.
    if (!connection.Connected() || (tls && !connection.StartTls(tls)))
        return std::string();
    // `head` must already end in "\r\n". Host and "Connection: close" are appended, then the blank
    // line that ends the head; for example, "GET / HTTP/1.1\r\n" goes out as three header lines
    // and a blank line. "Connection: close" lets ReadToEnd stop when the server closes instead of
    // waiting out its 10 s poll.
    connection.Send(head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    return connection.ReadToEnd();
}

// The status of RawAnswer's answer; 0 for none.
int RawStatus(const std::string& from, int port, const std::string& head, SSL_CTX* tls = nullptr)
{
    const std::string answer = RawAnswer(from, port, head, tls);
    std::smatch m;
    // Only an answer that begins with an HTTP/1.1 status line counts. For example, "HTTP/1.1 401
    // Unauthorized\r\n…" gives 401.
    return std::regex_search(answer, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")) ? std::stoi(m[1]) : 0;
}

std::size_t CountClosed(const std::vector<std::unique_ptr<TRawConnection>>& connections)
{
    // Closed() polls without waiting, so the count is a snapshot of this moment.
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->Closed(); }));
}

// Sends one byte every 50 ms on each of `connections` until it goes.
class TDribbler {
public:
    // Members are initialized in declaration order, so stop_ exists before the thread that reads
    // it starts. `connections` is held by reference: it must outlive the dribbler and must not be
    // resized while the thread walks it.
    explicit TDribbler(std::vector<std::unique_ptr<TRawConnection>>& connections)
        : thread_([this, &connections] {
              while (!stop_) {
                  // The result of each send is ignored. A connection the monitor closed just fails
                  // to take the byte, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
                  for (auto& c : connections)
                      c->Send("a");
                  std::this_thread::sleep_for(50ms);
              }
          })
    {
    }
    ~TDribbler()
    {
        // The join waits at most for the current 50 ms sleep and one more round of sends.
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(MonitorTest, ApiShowsComputersTasksTheirGroupsAndOneTask)
{
    ZrAlarm alarm(90);
    StartDaemon("alpha", "server,client");
    // The largest 64-bit value, 18446744073709551615. It checks that a group number passes through
    // the store, the query string and JSON without narrowing.
    const std::uint64_t group = std::numeric_limits<std::uint64_t>::max();
    TZrXIniTree tree;
    // A parameter value that must not appear in any answer below.
    tree.AddString(tree.Root(), "secret", "tree-value-never-shown");
    // first and second share the 64-bit group; second runs after first and exits with status 3.
    // third is in group 7 and waits on second, and the next line waits until it is failed.
    const unsigned first = Post("first", "--progress 5 0 10", group, {}, &tree);
    const unsigned second = Post("second", "--exit 3", group, {first});
    const unsigned third = Post("third", "", 7, {second});
    ASSERT_TRUE(WaitForState(third, "failed"));
    // The monitor runs under the name "watcher" with a login of the monitor kind made for that
    // name, so it appears among the computers itself.
    const int port = Monitor({"--name", "watcher"}, MakeLogin("watcher", {"monitor"}, "watcher"));
    // As a daemon with the server role alone registers.
    Exec("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks) VALUES ('server-only', 0, 4, 0)");

    // One list read, searched by name; each FindBy returns nullptr when the name is missing, and
    // the ASSERT below reports the whole list.
    const json computers = Get(port, "/api/computers").Json();
    const json* alpha = FindBy(computers.at("computers"), "name", "alpha");
    const json* watcher = FindBy(computers.at("computers"), "name", "watcher");
    const json* serverOnly = FindBy(computers.at("computers"), "name", "server-only");
    ASSERT_TRUE(alpha && watcher && serverOnly) << computers.dump();
    EXPECT_EQ(serverOnly->at("type"), "Server");
    // A row of comp_type 0 with max_tasks 0 shows an empty max_tasks, while cores shows "4".
    // Counts come back as strings, and a server's task slots as nothing.
    EXPECT_EQ(serverOnly->at("max_tasks"), "") << "it runs no tasks";
    EXPECT_EQ(serverOnly->at("cores"), "4");
    EXPECT_EQ(alpha->at("max_tasks"), "2");
    EXPECT_EQ(alpha->at("connected"), true);
    EXPECT_EQ(alpha->at("lost"), false);
    EXPECT_EQ(alpha->at("active"), true);
    // A monitor shows only the record's first columns.
    EXPECT_EQ(watcher->at("role"), 2);
    EXPECT_EQ(watcher->at("ip"), "");
    for (const char* column : {"tasks", "cores", "max_tasks", "version"})
        EXPECT_EQ(watcher->at(column), "") << column;
    EXPECT_NE(watcher->at("type"), alpha->at("type"));
    EXPECT_EQ(watcher->at("connected"), true);
    // The leader may be reported only some time after the monitor's first answer, so the list is
    // polled until leader is no longer null.
    EXPECT_TRUE(ZrWaitUntil([&] { return !Get(port, "/api/computers").Json().at("leader").is_null(); }, StepTimeout));
    EXPECT_EQ(Get(port, "/api/computers").Json().at("leader").at("name"), "alpha");

    // The group filter with a group number of all 64 bits, the counts.
    const json inGroup = Get(port, "/api/tasks?group=18446744073709551615").Json();
    // Both tasks of the 64-bit group come back, and the group reads back as the same unsigned
    // value. The finished task shows progress 1.0, although its worker was last given a partial
    // progress.
    ASSERT_EQ(inGroup.at("tasks").size(), 2u) << inGroup.dump();
    EXPECT_EQ(inGroup.at("tasks")[0].at("group").get<std::uint64_t>(), group);
    EXPECT_EQ(inGroup.at("tasks")[0].at("progress"), 1.0);
    EXPECT_EQ(inGroup.at("counts").at("finished"), 1);
    EXPECT_EQ(inGroup.at("counts").at("failed"), 1);
    EXPECT_EQ(inGroup.at("page").at("total"), 2);
    // Repeated state parameters combine: second (failed) and third (failed after it) both match.
    // The later one's reason names second's id.
    const json failed = Get(port, "/api/tasks?state=failed&state=cancelled").Json();
    ASSERT_EQ(failed.at("tasks").size(), 2u);
    EXPECT_THAT(failed.at("tasks")[1].at("reason").get<std::string>(), HasSubstr(std::to_string(second)));
    // Times come back in UTC, marked by a trailing Z.
    EXPECT_THAT(failed.at("tasks")[0].at("created_at").get<std::string>(), ::testing::EndsWith("Z"));

    // One task: its public columns with its owner (the login that posted
    // it), its parents and children. The monitor's one login serves every
    // viewer: nothing private reaches any answer.
    const THttp one = Get(port, "/api/tasks/" + std::to_string(second));
    ASSERT_EQ(one.status, 200);
    const json task = one.Json().at("task");
    EXPECT_EQ(task.at("owner"), kUser);
    EXPECT_EQ(task.at("parents")[0].at("id"), first);
    EXPECT_EQ(task.at("children")[0].at("id"), third);
    // Columns that must not reach any answer. They are checked on the single-task, list and group
    // answers alike.
    const char* privateFields[] = {"details", "block_description", "exe",     "exe_params",
                                   "params",  "output_tail",       "profile", "multithreading"};
    for (const std::string& path :
         {"/api/tasks/" + std::to_string(first), "/api/tasks/" + std::to_string(second),
          std::string("/api/tasks?group=18446744073709551615"), std::string("/api/groups/18446744073709551615")}) {
        const THttp answer = Get(port, path);
        ASSERT_EQ(answer.status, 200) << path;
        const json body = answer.Json();
        // A single-task answer has "task" and a list has "tasks". Both are made into one array so
        // that the same loop checks them.
        const json tasks = body.contains("task") ? json::array({body.at("task")}) : body.at("tasks");
        for (const json& t : tasks)
            for (const char* field : privateFields)
                EXPECT_FALSE(t.contains(field)) << path << " shows " << field;
        // Besides the keys, the raw body must not contain any of the private values, whatever key
        // they might appear under.
        for (const char* text : {"tree-value-never-shown", "details of ", "--progress 5", "--exit 3", "zr_test_worker"})
            EXPECT_THAT(answer.body, Not(HasSubstr(text))) << path;
    }

    const json groups = Get(port, "/api/groups").Json();
    // Group 7 comes before the 64-bit group, so groups sort as unsigned numbers; a signed
    // comparison would put the all-ones value first.
    ASSERT_EQ(groups.at("groups").size(), 2u);
    EXPECT_EQ(groups.at("groups")[0].at("group"), 7);
    EXPECT_EQ(groups.at("groups")[1].at("group").get<std::uint64_t>(), group);
    // Group 7's one task has a parent outside the group. The parent is marked in_group false, and
    // its state is given.
    const json deps = Get(port, "/api/groups/7").Json();
    ASSERT_EQ(deps.at("tasks").size(), 1u);
    EXPECT_EQ(deps.at("tasks")[0].at("parents")[0].at("id"), second);
    EXPECT_EQ(deps.at("tasks")[0].at("parents")[0].at("state"), "failed");
    EXPECT_EQ(deps.at("tasks")[0].at("parents")[0].at("in_group"), false);

    // Bad parameters give 400, unknown ids and paths 404. 18446744073709551616 is one past 64
    // bits, 4294967296 one past 32 bits, 201 one past the largest page size accepted here, and
    // page 0 comes before the first page.
    struct TWrong {
        const char* path;
        int status;
    } wrong[] = {
        {"/api/tasks?state=bogus", 400}, {"/api/tasks?group=18446744073709551616", 400},
        {"/api/tasks?page=0", 400},      {"/api/tasks?per_page=201", 400},
        {"/api/tasks/4294967296", 400},  {"/api/tasks/999999", 404},
        {"/api/nothing", 404},           {"/nothing.js", 404},
    };
    for (const TWrong& w : wrong) {
        const THttp answer = Get(port, w.path);
        EXPECT_EQ(answer.status, w.status) << w.path;
        // Only API paths must answer in JSON with a message; the 404 for a static file may have
        // any body.
        if (std::string(w.path).rfind("/api/", 0) == 0) {
            EXPECT_TRUE(answer.Json().contains("message")) << w.path;
        }
    }
}

TEST_F(MonitorTest, RegistersAsAMonitorWhileItRunsAndOneNameOnce)
{
    ZrAlarm alarm(60);
    const std::string output = Home() + "/first.log";
    // Started through StartMonitor rather than Monitor, so that the process handle is kept for the
    // SIGTERM at the end.
    ZrTestProcess& monitor = StartMonitor({"--name", "watch"}, output);
    ASSERT_GT(ServedPort(output), 0) << ZrReadFile(output);
    // A monitor's row in computers has comp_type 2.
    EXPECT_EQ(Value("SELECT comp_type FROM zrpp.computers WHERE name = 'watch'").toInt(), 2);
    // The heartbeat must change within 5 s, which shows that the monitor keeps updating its row
    // while it runs.
    const QVariant before = Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'watch'");
    EXPECT_TRUE(
        ZrWaitUntil([&] { return Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'watch'") != before; }, 5s));

    // A second monitor under a name a running monitor holds exits with code 3 and names the clash
    // in its output.
    ZrTestProcess& second = StartMonitor({"--name", "watch"}, Home() + "/second.log");
    EXPECT_EQ(second.WaitForExit(StepTimeout), 3);
    EXPECT_THAT(ZrReadFile(Home() + "/second.log"), HasSubstr("another monitor named \"watch\""));
    // A client's name is never taken, even when it is gone.
    Exec("INSERT INTO zrpp.computers (name, comp_type) VALUES ('client-gone', 1)");
    // A row of comp_type 1 with no heartbeat: even a client with no live process behind it keeps
    // its name from a monitor.
    ZrTestProcess& third = StartMonitor({"--name", "client-gone"}, Home() + "/third.log");
    EXPECT_EQ(third.WaitForExit(StepTimeout), 3);
    // A login the database refuses stops it at once, saying why: a monitor
    // login bound to another name, and a login of another kind.
    const struct {
        // Each case pairs a login with the words the database's refusal must contain.
        std::string login;
        const char* databaseSays;
    } refused[] = {
        {MakeLogin("elsewhere", {"monitor"}, "elsewhere"), "is not bound to it"},
        {MakeLogin("node", {"computer"}, "refused"), "it is not of the monitor kind"},
    };
    // Each refused login writes its own log, named after the login, so the messages of the two
    // cases cannot mix.
    for (const auto& r : refused) {
        const std::string refusedOutput = Home() + "/refused-" + r.login + ".log";
        ZrTestProcess& refusedMonitor = StartMonitor({"--name", "refused"}, refusedOutput, 0, r.login);
        EXPECT_EQ(refusedMonitor.WaitForExit(StepTimeout), 3) << r.login;
        const std::string said = ZrReadFile(refusedOutput);
        EXPECT_THAT(said, HasSubstr("refuses the login " + r.login + " for the monitor refused")) << said;
        EXPECT_THAT(said, HasSubstr(r.databaseSays)) << said;
    }

    // SIGTERM is a clean stop: exit code 0, and the monitor clears its heartbeat on the way out.
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(StepTimeout), 0);
    // The row stays, with a NULL heartbeat.
    EXPECT_TRUE(Value("SELECT heartbeat FROM zrpp.computers WHERE name = 'watch'").isNull());
}

TEST_F(MonitorTest, EveryViewerOfASecondGetsTheSameAnswer)
{
    ZrAlarm alarm(60);
    const int port = Monitor();
    // One waiting task in group 1, inserted directly into the store. Every viewer below asks for
    // that group.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
         "group_id, multithreading, profile, owner_name, owner_login, state) VALUES "
         "(1, 'a', '', '', '/bin/true', '', '', 0, 1, 0, '', 'tester', current_user, 'waiting')");
    std::vector<std::future<THttp>> viewers;
    // Eight viewers ask for the same view at once, each on its own thread and connection.
    for (int i = 0; i < 8; ++i)
        viewers.push_back(std::async(std::launch::async, [port] { return Get(port, "/api/tasks?group=1"); }));
    std::set<std::string> answers;
    for (auto& viewer : viewers)
        answers.insert(viewer.get().Json().at("updated_at").get<std::string>());
    // One query set served them all (two when a second ended in between).
    EXPECT_LE(answers.size(), 2u);
    // The latest of those times is the largest string, since the timestamps share one format.
    // Within 3 s a fresh request must show a newer one, so a shared answer is not kept forever.
    EXPECT_TRUE(
        ZrWaitUntil([&] { return Get(port, "/api/tasks?group=1").Json().at("updated_at") != *answers.rbegin(); }, 3s));
}

TEST_F(MonitorTest, EveryRequestIsCheckedAndNothingIsWritten)
{
    ZrAlarm alarm(60);
    const int port = Monitor();
    // The monitor's port as a Host suffix, for example ":41237".
    const std::string p = ":" + std::to_string(port);
    // Loopback names with the monitor's port are accepted. Any other name, a wrong port or a
    // look-alike name gets 403. A Host without a port means port 80, so it passes only if the
    // monitor happens to listen there.
    struct THost {
        std::string host;
        int status;
    } hosts[] = {
        {"127.0.0.1" + p, 200},
        {"localhost" + p, 200},
        {"[::1]" + p, 200},
        {"evil.example" + p, 403},
        {"127.0.0.1:1", 403},
        {"localhost.evil.example" + p, 403},
        {"127.0.0.1", port == 80 ? 200 : 403},
    };
    // Every request goes to the same loopback socket; only the Host header differs.
    for (const THost& h : hosts)
        EXPECT_EQ(Get(port, "/api/computers", {{"Host", h.host}}).status, h.status) << h.host;

    // A page request with an Origin from elsewhere still gets the page, with a strict
    // Content-Security-Policy and no CORS allow header.
    const THttp page = Get(port, "/", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.Header("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_THAT(page.Header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(Get(port, "/monitor.js").Header("Content-Type"), "text/javascript; charset=utf-8");
    // A request the browser marks as cross-site is refused even from loopback.
    EXPECT_EQ(Get(port, "/api/computers", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);

    // Every write method and OPTIONS, on API and page paths, gets 405 with "Allow: GET, HEAD" and
    // no CORS header. Request sends "{}" as the body for POST, PUT and PATCH.
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        for (const char* path : {"/api/tasks", "/api/tasks/1", "/"}) {
            const THttp answer = Request(port, method, path, {{"Origin", "http://evil.example"}});
            EXPECT_EQ(answer.status, 405) << method << " " << path;
            EXPECT_EQ(answer.Header("Allow"), "GET, HEAD");
            EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "");
        }
}

TEST_F(MonitorTest, OffLoopbackItServesOnlyOverTlsWithATokenAndAKeyFromOwnerOnlyFiles)
{
    ZrAlarm alarm(60);
    // 27 characters, inside the 16 to 1024 characters the monitor accepts.
    const std::string token = "abcdefghijklmnop-0123456789";
    const std::string good = Home() + "/token";
    // Written with a trailing newline. The bearer header below carries no newline and is still
    // accepted, so the newline at the end of the file is not part of the token.
    ZrWriteFile(good, token + "\n");
    chmod(good.c_str(), 0600);
    const std::string readable = Home() + "/token-readable";
    ZrWriteFile(readable, token);
    // The same token, but readable by others: refused with a hint to chmod 600.
    chmod(readable.c_str(), 0644);
    const std::string tooShort = Home() + "/token-short";
    // 5 characters, below the minimum length.
    ZrWriteFile(tooShort, "short");
    chmod(tooShort.c_str(), 0600);
    const std::string cert = Home() + "/cert.pem";
    const std::string key = Home() + "/key.pem";
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(cert, key));
    const std::string otherCert = Home() + "/other-cert.pem";
    const std::string otherKey = Home() + "/other-key.pem";
    // A second, unrelated pair. Its key does not match cert, and as a CA file it does not vouch
    // for cert.
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(otherCert, otherKey));
    const std::string readableKey = Home() + "/key-readable.pem";
    // The right key, but with mode 0644.
    ZrWriteFile(readableKey, ZrReadFile(key));
    chmod(readableKey.c_str(), 0644);
    const std::string notAKey = Home() + "/not-a-key.pem";
    // A certificate in the key's place, so the file holds no private key.
    ZrWriteFile(notAKey, ZrReadFile(cert));
    chmod(notAKey.c_str(), 0600);

    const std::vector<std::string> offLoopback = {"--listen", "0.0.0.0:0"};
    const std::vector<std::string> withToken = {"--listen", "0.0.0.0:0", "--token-file", good};
    // Takes `args` by value and appends `more`, so each case extends a base list without changing
    // it.
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Each case gives the arguments, words the output must contain, and the exit code: 3 unless
    // stated, 2 when --tls-key is left out.
    struct TRefused {
        std::vector<std::string> args;
        const char* says;
        int code = 3;
    } refused[] = {
        {offLoopback, "without an access token"},
        {with(offLoopback, {"--token-file", readable}), "chmod 600"},
        {with(offLoopback, {"--token-file", tooShort}), "16 to 1024 characters"},
        {with(offLoopback, {"--token-file", Home() + "/missing"}), "not used"},
        // The token would cross the network in clear text.
        {withToken, "without TLS"},
        {with(offLoopback, {"--tls-cert", cert, "--tls-key", key}), "without an access token"},
        {with(withToken, {"--tls-cert", cert, "--tls-key", readableKey}), "chmod 600"},
        {with(withToken, {"--tls-cert", cert, "--tls-key", otherKey}), "is not the key of the certificate"},
        {with(withToken, {"--tls-cert", cert, "--tls-key", notAKey}), "no unencrypted PEM private key"},
        {with(withToken, {"--tls-cert", Home() + "/missing", "--tls-key", key}), "certificate file is not used"},
        {with(withToken, {"--tls-cert", cert}), "--tls-key", 2},
    };
    // One log path, deleted before each case, so the words cannot come from the case before.
    for (const TRefused& r : refused) {
        const std::string output = Home() + "/refused.log";
        unlink(output.c_str());
        ZrTestProcess& monitor = StartMonitor(r.args, output);
        EXPECT_EQ(monitor.WaitForExit(StepTimeout), r.code) << r.says;
        const std::string said = ZrReadFile(output);
        EXPECT_THAT(said, HasSubstr(r.says));
        // Whatever the refusal, the token itself never appears in the output.
        EXPECT_THAT(said, Not(HasSubstr(token)));
    }

    const std::string output = Home() + "/served.log";
    StartMonitor(with(withToken, {"--tls-cert", cert, "--tls-key", key}), output);
    const int port = ServedPort(output);
    ASSERT_GT(port, 0) << ZrReadFile(output);
    std::smatch m;
    const std::string said = ZrReadFile(output);
    // The served output gives a one-time login URL over https with a hexadecimal code, which is
    // taken from it here.
    ASSERT_TRUE(std::regex_search(said, m, std::regex("https://[^ ]*/login\\?code=([0-9a-f]+)"))) << said;
    const std::string code = m[1];
    EXPECT_THAT(said, Not(HasSubstr(token)));
    // No plain http URL is printed when TLS is on.
    EXPECT_THAT(said, Not(HasSubstr("http://")));

    // Nothing is answered in clear text, not even to the right token.
    EXPECT_EQ(Get(port, "/api/computers", {{"Authorization", "Bearer " + token}}).status, 0);
    // A plain request to the TLS port gets no HTTP answer at all (status 0), even with the right
    // token. Over TLS, the API and the page both give 401 without a token, and so does a token
    // with one character too many.
    EXPECT_EQ(Get(port, "/api/computers", {}, cert).status, 401);
    EXPECT_EQ(Get(port, "/", {}, cert).status, 401);
    EXPECT_EQ(Get(port, "/api/computers", {{"Authorization", "Bearer " + token + "x"}}, cert).status, 401);
    EXPECT_EQ(Get(port, "/api/computers", {{"Authorization", "Bearer " + token}}, cert).status, 200);
    // It presents the certificate given, not one that another CA vouches for.
    EXPECT_EQ(Get(port, "/api/computers", {{"Authorization", "Bearer " + token}}, otherCert).status, 0);
    // Verified against the other certificate, the handshake fails (status 0). With the right
    // token, a write still gets 405.
    EXPECT_EQ(Request(port, "POST", "/api/tasks", {{"Authorization", "Bearer " + token}}, cert).status, 405);

    // The code is traded for a session cookie and a 303 redirect. The cookie is HttpOnly,
    // SameSite=Strict and Secure.
    const THttp login = Get(port, "/login?code=" + code, {}, cert);
    EXPECT_EQ(login.status, 303);
    const std::string cookie = login.Header("Set-Cookie");
    EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
    EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
    EXPECT_THAT(cookie, HasSubstr("; Secure"));
    EXPECT_EQ(Get(port, "/login?code=" + code, {}, cert).status, 401) << "a login URL works once";
    // Only the name=value part before the first ";" of Set-Cookie is sent back.
    const THttp api = Get(port, "/api/computers", {{"Cookie", cookie.substr(0, cookie.find(';'))}}, cert);
    EXPECT_EQ(api.status, 200);
    EXPECT_TRUE(api.Json().contains("computers")) << api.body;
    // The cookie's name is zrparproc_monitor_ followed by the port. A wrong value under that name
    // is refused.
    EXPECT_EQ(
        Get(port, "/api/computers", {{"Cookie", "zrparproc_monitor_" + std::to_string(port) + "=wrong"}}, cert).status,
        401);
}

TEST_F(MonitorTest, WhileTheDatabaseIsDownThePageStaysAndTheApiSaysSo)
{
    ZrAlarm alarm(60);
    // The monitor is given refusing.Port() as its database port, so it has to start and serve with
    // no database connection.
    TZrRefusingPort refusing;
    const std::string output = Home() + "/down.log";
    StartMonitor({}, output, refusing.Port());
    const int port = ServedPort(output);
    ASSERT_GT(port, 0) << ZrReadFile(output);
    // The page needs no database and is served anyway.
    EXPECT_EQ(Get(port, "/").status, 200);
    const THttp answer = Get(port, "/api/tasks");
    EXPECT_EQ(answer.status, 503);
    // 503, with the error named database_unavailable for the page to show.
    EXPECT_EQ(answer.Json().at("error"), "database_unavailable");
    // The database password does not appear in the output, not even in connection errors.
    EXPECT_THAT(ZrReadFile(output), Not(HasSubstr(kPassword)));
}

// After an outage the monitor comes back to the database of its command
// line, not to the one of its configuration (which names no server here).
TEST_F(MonitorTest, AfterAnOutageItReconnectsToTheDatabaseItWasGiven)
{
    ZrAlarm alarm(60);
    const int port = Monitor();
    ASSERT_EQ(Get(port, "/api/tasks").status, 200);
    // Run as superuser on the postgres database: new connections to the test database are
    // forbidden, and its existing sessions, the monitor's among them, are ended.
    ASSERT_TRUE(SuperuserSql("ALTER DATABASE " + db_ +
                                 " ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid) "
                                 "FROM pg_stat_activity WHERE datname = '" +
                                 db_ + "';",
                             "postgres"));
    // The monitor notices that its connection is gone and answers 503.
    EXPECT_TRUE(ZrWaitUntil([&] { return Get(port, "/api/tasks").status == 503; }, StepTimeout));
    ASSERT_TRUE(SuperuserSql("ALTER DATABASE " + db_ + " ALLOW_CONNECTIONS true;", "postgres"));
    // Once connections are allowed again, the monitor has to reconnect with the host, port and
    // database name from its command line.
    EXPECT_TRUE(ZrWaitUntil([&] { return Get(port, "/api/tasks").status == 200; }, StepTimeout))
        << "the monitor did not come back to its database";
}

TEST_F(MonitorTest, ARefreshAtAHundredThousandTasksStaysWithinItsPage)
{
    ZrAlarm alarm(120);
    // 100,000 tasks in group 5, inserted in one statement, each with 100 bytes of params. Every
    // tenth is failed (10,000 in all) and the rest finished.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
         "group_id, multithreading, profile, owner_name, owner_login, state) "
         "SELECT g, 'task ' || g, '', '', '/bin/true', '', repeat('p', 100), 0, 5, 0, '', 'tester', current_user, "
         "CASE WHEN g % 10 = 0 THEN 'failed' ELSE 'finished' END FROM generate_series(1, 100000) g");
    // Task 100000 depends on each of the other 99,999 tasks.
    Exec("INSERT INTO zrpp.task_edges (parent, child) SELECT g, 100000 FROM generate_series(1, 99999) g");
    const int port = Monitor();
    // Each view gives the items expected on its page and the total reported. 50 is the page size
    // when none is asked for. Page 500 at 200 per page is the last full page (items 99,801 to
    // 100,000), and failed page 200 at 50 is the last one (9,951 to 10,000). Page 201 is past the
    // end: empty, but still 200.
    struct TView {
        std::string path;
        std::size_t items;
        long long total;
    } views[] = {
        {"/api/tasks", 50, 100000},
        {"/api/tasks?per_page=200&page=500", 200, 100000},
        {"/api/tasks?state=failed&page=200", 50, 10000},
        {"/api/tasks?state=failed&page=201", 0, 10000},
        {"/api/groups/5?page=2000", 50, 100000},
        {"/api/groups", 1, 1},
    };
    for (const TView& v : views) {
        const THttp answer = Get(port, v.path);
        ASSERT_EQ(answer.status, 200) << v.path << ": " << answer.body;
        const json body = answer.Json();
        const json& list = body.contains("tasks") ? body.at("tasks") : body.at("groups");
        EXPECT_EQ(list.size(), v.items) << v.path;
        EXPECT_EQ(body.at("page").at("total"), v.total) << v.path;
        // Every page stays under 100 KiB, however many tasks the store holds.
        EXPECT_LT(answer.body.size(), 100u * 1024) << v.path;
    }
    // The task that waits for 99,999 others lists only some of them.
    const json last = Get(port, "/api/tasks/100000").Json().at("task");
    // parents_total counts all 99,999 parents, while the list itself holds at most 100.
    EXPECT_EQ(last.at("parents_total"), 99999);
    EXPECT_LE(last.at("parents").size(), 100u);
}

// Connections that dribble their head byte by byte hold their places only
// until the deadline over the whole head (the TLS handshake too), however
// often they send; and only as many from one address, and from all, as the
// bounds allow, so that clients from other addresses are answered meanwhile.
TEST_F(MonitorTest, SlowClientsAreClosedAtTheHeadDeadlineAndHeldOffByAddress)
{
    ZrAlarm alarm(120);
    const std::string cert = Home() + "/cert.pem";
    const std::string key = Home() + "/key.pem";
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(cert, key));
    // A client context with default settings, used for raw handshakes to the monitor and freed
    // with SSL_CTX_free when the test ends.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsClient(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // A TLS client writes to connections that the monitor closed at once.
    std::signal(SIGPIPE, SIG_IGN);
    // opening is sent once, then the dribbler adds one byte every 50 ms. tls is null for plain
    // HTTP; otherwise the page requests below first complete a TLS handshake.
    struct TCase {
        const char* what;
        std::vector<std::string> args;
        std::string opening; // then one byte every 50 ms
        // Used only for the page requests (RawStatus); the slow connections send their opening as
        // raw bytes.
        SSL_CTX* tls;
    } cases[] = {
        {"a request's head", {}, "GET /api/computers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", nullptr},
        // A TLS record of 512 bytes that never completes.
        {"a TLS handshake",
         {"--tls-cert", cert, "--tls-key", key},
         std::string("\x16\x03\x01\x02\x00", 5),
         tlsClient.get()},
    };
    // A complete request line; RawAnswer adds Host, "Connection: close" and the blank line.
    const std::string page = "GET / HTTP/1.1\r\n";
    for (const TCase& c : cases) {
        // A head deadline of 2000 ms, at most 8 connections from one address, and 12 from all
        // addresses together. The name differs between the plain and TLS monitors.
        std::vector<std::string> args = {"--name",
                                         std::string("slow-") + (c.tls ? "tls" : "plain"),
                                         "--head-deadline-ms",
                                         "2000",
                                         "--max-connections-per-address",
                                         "8",
                                         "--max-connections",
                                         "12"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int port = Monitor(args);
        ASSERT_GT(port, 0);
        std::vector<std::unique_ptr<TRawConnection>> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<TRawConnection>("127.0.0.1", port));
            ASSERT_TRUE(slow.back()->Connected()) << c.what;
            slow.back()->Send(c.opening);
        }
        // Dribbles only to the 20 in slow, until the end of this iteration.
        const TDribbler dribbler(slow);
        // Past the bound of their address they are closed at once.
        EXPECT_TRUE(ZrWaitUntil([&] { return CountClosed(slow) >= 12; }, StepTimeout)) << c.what;
        // 8 are held from one address, so 12 of the 20 are closed at once: exactly 12, no more.
        EXPECT_EQ(CountClosed(slow), 12u) << c.what;
        // The 8 held connections leave 4 of the 12 places overall, so other addresses are still
        // answered.
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
            EXPECT_EQ(RawStatus(from, port, page, c.tls), 200) << c.what << " from " << from;
        EXPECT_EQ(RawStatus("127.0.0.1", port, page, c.tls), 0) << c.what;
        // The bound of all: four more slow ones from another address fill it.
        std::vector<std::unique_ptr<TRawConnection>> more;
        for (int i = 0; i < 4; ++i) {
            more.push_back(std::make_unique<TRawConnection>("127.0.0.9", port));
            more.back()->Send(c.opening);
        }
        EXPECT_EQ(CountClosed(more), 0u) << c.what;
        // With all 12 places taken, even an address with no connections of its own gets no answer.
        EXPECT_EQ(RawStatus("127.0.0.2", port, page, c.tls), 0) << c.what;
        // At the deadline every slow one is closed, although it kept sending.
        EXPECT_TRUE(ZrWaitUntil([&] { return CountClosed(slow) == 20 && CountClosed(more) == 4; }, StepTimeout))
            << c.what;
        // By the 2000 ms deadline all 24 are closed, although the 20 kept sending a byte every 50
        // ms. Places are free again, so both addresses are answered.
        EXPECT_EQ(RawStatus("127.0.0.1", port, page, c.tls), 200) << c.what;
        EXPECT_EQ(RawStatus("127.0.0.2", port, page, c.tls), 200) << c.what;
    }
}

// The token is checked on the request's head: the answer comes before any
// body is sent, and without the database, whose task table another session
// holds locked meanwhile (a view would wait for it).
TEST_F(MonitorTest, WithoutTheTokenARequestIsRefusedBeforeItsBodyAndAnyDatabaseWork)
{
    ZrAlarm alarm(60);
    const std::string token = "abcdefghijklmnop-0123456789";
    const std::string tokenFile = Home() + "/token";
    ZrWriteFile(tokenFile, token + "\n");
    chmod(tokenFile.c_str(), 0600);
    const int port = Monitor({"--token-file", tokenFile});
    ASSERT_GT(port, 0);
    // Another session holds the task table locked for the rest of the test. A request that reached
    // the table would wait on the lock, so each status below shows which requests are answered
    // without it.
    const TZrTableLock lock({QStringLiteral("127.0.0.1"), port_, QString::fromStdString(db_),
                             QString::fromLatin1(kUser), QString::fromLatin1(kPassword)},
                            QStringLiteral("zrpp.tasks"));
    ASSERT_TRUE(lock.Held()) << lock.Problem();
    // A cookie under the right name with a wrong value.
    const std::string cookie = "Cookie: zrparproc_monitor_" + std::to_string(port) + "=wrong-wrong-wrong\r\n";
    // No body is ever sent, so an answer to a head that announces 60,000 bytes, or a chunked body,
    // shows that the monitor did not wait for the body. Every head without the right token gets
    // 401, whatever its method or size.
    const struct {
        std::string head;
        int status;
    } requests[] = {
        {"GET /api/tasks HTTP/1.1\r\n", 401},
        {"GET /api/tasks/1 HTTP/1.1\r\n" + cookie, 401},
        {"GET /api/groups HTTP/1.1\r\nAuthorization: Bearer " + token + "x\r\nContent-Length: 60000\r\n", 401},
        {"POST /api/tasks HTTP/1.1\r\nContent-Length: 60000\r\n", 401},
        // Over the payload limit: refused for the token before its size.
        {"PUT /api/tasks HTTP/1.1\r\nContent-Length: 100000000\r\n", 401},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 401},
        // With the token, a request that needs no database is answered.
        {"GET /monitor.js HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n", 200},
        {"POST /api/tasks HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 60000\r\n", 405},
        // The bounds of a request hold for every request.
        {"GET / HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 70000\r\n", 413},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n", 431},
        {"GET http://127.0.0.1/ HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n", 400},
    };
    // The head is cut to 100 characters in messages, because one of them is over 20,000 bytes
    // long.
    for (const auto& r : requests)
        EXPECT_EQ(RawStatus("127.0.0.1", port, r.head), r.status) << r.head.substr(0, 100);
    // HEAD: the length that GET would get, without the body.
    const std::string head = RawAnswer("127.0.0.1", port, "HEAD / HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n");
    // HEAD for the page, with the token.
    std::smatch m;
    // The status line, any headers, then a Content-Length of at least 1: the length GET would
    // have.
    ASSERT_TRUE(std::regex_search(head, m, std::regex("^HTTP/1\\.1 200 (.|\r\n)*Content-Length: ([1-9][0-9]*)\r\n")))
        << head;
    // The answer ends at the blank line after the headers, so no body followed.
    EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
}

// Answers are kept within the bytes given, the least recently used view
// forgotten first; many different views never make the monitor refuse.
TEST_F(MonitorTest, TheViewCacheKeepsRecentViewsWithinItsBytesAndRefusesNoViewer)
{
    ZrAlarm alarm(90);
    // Answers of about 7 KB each (a name about as long as a post allows and
    // a reason, which a computer writes): two fit in 16,384 bytes, three do
    // not. Task 4's longer reason makes its answer larger than the cache.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
         "group_id, multithreading, profile, owner_name, owner_login, state) "
         "SELECT g, repeat(chr(96 + g), 4000), '', '', '/bin/true', '', '', "
         "0, 1, 0, '', 'tester', current_user, 'waiting' FROM generate_series(1, 4) g");
    Exec("UPDATE zrpp.tasks SET reason = repeat('r', CASE WHEN id = 4 THEN 120000 ELSE 3000 END)");
    // A 600,000 ms age means nothing expires during the test, so only the 16,384-byte bound makes
    // the cache forget views.
    const int port = Monitor({"--view-cache-bytes", "16384", "--view-max-age-ms", "600000"});
    ASSERT_GT(port, 0);
    // The priority in one task's answer, or -1 when the request failed.
    const auto priority = [port](int id) {
        const THttp answer = Get(port, "/api/tasks/" + std::to_string(id));
        EXPECT_EQ(answer.status, 200) << id;
        return answer.status == 200 ? answer.Json().at("task").at("priority").get<int>() : -1;
    };
    // Task 1, then 2, then 1 again: both answers fit, and task 2 is now the least recently used.
    EXPECT_EQ(priority(1), 0);
    EXPECT_EQ(priority(2), 0);
    EXPECT_EQ(priority(1), 0);
    // Kept answers still show the old priority; computed ones the new.
    Exec("UPDATE zrpp.tasks SET priority = 7");
    // Each step depends on the one before. After task 3, the cache holds 1 and 3, so 1 is still
    // the old answer, and 2 has to be computed again.
    const struct {
        int id;
        int priority;
    } after[] = {
        {3, 7}, // computed: 2, used least recently, is forgotten
        {1, 0}, // kept
        {2, 7}, // computed again
    };
    for (const auto& a : after)
        EXPECT_EQ(priority(a.id), a.priority) << a.id;
    // An answer larger than all the bytes is still given whole.
    for (int i = 0; i < 2; ++i) {
        // Read twice: it is larger than the cache and is not kept, yet each time it comes back
        // whole.
        const THttp big = Get(port, "/api/tasks/4");
        ASSERT_EQ(big.status, 200);
        EXPECT_EQ(big.Json().at("task").at("reason").get<std::string>().size(), 120000u);
    }
    // 300 different views, from four viewers at once.
    std::vector<std::future<std::vector<int>>> viewers;
    // Four viewers split pages 1 to 300 with a stride of 4 (viewer 0 gets 1, 5, 9 and so on). Only
    // four tasks exist, so most pages are empty, and every one must still be 200.
    for (int v = 0; v < 4; ++v)
        viewers.push_back(std::async(std::launch::async, [port, v] {
            std::vector<int> statuses;
            for (int page = 1 + v; page <= 300; page += 4)
                statuses.push_back(Get(port, "/api/tasks?per_page=1&page=" + std::to_string(page)).status);
            return statuses;
        }));
    for (auto& viewer : viewers)
        for (int status : viewer.get())
            EXPECT_EQ(status, 200);
}

// A long name is cut (by characters, with a marker) where tasks are listed,
// and whole in the task's own answer.
TEST_F(MonitorTest, LongTaskNamesAreCutInListsAndWholeInTheTasksAnswer)
{
    ZrAlarm alarm(60);
    const std::string huge(4096, 'x'); // as long as a post allows
    // 300 two-byte characters: 600 bytes, but 300 characters.
    const std::string wide = [] {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += "\xc3\xa9"; // é
        return text;
    }();
    const std::string marker = "\xe2\x80\xa6";
    // Names of 4096, 256, 257 and 300 characters. Up to 256 characters pass uncut; longer names
    // are cut to 256 characters plus the marker, counted in characters, so the two-byte name keeps
    // 256 whole characters.
    const std::vector<std::string> names = {huge, std::string(256, 'y'), std::string(257, 'z'), wide};
    for (std::size_t i = 0; i < names.size(); ++i)
        Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
             "group_id, multithreading, profile, owner_name, owner_login, state) VALUES "
             "(?, ?, '', '', '/bin/true', '', '', 0, 9, 0, '', 'tester', current_user, 'waiting')",
             {static_cast<int>(i + 1), QString::fromStdString(names[i])});
    // Task 5 has parents 1 and 3, the two long ASCII names that get cut, so its parent list must
    // show the cut forms too.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
         "group_id, multithreading, profile, owner_name, owner_login, state) VALUES "
         "(5, 'after', '', '', '/bin/true', '', '', 0, 9, 0, '', 'tester', current_user, 'waiting')");
    Exec("INSERT INTO zrpp.task_edges (parent, child) VALUES (1, 5), (3, 5)");
    std::string wideCut;
    for (int i = 0; i < 256; ++i)
        wideCut += "\xc3\xa9";
    // The names expected in lists, in the order of ids 1 to 4.
    const std::string listed[] = {std::string(256, 'x') + marker, std::string(256, 'y'), std::string(256, 'z') + marker,
                                  wideCut + marker};
    const int port = Monitor();
    ASSERT_GT(port, 0);
    for (const char* path : {"/api/tasks?group=9", "/api/groups/9"}) {
        const THttp answer = Get(port, path);
        ASSERT_EQ(answer.status, 200) << path;
        const json tasks = answer.Json().at("tasks");
        ASSERT_EQ(tasks.size(), 5u) << path;
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(tasks[i].at("name"), listed[i]) << path << " " << i;
        // Five tasks in under 4096 bytes: not even one whole 4096-character name reached the list.
        EXPECT_LT(answer.body.size(), 4096u) << path;
    }
    const json child = Get(port, "/api/tasks/5").Json().at("task");
    ASSERT_EQ(child.at("parents").size(), 2u);
    EXPECT_EQ(child.at("parents")[0].at("name"), listed[0]);
    EXPECT_EQ(child.at("parents")[1].at("name"), listed[2]);
    // Each task's own answer holds its full name.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json task = Get(port, "/api/tasks/" + std::to_string(i + 1)).Json().at("task");
        EXPECT_EQ(task.at("name"), names[i]) << i;
    }
    EXPECT_EQ(Get(port, "/api/tasks/1").Json().at("task").at("children")[0].at("name"), "after");
}

// A task's answer has its attempts (the newest first, without their
// output), parents and children; a computer's, found by any name, has its
// drain, the tasks running on it and its latest ends, the newest first and
// bounded. A name no computer has, or none could have, is 404; the pages of
// both are served at their own paths.
TEST_F(MonitorTest, TaskAndComputerAnswersShowAttemptsRelativesAndDrainsByAnyName)
{
    ZrAlarm alarm(60);
    // A name with markup and a slash, which has to come through the path encoding and back.
    const std::string drained = "lab <b>7</b>/rack";
    // Disabled, with a fresh heartbeat, drained with a reason and a kind.
    Exec("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks, enabled, heartbeat, drain_reason, drain_kind, "
         "drained_at) VALUES (?, 1, 8, 4, false, now(), 'three quick failures', 'black hole', now())",
         {QString::fromStdString(drained)});
    // serve-only has comp_type 0 and no task slots; busy is a client with 2 slots.
    Exec("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks) VALUES ('serve-only', 0, 2, 0), ('busy', 1, "
         "2, 2)");
    // 1 finished, then 2 failed twice on the drained computer, so 3 is
    // cancelled; 4 runs there; 100 to 159 ended on "busy", one a second.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id, "
         "multithreading, profile, owner_name, owner_login, state, attempt, computer) "
         "SELECT id, 'task ' || id, '', '', '/bin/true', '', '', 0, 5, 0, '', 'tester', current_user, state, "
         "attempt, computer FROM (VALUES (1, 'finished', 0, NULL), (2, 'failed', 2, ?), (3, 'cancelled', 0, NULL), "
         "(4, 'running', 1, ?)) v(id, state, attempt, computer) "
         "UNION ALL SELECT g, 'task ' || g, '', '', '/bin/true', '', '', 0, 6, 0, '', 'tester', current_user, "
         "'finished', 1, 'busy' FROM generate_series(100, 159) g",
         {QString::fromStdString(drained), QString::fromStdString(drained)});
    Exec("INSERT INTO zrpp.task_edges (parent, child) VALUES (1, 2), (2, 3)");
    // Attempt 1 of task 2 ended with exit status 3 and attempt 2 with signal 9, seconds apart, so
    // their order is known. Task 4's attempt has no end yet. output_tail holds text that must not
    // be shown.
    Exec("INSERT INTO zrpp.attempts (task_id, attempt, computer, ordered_at, started_at, ended_at, outcome, "
         "exit_status, exit_signal, reason, output_tail) VALUES "
         "(2, 1, ?, now() - interval '9 s', now() - interval '8 s', now() - interval '7 s', 'failed', 3, NULL, "
         "'exit status 3', 'private output one'), "
         "(2, 2, ?, now() - interval '5 s', now() - interval '4 s', now() - interval '3 s', 'failed', NULL, 9, "
         "'killed by signal 9', 'private output two'), "
         "(4, 1, ?, now(), now(), NULL, 'running', NULL, NULL, NULL, NULL)",
         {QString::fromStdString(drained), QString::fromStdString(drained), QString::fromStdString(drained)});
    // 60 ends on busy: task g ended 200 - g seconds ago, so 159 is the newest (41 s) and 100 the
    // oldest (100 s).
    Exec(
        "INSERT INTO zrpp.attempts (task_id, attempt, computer, ended_at, outcome, exit_status) "
        "SELECT g, 1, 'busy', now() - (200 - g) * interval '1 second', 'finished', 0 FROM generate_series(100, 159) g");
    const int port = Monitor();
    ASSERT_GT(port, 0);

    const THttp taskAnswer = Get(port, "/api/tasks/2");
    ASSERT_EQ(taskAnswer.status, 200) << taskAnswer.body;
    EXPECT_THAT(taskAnswer.body, Not(HasSubstr("private output")));
    // The answer is checked for the private output before it is parsed.
    const json task = taskAnswer.Json().at("task");
    ASSERT_EQ(task.at("attempts").size(), 2u) << task.dump();
    EXPECT_EQ(task.at("attempts_total"), 2);
    // Attempts are listed newest first: index 0 is attempt 2.
    const json& last = task.at("attempts")[0];
    const json& first = task.at("attempts")[1];
    EXPECT_EQ(last.at("attempt"), 2);
    EXPECT_EQ(last.at("exit_signal"), 9);
    EXPECT_TRUE(last.at("exit_status").is_null());
    EXPECT_EQ(first.at("attempt"), 1);
    EXPECT_EQ(first.at("exit_status"), 3);
    EXPECT_TRUE(first.at("exit_signal").is_null());
    EXPECT_EQ(first.at("computer"), drained);
    EXPECT_EQ(first.at("outcome"), "failed");
    EXPECT_EQ(first.at("reason"), "exit status 3");
    // Timestamps in one format compare as strings: ordered 9 s ago comes before started 8 s ago.
    EXPECT_LT(first.at("ordered_at").get<std::string>(), first.at("started_at").get<std::string>());
    EXPECT_FALSE(first.contains("output_tail"));
    EXPECT_EQ(task.at("parents"), json::parse(R"([{"id": 1, "name": "task 1", "state": "finished"}])"));
    EXPECT_EQ(task.at("children"), json::parse(R"([{"id": 3, "name": "task 3", "state": "cancelled"}])"));
    // These keys must be present in a task's answer, whatever their values.
    for (const char* key : {"ordered_at", "retry_at", "retries", "retries_used", "held"})
        EXPECT_TRUE(task.contains(key)) << key;
    // A task with no attempt rows gets an empty array rather than no key.
    EXPECT_EQ(Get(port, "/api/tasks/1").Json().at("task").at("attempts"), json::array());

    // The name goes in as a single percent-encoded segment, its slash included.
    const THttp computerAnswer = Get(port, "/api/computers/" + PathSegment(drained));
    ASSERT_EQ(computerAnswer.status, 200) << computerAnswer.body;
    EXPECT_THAT(computerAnswer.body, Not(HasSubstr("private output")));
    const json computer = computerAnswer.Json().at("computer");
    EXPECT_EQ(computer.at("name"), drained);
    EXPECT_EQ(computer.at("active"), false);
    EXPECT_EQ(computer.at("drained"), "three quick failures");
    EXPECT_EQ(computer.at("drain_kind"), "black hole");
    EXPECT_FALSE(computer.at("drained_at").is_null());
    // Not leading, so leads_until is null.
    EXPECT_TRUE(computer.at("leads_until").is_null());
    ASSERT_EQ(computer.at("running").size(), 1u);
    EXPECT_EQ(computer.at("running")[0].at("id"), 4);
    EXPECT_EQ(computer.at("running_total"), 1);
    // Only ended attempts on this computer, newest first: task 4's open attempt is not among them.
    const json& ends = computer.at("recent_ends");
    ASSERT_EQ(ends.size(), 2u) << ends.dump();
    EXPECT_EQ(ends[0].at("task"), 2);
    EXPECT_EQ(ends[0].at("attempt"), 2);
    EXPECT_EQ(ends[1].at("attempt"), 1);
    EXPECT_EQ(ends[1].at("name"), "task 2");
    EXPECT_EQ(ends[1].at("exit_status"), 3);

    // The newest ends only, however many there were.
    const json busy = Get(port, "/api/computers/busy").Json().at("computer").at("recent_ends");
    // 60 ends cut to the newest 50: tasks 159 down to 110.
    ASSERT_EQ(busy.size(), 50u);
    EXPECT_EQ(busy.front().at("task"), 159);
    EXPECT_EQ(busy.back().at("task"), 110);

    // A daemon that only serves is a server, and runs no tasks at all.
    const json serverOnly = Get(port, "/api/computers/serve-only").Json().at("computer");
    // comp_type 0 shows as "Server" with no task slots, both on its own and in the list.
    EXPECT_EQ(serverOnly.at("type"), "Server");
    EXPECT_EQ(serverOnly.at("max_tasks"), "");
    const json computers = Get(port, "/api/computers").Json().at("computers");
    const json* listed = FindBy(computers, "name", "serve-only");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->at("type"), "Server");

    // Any character a name may hold comes through the path and back.
    for (const std::string& name : {std::string("100% & more?#"), std::string("two\nlines"), std::string("a+b"),
                                   std::string(".."), std::string("\xc3\xbcml\xc3\xa4ut \xe2\x98\x83")}) {
        // Only the name is given, so the other columns take their defaults. The names contain %,
        // &, ?, #, a newline, a plus, ".." and multibyte characters; each is fetched through its
        // encoded segment and must come back unchanged.
        Exec("INSERT INTO zrpp.computers (name) VALUES (?)", {QString::fromStdString(name)});
        const THttp answer = Get(port, "/api/computers/" + PathSegment(name));
        ASSERT_EQ(answer.status, 200) << name << ": " << answer.body;
        EXPECT_EQ(answer.Json().at("computer").at("name"), name);
    }
    // Each path with its status and Content-Type. Every one of them, errors included, carries the
    // script-src policy.
    const struct {
        const char* path;
        int status;
        const char* contentType;
    } paths[] = {
        {"/api/computers/nobody", 404, "application/json"},
        {"/api/computers/%00", 404, "application/json"},    // no name holds NUL
        {"/api/computers/%FF%FE", 404, "application/json"}, // nor bytes that are not UTF-8
        {"/api/computers/", 404, "application/json"},
        {"/tasks/2", 200, "text/html"},
        {"/tasks/999", 200, "text/html"}, // the page says it is not there
        {"/computers/lab%20%3Cb%3E7%3C%2Fb%3E%2Frack", 200, "text/html"},
        {"/tasks/x", 404, "text/plain"},
    };
    for (const auto& p : paths) {
        const THttp answer = Get(port, p.path);
        EXPECT_EQ(answer.status, p.status) << p.path;
        EXPECT_THAT(answer.Header("Content-Type"), HasSubstr(p.contentType)) << p.path;
        EXPECT_THAT(answer.Header("Content-Security-Policy"), HasSubstr("script-src 'self'")) << p.path;
    }
}

// Chromium, its driver and selenium for the page tests; in CI they must be
// there.
bool HaveBrowser()
{
    // Checks fixed paths only: chromium and chromedriver must be executable, and /usr/bin/python3
    // must import selenium.
    return access("/usr/bin/chromium", X_OK) == 0 && access("/usr/bin/chromedriver", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") == 0;
}

// Skips the test without them, fails it in CI.
void RequireBrowser()
{
    // FAIL() and GTEST_SKIP() return only from this helper, so callers check IsSkipped and
    // HasFailure afterwards.
    if (HaveBrowser())
        return;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
        FAIL() << "chromium, chromium-driver or python3-selenium missing: run scripts/setup";
    GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing: run scripts/setup";
}

// Runs a page test script with `args`; whether it passed, and what it said.
std::pair<bool, std::string> RunPageScript(const std::string& script, const std::vector<std::string>& args)
{
    // Every argument is shell-quoted, so markup, spaces and quotes reach the script as one
    // argument each.
    std::string command = "/usr/bin/python3 " + ZrShellQuote(script);
    for (const std::string& arg : args)
        command += " " + ZrShellQuote(arg);
    // stderr is merged into stdout, so everything the script says is returned.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {false, "cannot run " + command};
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        said += buffer;
    const int status = pclose(pipe);
    // Passed means a normal exit with status 0; exit by a signal, or any other status, does not
    // pass.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, said};
}

TEST_F(MonitorTest, PageShowsLiveProgressAndMarkupAsTextInHeadlessChromium)
{
    RequireBrowser();
    // Stops here when RequireBrowser skipped or failed the test.
    if (IsSkipped() || HasFailure())
        return;
    ZrAlarm alarm(120);
    StartDaemon("alpha", "server,client");
    // Markup that must appear in the page as text, never as an element.
    const std::string markup = "<img id=\"zr-injected\" src=\"x\">";
    // A group number above 2^53, too large for a double to hold exactly. The page has to show all
    // of its digits, which are passed as a --text below.
    const std::uint64_t group = 1234567890123456789ULL;
    const unsigned done = Post("prepare " + markup, "", group);
    // Progress given in steps with 1.2 s sleeps between them, then a 20 s sleep, so the page sees
    // the progress change while the task runs.
    const unsigned running =
        Post("render",
             "--progress 1 0 10 --sleep 1200 --progress 3 0 10 --sleep 1200 --progress 5 0 10 --sleep 1200 "
             "--progress 7 0 10 --sleep 1200 --progress 9 0 10 --sleep 20000",
             group, {done});
    // Waits on render and is not waited for below.
    const unsigned later = Post("publish", "", group, {running});
    ASSERT_TRUE(WaitForState(done, "finished"));
    // Depends only on done and exits with status 2, so it ends failed.
    const unsigned broken = Post("broken <b>input</b>", "--exit 2", group, {done});
    ASSERT_TRUE(WaitForState(broken, "failed"));
    // Its reason is replaced with markup after it has failed.
    Exec("UPDATE zrpp.tasks SET reason = ? WHERE id = ?", {QString::fromStdString("bad " + markup), broken});
    ASSERT_TRUE(WaitForState(running, "running"));
    (void)later;
    // The monitor's own name carries markup too, and it appears among the computers.
    const int port = Monitor({"--name", "watch <i>" + markup + "</i>"});

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?dgroup=" + std::to_string(group);
    // Each markup string goes in as a --text argument, together with the running task's id and the
    // screenshot path; the test passes only when the script exits with status 0.
    const auto [passed, said] =
        RunPageScript(ZR_PAGE_TEST_SCRIPT,
                      {"--url", url, "--running", std::to_string(running), "--screenshot", ZR_PAGE_SCREENSHOT, "--text",
                       "prepare " + markup, "--text", "bad " + markup, "--text", "watch <i>" + markup + "</i>",
                       "--text", "broken <b>input</b>", "--text", std::to_string(group)});
    EXPECT_TRUE(passed) << said;
}

// The pages of a task (two attempts on a drained computer, a parent and a
// child) and of computers (the drained one, and one running a task), the
// links between them and from the main page, names with markup as text.
TEST_F(MonitorTest, PageShowsATaskAndAComputerOnPagesOfTheirOwnInHeadlessChromium)
{
    RequireBrowser();
    if (IsSkipped() || HasFailure())
        return;
    ZrAlarm alarm(120);
    StartDaemon("alpha", "server,client");
    const unsigned running = Post("render frames", "--progress 3 0 10 --sleep 60000", 42);
    ASSERT_TRUE(WaitForState(running, "running"));
    const std::string markup = "<img id=\"zr-injected\" src=\"x\">";
    // Markup, a slash and the markup string in one computer name.
    const std::string drained = "lab <b>7</b>/rack " + markup;
    const std::string drainReason = "3 starts in a row failed within 2 s <i>quickly</i>";
    const std::string name = "convert <i>scans</i> " + markup;
    // The heartbeat is 20 minutes old, and the drain dates from 25 minutes ago.
    Exec("INSERT INTO zrpp.computers (name, comp_type, cores, max_tasks, zr_version, enabled, heartbeat, "
         "drain_reason, drain_kind, drained_at) VALUES "
         "(?, 1, 8, 4, '2.4.0', false, now() - interval '20 minutes', ?, 'black hole', now() - interval '25 minutes')",
         {QString::fromStdString(drained), QString::fromStdString(drainReason)});
    // Made in the store: 1001 finished, 1002 failed twice on the drained
    // computer (its retry used), so 1003 was cancelled.
    Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, group_id, "
         "multithreading, profile, owner_name, owner_login, state, attempt, computer, created_at, ready_at, "
         "ordered_at, started_at, ended_at, exit_status, reason, retries, retries_used) VALUES "
         "(1001, 'fetch scans', '', '', '/bin/true', '', '', 0, 77, 0, '', 'tester', current_user, 'finished', 1, "
         "'alpha', now() - interval '40 minutes', now() - interval '40 minutes', now() - interval '39 minutes', "
         "now() - interval '39 minutes', now() - interval '38 minutes', 0, NULL, 1, 0), "
         "(1002, ?, '', '', '/bin/true', '', '', 5, 77, 0, '', 'tester', current_user, 'failed', 2, ?, "
         "now() - interval '40 minutes', now() - interval '38 minutes', now() - interval '30 minutes', "
         "now() - interval '30 minutes', now() - interval '26 minutes', NULL, 'killed by signal 9', 1, 1), "
         "(1003, 'publish scans', '', '', '/bin/true', '', '', 0, 77, 0, '', 'tester', current_user, 'cancelled', 0, "
         "NULL, now() - interval '40 minutes', NULL, NULL, NULL, now() - interval '26 minutes', NULL, "
         "'a task it depends on failed: 1002', 1, 0)",
         {QString::fromStdString(name), QString::fromStdString(drained)});
    // 1001 → 1002 → 1003 gives task 1002 a parent and a child to link to.
    Exec("INSERT INTO zrpp.task_edges (parent, child) VALUES (1001, 1002), (1002, 1003)");
    // The attempts match the task rows: 1001 once on alpha, and 1002 twice on the drained
    // computer, ending with exit status 3 and then signal 9.
    Exec("INSERT INTO zrpp.attempts (task_id, attempt, computer, ordered_at, started_at, ended_at, outcome, "
         "exit_status, exit_signal, reason) VALUES "
         "(1001, 1, 'alpha', now() - interval '39 minutes', now() - interval '39 minutes', "
         "now() - interval '38 minutes', 'finished', 0, NULL, NULL), "
         "(1002, 1, ?, now() - interval '38 minutes', now() - interval '38 minutes', now() - interval '37 minutes', "
         "'failed', 3, NULL, 'exit status 3: retry 1 of 1 in 1 s'), "
         "(1002, 2, ?, now() - interval '30 minutes', now() - interval '30 minutes', now() - interval '26 minutes', "
         "'failed', NULL, 9, 'killed by signal 9')",
         {QString::fromStdString(drained), QString::fromStdString(drained)});
    const int port = Monitor({"--name", "watch"});
    ASSERT_GT(port, 0);

    // alpha is the daemon started above, and `running` is the task running on it.
    const auto [passed, said] = RunPageScript(ZR_DETAIL_PAGES_TEST_SCRIPT, {"--url",
                                                                            "http://127.0.0.1:" + std::to_string(port),
                                                                            "--task",
                                                                            "1002",
                                                                            "--task-name",
                                                                            name,
                                                                            "--parent",
                                                                            "1001",
                                                                            "--child",
                                                                            "1003",
                                                                            "--drained",
                                                                            drained,
                                                                            "--drain-reason",
                                                                            drainReason,
                                                                            "--runner",
                                                                            "alpha",
                                                                            "--running",
                                                                            std::to_string(running),
                                                                            "--task-screenshot",
                                                                            ZR_TASK_PAGE_SCREENSHOT,
                                                                            "--computer-screenshot",
                                                                            ZR_COMPUTER_PAGE_SCREENSHOT});
    EXPECT_TRUE(passed) << said;
}

} // namespace
