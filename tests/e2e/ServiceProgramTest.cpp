// Runs the real service program, as systemd would, on a data folder of its
// own: readiness and stopping are seen through a notification socket of ours.

#include "NetSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace testsupport;

namespace {

// The notification socket systemd would offer the service.
class TNotifySocket {
public:
    // Binds the socket at once, so messages sent before a test starts to read wait in its queue.
    // SOCK_CLOEXEC keeps the descriptor out of the program that the test starts. APath must fit
    // into sun_path with its terminator.
    explicit TNotifySocket(const std::string& APath) : FPath(APath) {
        FSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator; the zeroed address and the byte held back supply it.
        APath.copy(address.sun_path, sizeof address.sun_path - 1);
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("notify socket failed");
    }
    ~TNotifySocket() {
        ::close(FSocket);
        ::unlink(FPath.c_str());
    }
    // Reads messages until one holds AText; false after the wait.
    bool WaitFor(const std::string& AText, Clock::duration AWait = DefaultWait) {
        // One deadline covers the whole call, so a stream of other messages cannot prolong the
        // wait.
        const auto deadline = Clock::now() + AWait;
        for (;;) {
            // Rounded down to whole milliseconds, so less than one counts as none. The check for
            // left <= 0 also keeps a negative timeout from poll, which would wait without end.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd item{FSocket, POLLIN, 0};
            if (left <= 0 || ::poll(&item, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
            // One datagram may hold several lines, so the text is searched for anywhere in it.
            // Messages that do not match are used up too, which means a test must wait for
            // messages in the order they are sent.
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find(AText) != std::string::npos)
                return true;
        }
    }

private:
    std::string FPath;
    int FSocket = -1;
};

// Runs one child program at a time in a temporary data folder. A test writes the settings, calls
// Start(), watches the notification socket, the logs and the standard error file, and then
// collects the exit status with WaitExit(). FChild ties these together: it is positive from a
// successful Start() until the child has been waited for.
class ServiceProgram : public ::testing::Test {
protected:
    // Kills a child that a failed test left running and waits for it, before the members and with
    // them the data folder go. After a successful WaitExit() FChild is 0, so no process that has
    // since been given the same id is hit.
    ~ServiceProgram() override {
        if (FChild > 0) {
            ::kill(FChild, SIGKILL);
            ::waitpid(FChild, nullptr, 0);
        }
    }

    // Ends in a slash, so file names are appended to it directly.
    std::string DataFolder() const { return Data.Path() + "/Tarnwick/"; }
    // Can be called again to replace the file while the service runs; mkdir then fails because the
    // folder exists, which does no harm.
    void WriteSettings(const std::string& AText) {
        ::mkdir(DataFolder().c_str(), 0755);
        WriteFile(DataFolder() + "reflectors.ini", AText);
    }
    // One TCP reflector "Web" on 127.0.0.1:APort to 127.0.0.1:AMappedPort.
    void WriteOneReflector(std::uint16_t AMappedPort, std::uint16_t APort) {
        // Neither Type nor Enabled is written, so this also relies on the defaults: TCP and
        // enabled.
        WriteSettings("[Reflectors]\nWeb=\n[Web]\nMappedHost=127.0.0.1\nMappedPort=" + std::to_string(AMappedPort) +
                      "\n[Web.Bindings]\nWeb.Bindings.0=\n[Web.Bindings.0]\nIP=127.0.0.1\nPort=" +
                      std::to_string(APort) + "\n");
    }
    // Holds the output of the latest start alone, because Start() empties the file. Tests that
    // start the program several times compare the whole text.
    std::string Stderr() const { return ReadFile(Data.File("stderr")); }

    // How the program is started, beyond the settings.
    struct TStartOptions {
        std::string NotifySocket; // empty: ours
        // JOURNAL_STREAM: "" none, "real" the device and inode of the
        // program's standard error, anything else as it stands.
        std::string JournalStream;
        rlim_t OpenFilesSoft = 0; // 0: as inherited
        std::vector<std::string> Arguments;
    };

