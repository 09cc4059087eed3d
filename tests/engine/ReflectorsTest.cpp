#include "NetSupport.h"
#include "TestSupport.h"
#include "engine/ReflectorsU.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "portmap/IdMappedPortTCP.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class ReflectorsTest : public ::testing::Test {
protected:
    std::string DataFolder() const {
        return Data.Path() + platform::PathDelimiter() + "Tarnwick" + platform::PathDelimiter();
    }

    TReflectorSettings& Add(const std::string& AName, std::int32_t ABindingPort, bool AEnabled = true) {
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName(AName);
        settings->SetEnabled(AEnabled);
        settings->SetMappedHost("127.0.0.1");
        settings->SetMappedPort(Backend.LocalPort());
        settings->AddBindings("127.0.0.1", ABindingPort);
        Set.Settings().push_back(std::move(settings));
        return *Set.Settings().back();
    }

    std::vector<std::string> RunningLogFiles() const {
        std::vector<std::string> files;
        for (const auto& reflector : Set.Reflectors())
            files.push_back(reflector->LogFile().substr(
                reflector->LogFile().find_last_of(platform::PathDelimiter()) + 1));
        return files;
    }

    TTempFolder Data;
    TScopedEnv Env{"TARNWICK_COMMON_APPDATA", Data.Path()};
    TTestSocket Backend = Listen();
    TReflectors Set;
};

} // namespace

TEST_F(ReflectorsTest, TheDefaultFileLiesInTheDataFolderWhichIsMade) {
    EXPECT_EQ(Set.FileName(), DataFolder() + "reflectors.ini");
    EXPECT_EQ(TReflectors::GetDataFolder(), DataFolder());
    EXPECT_TRUE(CheckDirectory(DataFolder(), false));
}

TEST_F(ReflectorsTest, NoFileGivesAnEmptySetThatDoesNotStart) {
    Set.LoadSettings();
    EXPECT_TRUE(Set.Settings().empty());
    EXPECT_FALSE(Set.Start());
    EXPECT_FALSE(Set.IsRunning());
    EXPECT_TRUE(Set.Stop());
}

TEST_F(ReflectorsTest, DisabledEntriesMakeNoReflector) {
    Add("Off1", 0, false);
    Add("Off2", 0, false);
    EXPECT_FALSE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 0);
    EXPECT_FALSE(FileExists(DataFolder() + "log" + platform::PathDelimiter() + "Off1.log"));
}

TEST_F(ReflectorsTest, OneReflectorThatCannotBindDoesNotKeepTheOthersFromStarting) {
    TTestSocket holder = Listen();
    Add("First", 0);
    Add("Second", holder.LocalPort());
    Add("Third", 0);
    EXPECT_TRUE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 2);
    EXPECT_TRUE(Set.IsRunning());
    EXPECT_EQ(RunningLogFiles(), (std::vector<std::string>{"First.log", "Third.log"}));
    EXPECT_TRUE(Set.Stop());
    EXPECT_EQ(Set.RunCount(), 0);
}

TEST_F(ReflectorsTest, StartOnARunningSetStartsAnewFromTheCurrentSettings) {
    const std::uint16_t before = UnusedPort();
    TReflectorSettings& settings = Add("Web", before);
    ASSERT_TRUE(Set.Start());
    const std::uint16_t after = UnusedPort();
    settings.Bindings()[0]->SetPort(after);
    ASSERT_TRUE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 1);
    EXPECT_EQ(Set.Reflectors()[0]->MappedPortTCP()->Bindings()[0].Port(), after);
    EXPECT_NO_THROW(Listen(before)); // the first reflector let its port go
}

TEST_F(ReflectorsTest, LoadingStopsARunningSet) {
    Add("Web", 0);
    Set.SaveSettings();
    ASSERT_TRUE(Set.Start());
    Set.LoadSettings();
    EXPECT_FALSE(Set.IsRunning());
    ASSERT_EQ(Set.Settings().size(), 1u);
    EXPECT_EQ(Set.Settings()[0]->ReflectorName(), "Web");
}

TEST_F(ReflectorsTest, SavingRebuildsTheFileFromTheSetAlone) {
    Add("Gone", 1000);
    Add("Kept", 2000);
    Set.SaveSettings();
    Set.Settings().erase(Set.Settings().begin());
    Set.SaveSettings();
    const std::string text = ReadFile(Set.FileName());
    EXPECT_EQ(text.find("Gone"), std::string::npos) << text;
    TReflectors other;
    other.LoadSettings();
    ASSERT_EQ(other.Settings().size(), 1u);
    EXPECT_EQ(other.Settings()[0]->ReflectorName(), "Kept");
    EXPECT_EQ(other.Settings()[0]->Bindings()[0]->Port(), 2000);
}

TEST_F(ReflectorsTest, AFailedSaveLeavesThePreviousFile) {
    Add("Web", 1000);
    Set.SaveSettings();
    const std::string saved = ReadFile(Set.FileName());
    Add(" ", 2000);
    try {
        Set.SaveSettings();
        FAIL() << "a blank name was saved";
    } catch (const EReflectorException& e) {
        EXPECT_STREQ(e.what(), "Name has not been specified");
    }
    EXPECT_EQ(ReadFile(Set.FileName()), saved);
}

TEST_F(ReflectorsTest, ABlankNameInTheFileStopsLoadingAndKeepsTheEntriesBefore) {
    WriteFile(Set.FileName(), "[Reflectors]\nFirst=\n=\nThird=\n[First]\nMappedPort=80\n");
    try {
        Set.LoadSettings();
        FAIL() << "loaded";
    } catch (const EReflectorException& e) {
        EXPECT_STREQ(e.what(), "Name has not been specified");
    }
    ASSERT_EQ(Set.Settings().size(), 1u);
    EXPECT_EQ(Set.Settings()[0]->ReflectorName(), "First");
    EXPECT_EQ(Set.Settings()[0]->MappedPort(), 80);
}

TEST_F(ReflectorsTest, TheFileNameIgnoresTheCaseOfLetters) {
    const std::string name = Set.FileName();
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    Set.SetFileName(upper);
    EXPECT_EQ(Set.FileName(), name);
    Set.SetFileName(name + ".other");
    EXPECT_EQ(Set.FileName(), name + ".other");
}
