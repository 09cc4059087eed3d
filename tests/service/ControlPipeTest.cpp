// The control channel's named pipe on Windows: the same requests and answers
// as on Linux, the pipe's access rules, and bad, oversize and slow clients.

#include "platform/TextCodec.h"
#include "service/ControlChannel.h"
#include "service/ServiceStatus.h"
#include "SampleStatus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <sstream>

using nlohmann::json;

namespace {

std::string UniqueName() {
    static std::atomic<int> counter{0};
    return R"(\\.\pipe\TarnwickTest-)" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// A plain client of the pipe: its handle, or null.
HANDLE RawConnect(const std::string& AName) {
    const HANDLE pipe = CreateFileW(platform::ToWide(AName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

// The answer's line, or what came before the channel ended the connection;
// the channel's own time limit bounds the wait.
std::string ReadLine(HANDLE APipe) {
    std::string text;
    char buffer[4096];
    DWORD done = 0;
    while (text.find('\n') == std::string::npos && ReadFile(APipe, buffer, sizeof buffer, &done, nullptr) &&
           done > 0)
        text.append(buffer, done);
    return text;
}

class ControlPipeTest : public ::testing::Test {
protected:
    std::string Name = UniqueName();
    std::vector<TReflectorStatus> Status{SampleStatus()};
    TControlChannel Channel{Name, [this](const std::string& ARequest) { return ControlAnswer(ARequest, Status); }};
};

} // namespace

TEST_F(ControlPipeTest, AnswersTheStatusAndIsGoneAfterTheStop) {
    std::string answer;
    EXPECT_EQ(TControlChannel::Ask(Name, R"({"request":"status"})", answer, 5000), TControlChannel::arNotRunning);
    std::ostringstream out, error;
    EXPECT_EQ(RunStatusCommand({"/status"}, Name, out, error), 3);
    EXPECT_EQ(error.str(), "Tarnwick service is not running\n");

    Channel.Start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TControlChannel::Ask(Name, R"({"request":"status"})", answer, 5000), TControlChannel::arAnswered)
            << answer;
        EXPECT_EQ(answer, StatusAnswer(Status));
    }
    std::ostringstream table, none;
    EXPECT_EQ(RunStatusCommand({"-STATUS"}, Name, table, none), 0);
    EXPECT_NE(table.str().find("Web   TCP   running  127.0.0.1:8080"), std::string::npos) << table.str();

    Channel.Stop();
    EXPECT_EQ(TControlChannel::Ask(Name, R"({"request":"status"})", answer, 5000), TControlChannel::arNotRunning);
}

TEST_F(ControlPipeTest, OnlyTheSystemAndAdministratorsMayOpenItAndNoSecondServerTakesTheName) {
    Channel.Start();
    const HANDLE client = RawConnect(Name);
    ASSERT_NE(client, nullptr);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = platform::FromWide(text);
    LocalFree(text);
    LocalFree(descriptor);
    CloseHandle(client);
    // Windows shows the generic right as the file right it maps to; Wine
    // keeps it as given.
    EXPECT_TRUE(sddl == "D:P(A;;FA;;;SY)(A;;FA;;;BA)" || sddl == "D:P(A;;GA;;;SY)(A;;GA;;;BA)") << sddl;

    TControlChannel second{Name, [](const std::string&) { return std::string("{}"); }};
    EXPECT_THROW(second.Start(), std::runtime_error);
    std::string answer;
    ASSERT_EQ(TControlChannel::Ask(Name, R"({"request":"status"})", answer, 5000), TControlChannel::arAnswered);
    EXPECT_EQ(answer, StatusAnswer(Status));
}

TEST_F(ControlPipeTest, BadOversizeAndSlowClientsAreClosedAndTheNextIsServed) {
    Channel.Start();
    const struct {
        std::string Request, Answer;
    } cases[] = {
        {"garbage\n", R"({"error":"Bad request"})"},
        {R"({"request":"reboot"})" "\n", R"({"error":"Unknown request"})"},
        {std::string(TControlChannel::MaxRequestSize + 10, ' '), R"({"error":"Request too large"})"},
    };
    for (const auto& c : cases) {
        const HANDLE client = RawConnect(Name);
        ASSERT_NE(client, nullptr);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(client, c.Request.data(), static_cast<DWORD>(c.Request.size()), &written, nullptr));
        EXPECT_EQ(ReadLine(client), c.Answer + "\n") << c.Request.substr(0, 40);
        CloseHandle(client);
    }
    // Half a request and then nothing: the client is closed at the request's
    // time limit, and the one waiting behind it is answered.
    const HANDLE slow = RawConnect(Name);
    ASSERT_NE(slow, nullptr);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(slow, "{\"req", 5, &written, nullptr));
    std::string answer;
    ASSERT_EQ(TControlChannel::Ask(Name, R"({"request":"status"})", answer, 10000), TControlChannel::arAnswered)
        << answer;
    EXPECT_EQ(json::parse(answer)["reflectors"].size(), 1u);
    EXPECT_EQ(ReadLine(slow), "");
    CloseHandle(slow);
}