    void Start() { Start(TStartOptions()); }
    void Start(const TStartOptions& AOptions) {
        // Filled before the fork. The child's argv points into these strings, so they have to last
        // until execv.
        std::vector<std::string> arguments{TARNWICK_EXE};
        arguments.insert(arguments.end(), AOptions.Arguments.begin(), AOptions.Arguments.end());
        // Everything in the block below runs in the child, which leaves it through execv or _exit.
        // The parent goes on at the assertion.
        FChild = ::fork();
        if (FChild == 0) {
            ::setenv("TARNWICK_COMMON_APPDATA", Data.Path().c_str(), 1);
            ::setenv("NOTIFY_SOCKET",
                     (AOptions.NotifySocket.empty() ? Data.File("notify") : AOptions.NotifySocket).c_str(), 1);
            const int out = ::open(Data.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(Data.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Read after the dup2 calls, so the device and inode are those of the file that is now
            // standard error. Taken earlier, they would describe the test's own standard error and
            // "real" would not match.
            struct stat status {};
            ::fstat(2, &status);
            const std::string stream = AOptions.JournalStream == "real"
                                           ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)
                                           : AOptions.JournalStream;
            // Removed explicitly, because the tests may themselves run under a service whose
            // JOURNAL_STREAM the child would inherit.
            if (stream.empty())
                ::unsetenv("JOURNAL_STREAM");
            else
                ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
            if (AOptions.OpenFilesSoft) {
                // The current limits are read first so that the hard one is handed back unchanged
                // and just the soft one is lowered.
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = AOptions.OpenFilesSoft;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            // execv wants writable pointers and a null at the end. It returns only on failure;
            // _exit(127) then ends the child without running the test program's exit handlers, and
            // WaitExit() reports 127.
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Fails when fork returned -1. The destructor's test for a positive id leaves that value
        // alone.
        ASSERT_GT(FChild, 0);
    }

    // The exit status, or -1 when the program did not end within the wait.
    int WaitExit(Clock::duration AWait = DefaultWait) {
        // Polls with WNOHANG, which gives 0 while the child runs and its id once it has ended.
        // After a timeout FChild keeps its value, so the destructor can still kill the child.
        int status = 0;
        const bool ended =
            testsupport::WaitFor([&] { return ::waitpid(FChild, &status, WNOHANG) == FChild; }, AWait);
        if (!ended)
            return -1;
        // The child has been waited for, and its id may now be reused by the system.
        FChild = 0;
        // An exit with 78 gives 78; an end by SIGKILL, signal 9, gives 128 + 9 = 137, so a crash
        // is not taken for a clean stop.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Declared before Notify, whose socket lies in this folder. The socket is therefore bound
    // before a test can start the program, and it is closed before the folder goes.
    TTempFolder Data;
    TNotifySocket Notify{Data.File("notify")};
    pid_t FChild = 0;
};

// A TCP reflector "Web" and a UDP one "Dns" on ports free now, each forwarding
// to a backend socket of the test's own.
struct TWebAndDns {
    // The two backends stay open for as long as the object lives, whereas the two reflector ports
    // are just numbers that were free when they were picked.
    TTestSocket Backend = Listen();
    TTestSocket UdpBackend = UdpSocket();
    std::uint16_t WebPort = UnusedPort();
    std::uint16_t DnsPort = UnusedUdpPort();

    // The probe socket closes on return, which frees its port for the reflector to bind.
    static std::uint16_t UnusedUdpPort() {
        TTestSocket probe = UdpSocket();
        return probe.LocalPort();
    }

    // Type=0 is TCP and Type=1 is UDP. Web gives its mapped host as an address and Dns as a name,
    // so one of them has to be resolved.
    std::string Settings() const {
        return "[Reflectors]\nWeb=\nDns=\n"
               "[Web]\nEnabled=1\nType=0\nMappedPort=" +
               std::to_string(Backend.LocalPort()) +
               "\nMappedHost=127.0.0.1\n"
               "[Web.Bindings]\nWeb.Bindings.0=\n[Web.Bindings.0]\nIP=127.0.0.1\nPort=" +
               std::to_string(WebPort) +
               "\n"
               "[Dns]\nEnabled=1\nType=1\nMappedPort=" +
               std::to_string(UdpBackend.LocalPort()) +
               "\nMappedHost=localhost\n"
               "[Dns.Bindings]\nDns.Bindings.0=\n[Dns.Bindings.0]\nIP=127.0.0.1\nPort=" +
               std::to_string(DnsPort) + "\n";
    }
};

} // namespace

// Sends data both ways through each reflector and then stops the service. The port and log checks
// at the end wait for the exit, when the sockets are released and the logs are complete.
TEST_F(ServiceProgram, CarriesTcpAndUdpLogsAndStopsOnSigterm) {
    TWebAndDns set;
    TTestSocket &backend = set.Backend, &udpBackend = set.UdpBackend;
    const std::uint16_t webPort = set.WebPort, dnsPort = set.DnsPort;
    WriteSettings(set.Settings());
    Start();
    // Connecting before this message could fail, because the listeners may not be bound yet.
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();

    TTestSocket client = ConnectTo(webPort);
    TTestSocket server = AcceptOne(backend);
    // systemd's status line follows the connections.
    EXPECT_TRUE(Notify.WaitFor("STATUS=2 of 2 reflectors running, 0 connections"));
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(client, "GET / HTTP/1.0\r\n\r\n"));
    // The request is 18 bytes long: 14 for "GET / HTTP/1.0" and 4 for the two line ends.
    EXPECT_EQ(ReceiveUpTo(server, 18), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(SendAll(server, "HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_TRUE(Notify.WaitFor("STATUS=2 of 2 reflectors running, 1 connection"));
    // The reflector must pass this end on, or ReceiveToEnd on the client would not see the stream
    // finish.
    server.Close();
    std::string answer;
    EXPECT_TRUE(ReceiveToEnd(client, answer));
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n");
    // The log writes a peer with a space after the colon. The port has to be read before the
    // client closes.
    const std::string peer = "127.0.0.1: " + std::to_string(client.LocalPort());
    client.Close();

    TTestSocket udpClient = UdpSocket();
    ASSERT_TRUE(SendDatagram(udpClient, "query", dnsPort));
    std::string request, reply;
    platform::TSocketAddress from, replyFrom;
    // from is the reflector's own socket towards the backend, not the client. The reply goes
    // there, and the reflector carries it back.
    ASSERT_TRUE(ReceiveDatagram(udpBackend, request, from));
    EXPECT_EQ(request, "query");
    ASSERT_TRUE(SendDatagram(udpBackend, "reply", from.Port));
    ASSERT_TRUE(ReceiveDatagram(udpClient, reply, replyFrom));
    EXPECT_EQ(reply, "reply");
    // The client sees the reply come from the port it sent its query to, as a UDP client expects.
    EXPECT_EQ(replyFrom.Port, dnsPort);

    // The line is written some time after the client closes. Waiting for it makes sure the
    // disconnect is logged before the stop begins, not because of it.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return ReadFile(DataFolder() + "log/Web.log").find("Disconnect") != std::string::npos; }));
    ::kill(FChild, SIGTERM);
    EXPECT_TRUE(Notify.WaitFor("STOPPING=1"));
    EXPECT_EQ(WaitExit(), 0) << Stderr();
    EXPECT_EQ(Stderr(), "");

    EXPECT_FALSE(ConnectTo(webPort, std::chrono::seconds(1)).Valid());
    // Binding the port again shows that the service released it.
    EXPECT_NO_THROW(UdpSocket(dnsPort));
    const std::string web = ReadFile(DataFolder() + "log/Web.log");
    for (const std::string& expected :
         {std::string("|LOG|Starting Web"), "|LOG|Connect: " + peer, "|LOG|Disconnect: " + peer})
        EXPECT_NE(web.find(expected), std::string::npos) << expected << "\n" << web;
    const std::string dns = ReadFile(DataFolder() + "log/Dns.log");
    EXPECT_NE(dns.find("|LOG|Starting Dns"), std::string::npos);
    // UDP has no connections, so its log has the start line but no Connect or Disconnect lines.
    EXPECT_EQ(dns.find("Connect"), std::string::npos);
}

TEST_F(ServiceProgram, EndsAtOnceWhenNothingStartsAndSaysWhy) {
    // Kept open for the whole test, so that the third case cannot bind this port.
    TTestSocket busy = Listen();
    const std::string busyPort = std::to_string(busy.LocalPort());
    const std::string file = DataFolder() + "reflectors.ini";
    // The <5> and <4> in front are the journal's priorities notice and warning. They appear
    // because each start below asks for a "real" JOURNAL_STREAM.
    const std::string noneEnabled = "<5>TarnwickService: No reflector is enabled in " + file + ": the service stops\n";
    const struct {
        const char* Settings;
        std::string Stderr; // as the journal reads it
    } cases[] = {
        {"", noneEnabled}, // no settings file
        {"[Reflectors]\nOff=\n[Off]\nEnabled=0\nMappedPort=9\n", noneEnabled},
        // The only reflector cannot bind: its name, the binding and the reason at warning level.
        {nullptr, "<4>TarnwickService: Reflector \"Busy\" did not start: Could not bind socket 127.0.0.1:" + busyPort +
                      ": Address already in use\n"
                      "<4>TarnwickService: None of the 1 enabled reflector(s) started: the service stops\n"},
    };
    for (const auto& c : cases) {
        // A null Settings stands for the text with the busy port, which is known at run time only.
        const std::string text =
            c.Settings ? c.Settings
                       : "[Reflectors]\nBusy=\n[Busy]\nMappedPort=9\n[Busy.Bindings]\nBusy.Bindings.0=\n"
                         "[Busy.Bindings.0]\nIP=127.0.0.1\nPort=" +
                             busyPort + "\n";
        // Without a write the first case has no settings file at all. It must stay first, since
        // later cases leave a file behind.
        if (!text.empty())
            WriteSettings(text);
        Start({std::string(), "real", 0, {}});
        // A clean stop to systemd: ready, then stopping, each read before the
        // next (a barrier after each), then status 0.
        EXPECT_TRUE(Notify.WaitFor("READY=1")) << text;
        EXPECT_TRUE(Notify.WaitFor("STOPPING=1")) << text;
        // The barrier after READY=1 was already passed over while waiting for STOPPING=1; this is
        // the one after the stop. In systemd's protocol a barrier ends when the descriptor sent
        // with it is closed. recv accepts no descriptors, so the kernel drops it when the message
        // is read. Reading this far also keeps messages of one round out of the next.
        EXPECT_TRUE(Notify.WaitFor("BARRIER=1")) << text;
        // Having nothing to run is no failure: the status is 0, not the 78 of a broken settings
        // file.
        EXPECT_EQ(WaitExit(), 0) << text;
        EXPECT_EQ(Stderr(), c.Stderr) << text;
    }
}

TEST_F(ServiceProgram, ABrokenSettingsFileEndsTheStartWithTheConfigurationStatus) {
    // The line with a bare "=" has an empty name, which fails the whole file. Good is complete but
    // does not get started either.
    WriteSettings("[Reflectors]\nGood=\n=\n[Good]\nMappedPort=9\n");
    const std::string file = DataFolder() + "reflectors.ini";
    // The priority prefix appears when JOURNAL_STREAM names the very file that is standard error.
    // In the other three cases the output is plain text, even with the variable set.
    const struct {
        const char* Stream;
        const char* Prefix;
    } cases[] = {
        {"", ""},
        {"real", "<3>"},  // standard error is the journal's stream
        {"1:2", ""},      // inherited from elsewhere: names another file
        {"junk", ""},
    };
    for (const auto& c : cases) {
        Start({std::string(), c.Stream, 0, {}});
        // 78 is EX_CONFIG of sysexits.h, a configuration error.
        EXPECT_EQ(WaitExit(), 78) << c.Stream;
        EXPECT_EQ(Stderr(), std::string(c.Prefix) + "TarnwickService: Service failed on start: Settings file " +
                                file + ": Name has not been specified\n")
            << c.Stream;
    }
    // Covers all four starts at once: none of them read the socket empty, so a READY=1 from any
    // would still be queued.
    EXPECT_FALSE(Notify.WaitFor("READY=1", std::chrono::milliseconds(100)));

    // A file the service cannot read is no empty file: the same failure, with
    // the system's reason (a folder in its place, which even root cannot read).
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // The folder takes the place of the settings file, so opening or reading it fails with "Is a
    // directory".
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    // Started without JOURNAL_STREAM, hence no <3> in the text expected below.
    Start();
    EXPECT_EQ(WaitExit(), 78);
    EXPECT_EQ(Stderr(), "TarnwickService: Service failed on start: Settings file " + file + ": Is a directory\n");
}

TEST_F(ServiceProgram, RaisesItsDescriptorLimitAndLogsAStatusItCannotSend) {
    TTestSocket backend = Listen();
    const std::uint16_t port = UnusedPort();
    WriteOneReflector(backend.LocalPort(), port);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // If the hard limit were 64 as well, raising the soft one would not show.
    ASSERT_GT(limit.rlim_max, 64u);
    // The first option names a socket that does not exist, and 64 is the soft descriptor limit to
    // begin with.
    Start({Data.File("no-such-socket"), "", 64, {}});
    // No READY=1 can arrive here, so a successful connection is the sign that the service is up.
    ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectTo(port, std::chrono::milliseconds(200)).Valid(); }))
        << Stderr();
    // The soft limit (first column) is the hard one now.
    const std::string limits = ReadFile("/proc/" + std::to_string(FChild) + "/limits");
    const std::size_t line = limits.find("Max open files");
    ASSERT_NE(line, std::string::npos) << limits;
    unsigned long long soft = 0, hard = 0;
    // A blank in the format takes in the whole run of spaces between the columns. The result 2
    // means both columns were numbers.
    ASSERT_EQ(std::sscanf(limits.c_str() + line, "Max open files %llu %llu", &soft, &hard), 2) << limits;
    EXPECT_EQ(soft, static_cast<unsigned long long>(limit.rlim_max));
    EXPECT_EQ(hard, static_cast<unsigned long long>(limit.rlim_max));
    ::kill(FChild, SIGTERM);
    // Failing to reach the notification socket changes neither the run nor the exit status.
    EXPECT_EQ(WaitExit(), 0);
    // Each report systemd could not be sent is logged, and the service goes on.
    EXPECT_NE(Stderr().find("TarnwickService: No such file or directory\n"), std::string::npos) << Stderr();
}

TEST_F(ServiceProgram, SigtermDuringALongStartEndsTheStartEarly) {
    // One running reflector, then many whose start only writes their
    // "Starting" line (a type that never starts), all into one log file: the
    // names differ only in characters a file name drops. The last one has a
    // log of its own, which a start that ends early never reaches.
    constexpr int SlowCount = 20000;
    // Seven characters, used below as the digits of a base-7 number.
    const std::string symbols = "*:<>?|\"";
    std::string list = "[Reflectors]\nLive=\n", sections;
    for (int i = 0; i < SlowCount; ++i) {
        std::string name = "Slow";
        // Writes i as six base-7 digits, lowest first: 8 is 1 and 1, giving "Slow::****". Six
        // digits make 117649 names, more than SlowCount, so no two are alike although they share
        // one log file.
        for (int rest = i, digit = 0; digit < 6; ++digit, rest /= 7)
            name += symbols[static_cast<std::size_t>(rest % 7)];
        list += name + "=\n";
        sections += "[" + name + "]\nType=2\n";
    }
    // The order under [Reflectors] decides the order of starting, not that of the sections: Last's
    // section stands before Live's.
    list += "Last=\n";
    WriteSettings(list + sections + "[Last]\nType=2\n[Live]\nMappedHost=127.0.0.1\nMappedPort=9\n" +
                  "[Live.Bindings]\nLive.Bindings.0=\n[Live.Bindings.0]\nIP=127.0.0.1\nPort=0\n");
    Start();
    // Once this log exists, the start is among the slow reflectors, so the signal arrives in the
    // middle of it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return FileExists(DataFolder() + "log/Slow.log"); })) << Stderr();
    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0) << Stderr();
    // Each reflector of no known type is named as not started, and nothing failed.
    EXPECT_EQ(Stderr().find("Service failed"), std::string::npos);
    // A start that ran to its end would have made this log.
    EXPECT_FALSE(FileExists(DataFolder() + "log/Last.log"));
    EXPECT_NE(ReadFile(DataFolder() + "log/Live.log").find("|LOG|Starting Live"), std::string::npos);
    // The child has ended, so anything it sent is already queued and a short wait is enough.
    EXPECT_FALSE(Notify.WaitFor("READY=1", std::chrono::milliseconds(100)));
}

TEST_F(ServiceProgram, AnswersItsVersionAndDoesNothingElse) {
    // A settings file that would fail the start shows that nothing runs.
    WriteSettings("[Reflectors]\n=\n");
    TStartOptions options;
    options.Arguments = {"--version"};
    Start(options);
    // With these settings a normal start would end with 78.
    EXPECT_EQ(WaitExit(), 0);
    // The version macro is a string literal, joined here with its neighbours into one line.
    EXPECT_EQ(ReadFile(Data.File("stdout")), "Tarnwick " TARNWICK_VERSION "\n");
    EXPECT_EQ(Stderr(), "");
}

namespace {

// Runs the program with AArguments beside the service of AData; its output
// (standard output, then standard error) and its exit status.
std::pair<std::string, int> RunProgram(const std::string& AData, const std::string& AArguments,
                                       const std::string& ARedirect = " 2>&1") {
    // The shell applies the variable to this one command. The paths are quoted and so must hold no
    // single quote, while AArguments is left bare so that "-Status -JSON" becomes two arguments.
    // Using the data folder of the running service is what lets the command find that service.
    const std::string command =
        "TARNWICK_COMMON_APPDATA='" + AData + "' '" + TARNWICK_EXE + "' " + AArguments + ARedirect;
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {"popen failed", -1};
    char buffer[4096];
    std::size_t n;
    // Read to the end before pclose, so the program cannot block on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    // An end by a signal gives -1 here, unlike WaitExit(), which gives 128 plus the signal.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

TEST_F(ServiceProgram, AnswersItsStatusOnTheControlChannelWhileItRuns) {
    // Asked before any start: status 3 means that no service answered.
    EXPECT_EQ(RunProgram(Data.Path(), "-status"), std::make_pair(std::string("Tarnwick service is not running\n"), 3));

    TWebAndDns set;
    TTestSocket& backend = set.Backend;
    const std::uint16_t webPort = set.WebPort, dnsPort = set.DnsPort;
    WriteSettings(set.Settings());
    Start();
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();
    struct stat info {};
    ASSERT_EQ(::stat((DataFolder() + "control").c_str(), &info), 0);
    // The channel is open to the owner alone. The mask drops the bits that tell the file's type.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    TTestSocket client = ConnectTo(webPort);
    TTestSocket server = AcceptOne(backend);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(client, "hello"));
    // These five bytes are the bytes_in of 5 expected below. Nothing is sent back, so bytes_out is
    // 0.
    EXPECT_EQ(ReceiveUpTo(server, 5), "hello");

    // Switches are read without regard to case, and the call further down shows that a slash works
    // as well as a dash.
    const auto [json, jsonStatus] = RunProgram(Data.Path(), "-Status -JSON");
    EXPECT_EQ(jsonStatus, 0) << json;
    // Each piece is looked for on its own, so the test does not fix the order of the reflectors or
    // the fields between the pieces.
    for (const std::string& expected : std::vector<std::string>{
         R"("name":"Web","type":"tcp","state":"running","error":null)", R"("active":1,"total":1)",
          R"("bytes_in":5,"bytes_out":0)", R"("name":"Dns","type":"udp","state":"running")",
          R"({"address":"127.0.0.1","port":)" + std::to_string(dnsPort) + R"(,"listening":true,"error":null})"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    const auto [table, tableStatus] = RunProgram(Data.Path(), "/status");
    EXPECT_EQ(tableStatus, 0) << table;
    // rfind with position 0 tests the start of the text: the header line comes first.
    EXPECT_EQ(table.rfind("NAME ", 0), 0u) << table;
    EXPECT_NE(table.find("Web "), std::string::npos) << table;
    EXPECT_NE(table.find("127.0.0.1:" + std::to_string(webPort)), std::string::npos) << table;

    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0) << Stderr();
    // The socket file goes when the service stops, and the status command is back to 3.
    EXPECT_NE(::access((DataFolder() + "control").c_str(), F_OK), 0);
    EXPECT_EQ(RunProgram(Data.Path(), "-status").second, 3);
}

namespace {

// A TCP (AType 0) or UDP (1) reflector's sections: one binding on 127.0.0.1.
std::string ReflectorSections(const std::string& AName, std::uint16_t AMappedPort, std::uint16_t APort,
                              int AType = 0, const std::string& AHost = "127.0.0.1") {
    // Gives nine lines but no entry under [Reflectors]; the caller must list the name there
    // itself, or the sections belong to no reflector.
    return "[" + AName + "]\nType=" + std::to_string(AType) + "\nMappedHost=" + AHost +
           "\nMappedPort=" + std::to_string(AMappedPort) + "\n[" + AName + ".Bindings]\n" + AName +
           ".Bindings.0=\n[" + AName + ".Bindings.0]\nIP=127.0.0.1\nPort=" + std::to_string(APort) + "\n";
}

// Standard output and standard error apart, and the exit status.
struct TProgramRun {
    std::string Out, Err;
    int Status = -1;
};
// Standard error goes to the file "err", which each run overwrites. The service's own output is in
// "stderr", so the two do not mix even while it runs.
TProgramRun RunProgramApart(const TTempFolder& AData, const std::string& AArguments) {
    TProgramRun run;
    const auto [out, status] = RunProgram(AData.Path(), AArguments, " 2>'" + AData.File("err") + "'");
    run.Out = out;
    run.Err = ReadFile(AData.File("err"));
    run.Status = status;
    return run;
}

// Long connections through a reflector, kept busy from a thread of their own:
// each round sends a piece of a pattern each way on every connection and
// checks what arrives, byte for byte.
class TLiveLoad {
public:
    // Connects and accepts one pair at a time, so FClients[i] and FServers[i] are the two ends of
    // the same connection. Nothing else may connect to the backend meanwhile.
    TLiveLoad(std::uint16_t APort, const TTestSocket& ABackend, int ACount) {
        for (int i = 0; i < ACount; ++i) {
            FClients.push_back(ConnectTo(APort));
            FServers.push_back(AcceptOne(ABackend));
        }
    }
    // Destroying a thread that was not joined would end the test program, for instance after a
    // failed assertion.
    ~TLiveLoad() { Stop(); }
    // To be checked before Start(), since the constructor does not report a connection that
    // failed.
    bool Connected() const {
        for (std::size_t i = 0; i < FClients.size(); ++i)
            if (!FClients[i].Valid() || !FServers[i].Valid())
                return false;
        return true;
    }
    void Start() {
        FThread = std::thread([this] {
            // Bounded: ends when told, at a fault, or after the wait.
            const auto deadline = Clock::now() + DefaultWait;
            // The conditions are looked at between rounds, so a round that has begun is finished
            // and no piece is left half read.
            for (std::uint32_t round = 0; !FStop && FFault.empty() && Clock::now() < deadline; ++round)
                Round(round);
        });
    }
    // Ends the load; the first fault seen, or empty text.
    std::string Stop() {
        // The thread is joined before FFault is read, which is why that string needs no lock. A
        // second call just gives the same answer again.
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        return FFault;
    }
    // Can be read while the thread runs. Tests wait for it to rise to know that the load is
    // moving.
    std::uint64_t Rounds() const { return FRounds; }
    // One more round, then each connection ends cleanly both ways.
    std::string Finish() {
        // Call Stop() first: this uses the same sockets and FFault from the caller's thread. The
        // large round number gives this last piece another pattern than the early rounds.
        Round(1u << 20);
        for (std::size_t i = 0; i < FClients.size() && FFault.empty(); ++i) {
            // Closes the sending side alone, so the client can still receive. The mapped host's
            // end must see the stream finish with nothing left over before it closes in turn.
            platform::ShutdownSend(FClients[i].Get());
            std::string rest;
            if (!ReceiveToEnd(FServers[i], rest) || !rest.empty())
                FFault = "connection " + std::to_string(i) + " did not end cleanly towards the mapped host";
            FServers[i].Close();
            if (!ReceiveToEnd(FClients[i], rest) || !rest.empty())
                FFault = "connection " + std::to_string(i) + " did not end cleanly towards the client";
        }
        return FFault;
    }

private:
    void Round(std::uint32_t ARound) {
        for (std::size_t i = 0; i < FClients.size() && FFault.empty(); ++i) {
            // The second argument differs by round, connection and direction. In round 1,
            // connection 2 uses 131 + 2 = 133 up and 137 + 2 + 7 = 146 down, so bytes that reach
            // the wrong connection are noticed.
            const std::string up = Pattern(4096, ARound * 131 + static_cast<std::uint32_t>(i));
            const std::string down = Pattern(4096, ARound * 137 + static_cast<std::uint32_t>(i) + 7);
            // Each piece is received in full before the next one is sent. The checks stop at the
            // first failure, and the loop's condition then keeps that fault from being
            // overwritten.
            if (!SendAll(FClients[i], up) || ReceiveUpTo(FServers[i], up.size()) != up ||
                !SendAll(FServers[i], down) || ReceiveUpTo(FClients[i], down.size()) != down)
                FFault = "connection " + std::to_string(i) + " lost or changed bytes in round " +
                         std::to_string(ARound);
        }
        ++FRounds;
    }

    std::vector<TTestSocket> FClients, FServers;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<std::uint64_t> FRounds{0};
    // Written by the load thread while it runs; other threads may touch it after Stop() has joined
    // it.
    std::string FFault;
};

} // namespace

// One reload covers a changed target, a new reflector, a removed one and a moved binding, while
// eight connections through A carry data. The load must notice nothing, and A must keep its
// counters.
TEST_F(ServiceProgram, AReloadChangesOnlyWhatTheFileChangedUnderLoad) {
    TTestSocket oldTarget = Listen(), newTarget = Listen(), bTarget = Listen(), cTarget = Listen(),
                dTarget = Listen();
    const std::uint16_t aPort = UnusedPort(), bPort = UnusedPort(), cPort = UnusedPort(),
                        dPort = UnusedPort(), dNewPort = UnusedPort();
    WriteSettings("[Reflectors]\nA=\nC=\nD=\n" + ReflectorSections("A", oldTarget.LocalPort(), aPort) +
                  ReflectorSections("C", cTarget.LocalPort(), cPort) +
                  ReflectorSections("D", dTarget.LocalPort(), dPort));
    Start();
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();

    TLiveLoad load(aPort, oldTarget, 8);
    ASSERT_TRUE(load.Connected());
    load.Start();
    // Makes sure data is really flowing before the settings change.
    ASSERT_TRUE(testsupport::WaitFor([&] { return load.Rounds() >= 3; }));
    // A goes to a new port, B comes, C goes, D listens elsewhere.
    WriteSettings("[Reflectors]\nA=\nB=\nD=\n" + ReflectorSections("A", newTarget.LocalPort(), aPort) +
                  ReflectorSections("B", bTarget.LocalPort(), bPort) +
                  ReflectorSections("D", dTarget.LocalPort(), dNewPort));
    const TProgramRun reload = RunProgramApart(Data, "-reload");
    EXPECT_EQ(reload.Status, 0) << reload.Out << reload.Err;
    // The changes come in the order of the new file, A, B and D, followed by C, which the file no
    // longer names.
    EXPECT_EQ(reload.Out, "A: mapped host changed to 127.0.0.1:" + std::to_string(newTarget.LocalPort()) +
                              "\nB: started\nD: restarted\nC: stopped\n");
    EXPECT_EQ(reload.Err, "");
    // Both lines are in one datagram, as systemd expects of a reload. The READY=1 of the start was
    // read earlier, so the next one marks the end of this reload.
    EXPECT_TRUE(Notify.WaitFor("RELOADING=1\nMONOTONIC_USEC="));
    EXPECT_TRUE(Notify.WaitFor("READY=1"));
    const std::uint64_t roundsAtReload = load.Rounds();
    // Three more rounds after the reload show that the old connections still reach the old target,
    // although A now maps elsewhere.
    ASSERT_TRUE(testsupport::WaitFor([&] { return load.Rounds() >= roundsAtReload + 3; }));
    EXPECT_EQ(load.Stop(), "");
    EXPECT_EQ(load.Finish(), "");

    // New clients of A reach the new port; B serves; C is closed; D moved.
    for (const auto& [port, target, what] :
         {std::tuple{aPort, &newTarget, "A"}, {bPort, &bTarget, "B"}, {dNewPort, &dTarget, "D"}}) {
        // The load connected to oldTarget, so a connection waiting at newTarget can only have been
        // made after the reload.
        TTestSocket client = ConnectTo(port);
        TTestSocket server = AcceptOne(*target);
        ASSERT_TRUE(server.Valid()) << what;
        ASSERT_TRUE(SendAll(client, what));
        EXPECT_EQ(ReceiveUpTo(server, 1), what);
    }
    // The removed reflector's port and D's former port must both be closed.
    EXPECT_FALSE(ConnectTo(cPort, std::chrono::seconds(1)).Valid());
    EXPECT_FALSE(ConnectTo(dPort, std::chrono::seconds(1)).Valid());
    // A's counters went on: its 8 long connections and the new one.
    const auto [json, jsonStatus] = RunProgram(Data.Path(), "-status -json");
    EXPECT_NE(json.find(R"("name":"A","type":"tcp","state":"running","error":null)"), std::string::npos)
        << json;
    // 8 + 1 = 9. A restarted A would have begun again at 0 and show 1. B and D have one connection
    // each, so the 9 is A's.
    EXPECT_NE(json.find(R"("total":9)"), std::string::npos) << json;
    EXPECT_EQ(json.find(R"("name":"C")"), std::string::npos) << json;
    EXPECT_NE(ReadFile(DataFolder() + "log/A.log").find("|LOG|Mapped host changed to 127.0.0.1:"),
              std::string::npos);

    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0) << Stderr();
}

TEST_F(ServiceProgram, AFileThatDoesNotLoadChangesNothingOnReload) {
    TTestSocket backend = Listen();
    const std::uint16_t port = UnusedPort();
    WriteOneReflector(backend.LocalPort(), port);
    Start({std::string(), "real", 0, {}});
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();
    // Opened before the failing reloads and used again after them, to show that they did not cut
    // it.
    TTestSocket client = ConnectTo(port);
    TTestSocket server = AcceptOne(backend);
    ASSERT_TRUE(server.Valid());

    const std::string file = DataFolder() + "reflectors.ini";
    const std::string unchanged = "; nothing was changed, the reflectors run on as they were";
    const struct {
        // The first case lists New after the broken line. It must not be started from a file that
        // is refused, which the missing New.log confirms at the end.
        const char* Settings; // null: no file
        const char* Why;
        bool Signal;
    } cases[] = {
        {"[Reflectors]\nWeb=\n=\nNew=\n[New]\nMappedPort=9\n", "Name has not been specified", false},
        {"[Reflectors]\nWeb=\n=\n", "Name has not been specified", true},
        {nullptr, "The file does not exist", false},
    };
    // One service runs through all cases and its standard error is not emptied, so the expected
    // text grows by a line each round.
    std::string journal;
    for (const auto& c : cases) {
        if (c.Settings)
            WriteSettings(c.Settings);
        else
            ::unlink(file.c_str());
        const std::string message = "Settings file " + file + ": " + c.Why + unchanged;
        // A signal has no way to answer, so its failure shows in the log alone; the -reload
        // command prints the same message to its caller too.
        if (c.Signal) {
            ::kill(FChild, SIGHUP);
        } else {
            const TProgramRun run = RunProgramApart(Data, "-reload");
            // 1 is a reload that was refused; with no service running the status would be 3.
            EXPECT_EQ(run.Status, 1) << c.Why;
            EXPECT_EQ(run.Out, "") << c.Why;
            EXPECT_EQ(run.Err, message + "\n") << c.Why;
        }
        journal += "<3>TarnwickService: Reload failed: " + message + "\n";
        // The log is polled because a signal returns before the service has acted on it.
        EXPECT_TRUE(testsupport::WaitFor([&] { return Stderr() == journal; })) << Stderr();
        // systemd hears the reload end as well.
        EXPECT_TRUE(Notify.WaitFor("READY=1")) << c.Why;
    }
    // The connection and the listener are as they were.
    ASSERT_TRUE(SendAll(client, "still"));
    EXPECT_EQ(ReceiveUpTo(server, 5), "still");
    EXPECT_TRUE(ConnectTo(port).Valid());
    EXPECT_FALSE(FileExists(DataFolder() + "log/New.log"));
    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ServiceProgram, SighupReloadsTheSettings) {
    TTestSocket backend = Listen(), second = Listen();
    const std::uint16_t port = UnusedPort(), secondPort = UnusedPort();
    WriteOneReflector(backend.LocalPort(), port);
    Start();
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();
    // The first file left Type out and this one says Type=0. Web must still count as unchanged, so
    // just More is started.
    WriteSettings("[Reflectors]\nWeb=\nMore=\n" + ReflectorSections("Web", backend.LocalPort(), port) +
                  ReflectorSections("More", second.LocalPort(), secondPort));
    // The same settings written another way are no change.
    const std::string said = "TarnwickService: Settings read again from " + DataFolder() +
                             "reflectors.ini: 1 reflector(s) changed, 1 left as they were\n"
                             "TarnwickService: Reload: More: started\n";
    ::kill(FChild, SIGHUP);
    EXPECT_TRUE(Notify.WaitFor("RELOADING=1"));
    EXPECT_TRUE(Notify.WaitFor("READY=1"));
    // The whole text is compared, so any further message, such as one about Web, would fail the
    // test. There are no prefixes, since this start had no JOURNAL_STREAM.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Stderr() == said; })) << Stderr();
    EXPECT_TRUE(ConnectTo(port).Valid());
    TTestSocket client = ConnectTo(secondPort);
    // The new reflector really forwards: its client arrives at the second backend.
    EXPECT_TRUE(AcceptOne(second).Valid());
    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ServiceProgram, ChecksTheSettingsFileAndEachReflectorWithoutStartingOne) {
    // target accepts connections, so a mapped host pointing to it passes the check; busy occupies
    // a port so that a binding to it fails.
    TTestSocket target = Listen(), busy = Listen();
    // Nothing listens on either port: free1 can be bound, and connecting to refused is refused.
    const std::uint16_t free1 = UnusedPort(), refused = UnusedPort();
    const std::string file = DataFolder() + "reflectors.ini";
    const std::string good = ReflectorSections("Web", target.LocalPort(), free1);
    const struct {
        std::string Settings;
        std::string Out;
        // 0 when there is nothing to report, 1 as soon as any problem is found, even if another
        // reflector is ok or the faulty one is disabled.
        int Status;
    } cases[] = {
        {"[Reflectors]\nWeb=\n" + good, "Web: ok\n", 0},
        {"[Reflectors]\nWeb=\n =\n" + good,
         file + ":3: Name has not been specified; the service would not start\n", 1},
        {"[Reflectors]\nWeb=\nBusy=\n" + good +
             ReflectorSections("Busy", target.LocalPort(), busy.LocalPort()),
         "Web: ok\nBusy: failed: 127.0.0.1:" + std::to_string(busy.LocalPort()) +
             ": Address already in use\n",
         1},
        {"[Reflectors]\nFar=\n" + ReflectorSections("Far", 80, free1, 0, "no-such-host.invalid"),
         "Far: failed: mapped host no-such-host.invalid does not resolve", 1},
        {"[Reflectors]\nShut=\n" + ReflectorSections("Shut", refused, free1),
         "Shut: failed: mapped host 127.0.0.1:" + std::to_string(refused) +
             " does not accept a connection: Connection refused\n",
         1},
        {"[Reflectors]\nWeb=\nOdd=\n" + good + "[Odd]\nEnabled=0\nType=5\nMappedPort=70000\nnonsense\n",
         file + ":17: neither a section nor a key=value line; not read\n" + file +
             ":15: Type 5 of reflector \"Odd\" is neither 0 (TCP) nor 1 (UDP): it never starts\n" + file +
             ":16: MappedPort 70000 of reflector \"Odd\" is outside 1 to 65535; the port used is 4464\n" +
             file + ":13: reflector \"Odd\" has no MappedHost\nWeb: ok\nOdd: disabled, not checked\n",
         1},
        {"[Reflectors]\nWeb=\n" +
             std::regex_replace(good, std::regex("\\[Web\\]\n"),
                                "[Web]\nAllowedClients=10.0.0.1, bad\nMaxConnections=-2\n"),
         file +
             ":4: The allowed clients of reflector \"Web\" cannot be read: \"bad\" is not an IPv4 or IPv6 "
             "address or range; the reflector does not start\n" +
             file +
             ":5: The connection limit of reflector \"Web\" cannot be negative (-2); 0 is no limit; the "
             "reflector does not start\n"
             "Web: failed: The allowed clients cannot be read: \"bad\" is not an IPv4 or IPv6 address or "
             "range; The connection limit cannot be negative (-2); 0 is no limit\n",
         1},
    };
    for (const auto& c : cases) {
        WriteSettings(c.Settings);
        const TProgramRun run = RunProgramApart(Data, "-check");
        EXPECT_EQ(run.Status, c.Status) << c.Settings << run.Out << run.Err;
        // Just the beginning is compared, because the reason a name does not resolve is worded
        // differently by each system.
        EXPECT_EQ(run.Out.substr(0, c.Out.size()), c.Out) << c.Settings;
        EXPECT_EQ(run.Err, "");
        EXPECT_FALSE(FileExists(DataFolder() + "log/Web.log")) << "-check started a reflector";
    }

    // A binding the running service holds is no fault.
    WriteSettings("[Reflectors]\nWeb=\n" + good);
    Start();
    ASSERT_TRUE(Notify.WaitFor("READY=1")) << Stderr();
    // The port is taken, as in the Busy case above, but here by the service of the same data
    // folder. The check names it and still ends with 0.
    const TProgramRun run = RunProgramApart(Data, "-check");
    EXPECT_EQ(run.Status, 0) << run.Out;
    EXPECT_EQ(run.Out, "Web: ok (127.0.0.1:" + std::to_string(free1) + " held by the running service)\n");
    ::kill(FChild, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
}

// IPv6 bindings are bound as the service binds them, IPv6-only, so "::" is no
// fault beside an IPv4 listener on the same port; an IPv6 mapped host is
// connected to in its own family.
TEST_F(ServiceProgram, ChecksIPv6BindingsAndMappedHosts) {
    // Without ::1 the listeners below could not be opened, so the test is skipped instead of
    // failing.
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    // busy holds a port on ::1 and busy4 one on IPv4. The same kind of occupied port is a fault
    // for the first binding and none for the second.
    TTestSocket target = ListenOn(AddressOf("::1")), busy = ListenOn(AddressOf("::1")), busy4 = Listen();
    const std::uint16_t free1 = UnusedPort();
    // Differs from ReflectorSections in that the mapped host is always ::1 and the binding's
    // address is a parameter.
    const auto sections = [](const std::string& AName, std::uint16_t AMappedPort, const std::string& AIP,
                             std::uint16_t APort) {
        return "[" + AName + "]\nType=0\nMappedHost=::1\nMappedPort=" + std::to_string(AMappedPort) + "\n[" +
               AName + ".Bindings]\n" + AName + ".Bindings.0=\n[" + AName + ".Bindings.0]\nIP=" + AIP +
               "\nPort=" + std::to_string(APort) + "\n";
    };
    const struct {
        std::string Settings;
        std::string Out;
        int Status;
    } cases[] = {
        {"[Reflectors]\nSix=\n" + sections("Six", target.LocalPort(), "::1", free1), "Six: ok\n", 0},
        {"[Reflectors]\nAny=\n" + sections("Any", target.LocalPort(), "::", busy4.LocalPort()), "Any: ok\n", 0},
        {"[Reflectors]\nBusy=\n" + sections("Busy", target.LocalPort(), "::1", busy.LocalPort()),
         "Busy: failed: ::1:" + std::to_string(busy.LocalPort()) + ": Address already in use\n", 1},
    };
    for (const auto& c : cases) {
        WriteSettings(c.Settings);
        const TProgramRun run = RunProgramApart(Data, "-check");
        EXPECT_EQ(run.Status, c.Status) << c.Settings << run.Out << run.Err;
        // The full output is compared here, since none of these cases depends on a resolver's
        // wording.
        EXPECT_EQ(run.Out, c.Out) << c.Settings;
        EXPECT_EQ(run.Err, "");
    }
}

TEST_F(ServiceProgram, UnknownSwitchesShowTheUsageAndRunNothing) {
    // A settings file the service could start shows that nothing runs.
    TTestSocket backend = Listen();
    const std::uint16_t port = UnusedPort();
    WriteOneReflector(backend.LocalPort(), port);
    // Case does not matter and a slash is taken like a dash. Two dashes work for help but not for
    // check or json, and one unknown switch spoils a line that begins with a known one.
    const struct {
        const char* Arguments;
        int Status;
        bool UsageOnStdout;
    } cases[] = {
        {"-help", 0, true},           {"--help", 0, true},   {"-h", 0, true},
        {"/HELP", 0, true},           {"--check", 2, false}, {"-bogus", 2, false},
        {"-status --json", 2, false}, {"word", 2, false},
    };
    for (const auto& c : cases) {
        const TProgramRun run = RunProgramApart(Data, c.Arguments);
        EXPECT_EQ(run.Status, c.Status) << c.Arguments;
        // Usage that was asked for goes to standard output with status 0. After a mistake it goes
        // to standard error with status 2, and the other stream stays empty.
        const std::string& usage = c.UsageOnStdout ? run.Out : run.Err;
        EXPECT_NE(usage.find("Usage: Tarnwick"), std::string::npos) << c.Arguments;
        EXPECT_NE(usage.find("-reload"), std::string::npos) << c.Arguments;
        EXPECT_NE(usage.find("Data folder: " + DataFolder()), std::string::npos) << c.Arguments << usage;
        EXPECT_NE(usage.find("TARNWICK_COMMON_APPDATA"), std::string::npos) << c.Arguments;
        EXPECT_EQ((c.UsageOnStdout ? run.Err : run.Out), "") << c.Arguments;
        if (!c.UsageOnStdout) {
            EXPECT_EQ(run.Err.rfind("Tarnwick: unknown switch ", 0), 0u) << run.Err;
        }
    }
    // The settings are valid, so a call that had started the reflector and left it running would
    // be reachable on this port.
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(1)).Valid());
    // A known switch that needs a running service ends with 3, the same as -status.
    EXPECT_EQ(RunProgram(Data.Path(), "-reload"),
              std::make_pair(std::string("Tarnwick service is not running\n"), 3));
}
