/*
 * Checks how settings kept by an old version in XML become the JSON settings file of the new one.
 * The first tests call the building blocks directly: the default JSON and the XML parser with its
 * error texts. The rest run the whole migration on a fixture that points ProgramData and appData
 * at temporary folders, then compare the log entries, the new file and the fate of the old one. A
 * parameterised suite reuses that fixture for failing migrations, so its setup functions act on
 * the same two folders. Log texts are compared exactly, spacing and order included.
 */
#include "installer/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "expected_settings.hpp"
#include "log_entries.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::installer {
namespace {

namespace fs = std::filesystem;
using test::ExpectedSettings;
using vpnombrix::testing::ReadFile;
using vpnombrix::testing::ScopedEnv;
using vpnombrix::testing::TempDir;
using vpnombrix::testing::WriteFile;

// Compares encoded text rather than parsed JSON, so a changed key order or an added space fails
// here even when the values are equal.
TEST(PivexNewSettings, DefaultsEncodeCompactlyInTheClientsOrder) {
  EXPECT_EQ(CreateNewSettings().dump(), ExpectedSettings(""));
}

// Mixes the accepted boolean spellings, "true", "false", "1" and "0", with plain text, a CDATA
// section and elements that the parser must pass over.
TEST(PivexOldSettings, ReadsEveryFieldFromTheChildrenOfAnyRoot) {
  // The UDP value has blanks and a line break around its 0, which must be trimmed before the
  // boolean is read. The UDP inside Nested holds "yes", which would be an error if elements below
  // the root's direct children were read too.
  auto settings = ParseOldSettings(R"(<?xml version="1.0" encoding="utf-8"?>
<AppSettings xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <Autorun>true</Autorun>
  <Autoconnect>1</Autoconnect>
  <Hide>false</Hide>
  <UDP> 0
  </UDP>
  <Code>Ab 12</Code>
  <LastCountry>Norway</LastCountry>
  <DNS><![CDATA[10.0.0.1]]></DNS>
  <DNSEnabled>true</DNSEnabled>
  <EncryptDnsQueries>1</EncryptDnsQueries>
  <HideUseVpn>true</HideUseVpn>
  <BlockIpv6Leak>true</BlockIpv6Leak>
  <Unknown>yes</Unknown>
  <Nested><UDP>yes</UDP></Nested>
</AppSettings>)");
  // Stops here on a parse error and prints its message, because the checks below dereference the
  // result.
  ASSERT_TRUE(settings.has_value()) << errortypes::MessageOf(*settings.error());
  EXPECT_TRUE(settings->autorun);
  EXPECT_TRUE(settings->autoconnect);
  EXPECT_FALSE(settings->hide);
  EXPECT_FALSE(settings->udp);
  EXPECT_EQ(settings->code, "Ab 12");
  EXPECT_EQ(settings->lastCountry, "Norway");
  EXPECT_EQ(settings->dns, "10.0.0.1");
  EXPECT_TRUE(settings->dnsEnabled);
  EXPECT_TRUE(settings->encryptDnsQueries);
  EXPECT_TRUE(settings->hideUseVpn);
  EXPECT_TRUE(settings->blockIpv6Leak);
}

// One document that the parser must refuse, with the complete message expected. The name becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores.
struct BadDocument {
  const char* name;
  std::string document;
  std::string error;
};

// Cases print as their name in test listings.
void PrintTo(const BadDocument& c, std::ostream* os) {
  *os << c.name;
}

class PivexOldSettingsRejects : public ::testing::TestWithParam<BadDocument> {};

TEST_P(PivexOldSettingsRejects, WithAReadableError) {
  auto settings = ParseOldSettings(GetParam().document);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(errortypes::MessageOf(*settings.error()), GetParam().error);
}

// Four cases are booleans outside the accepted spellings: another word, a capital letter, no text
// at all and a number other than 0 or 1. The mismatch offset counts from zero: in "<S><Code>x</S>"
// the closing tag starts at 10, so 12 is the S after "</".
INSTANTIATE_TEST_SUITE_P(
    Cases, PivexOldSettingsRejects,
    ::testing::Values(BadDocument{"Yes", "<S><Code>x</Code><UDP>yes</UDP></S>",
                                  "element UDP: invalid boolean \"yes\""},
                      BadDocument{"Capitalised", "<S><Hide>True</Hide></S>",
                                  "element Hide: invalid boolean \"True\""},
                      BadDocument{"Empty", "<S><BlockIpv6Leak/></S>",
                                  "element BlockIpv6Leak: invalid boolean \"\""},
                      BadDocument{"Two", "<S><DNSEnabled>2</DNSEnabled></S>",
                                  "element DNSEnabled: invalid boolean \"2\""},
                      BadDocument{"MismatchedTags", "<S><Code>x</S>",
                                  "Start-end tags mismatch at offset 12"},
                      BadDocument{"NoRoot", "", "No document element found at offset 0"}),
    [](const auto& param) { return std::string(param.param.name); });

// A user's folders for one migration, with the log in a file of its own.
class PivexMigration : public ::testing::Test {
 protected:
  PivexMigration()
      : programDataEnv_("ProgramData", programData_.Path().string()),
        appDataEnv_("appData", appData_.Path().string()) {
    // Makes the old file's folder alone; the new file's folder is left out, so the migration has
    // to create it.
    fs::create_directories(OldFile().parent_path());
  }

  fs::path OldFile() const { return programData_ / "vpnombrix" / "settings.xml"; }
  fs::path NewFile() const { return appData_ / "vpnombrix" / "vpnombrix.json"; }

  // Runs one migration and returns what it logged. The counter gives each run its own file,
  // migration-1.log and then migration-2.log, so a second run's entries are not mixed with the
  // first's.
  std::vector<std::string> Migrate() {
    fs::path logFile = logs_ / ("migration-" + std::to_string(++runs_) + ".log");
    Logger log;
    {
      // The inner block ends the current log's lifetime before the entries are read back.
      CurrentLog current(log, *LogFile::Open(logFile));
      OldVersionMigration(log);
    }
    return test::LogEntries(logFile);
  }

  // The folders are declared before the environment variables because members are initialised in
  // this order, and the variables take their values from the folders' paths.
  TempDir programData_;
  TempDir appData_;
  TempDir logs_;
  ScopedEnv programDataEnv_;
  ScopedEnv appDataEnv_;
  int runs_ = 0;
};

const std::vector<std::string> kSuccess = {"Successfully created new settings file",
                                           "Removing VPN Ombrix"};

// The second run finds the old file gone, logs that and must leave the new file as the first run
// wrote it.
TEST_F(PivexMigration, CarriesTheCodeOverRemovesTheOldFileAndASecondRunFindsNothing) {
  WriteFile(OldFile(), "<?xml version=\"1.0\"?>\n<Settings><Code>AB12cd</Code></Settings>\n");

  EXPECT_EQ(Migrate(), kSuccess);
  EXPECT_EQ(ReadFile(NewFile()), ExpectedSettings("AB12cd"));
  EXPECT_FALSE(fs::exists(OldFile()));

  EXPECT_EQ(Migrate(),
            (std::vector<std::string>{"Settings file existence in  " + OldFile().string() +
                                      " : No such file or directory"}));
  EXPECT_EQ(ReadFile(NewFile()), ExpectedSettings("AB12cd"));
}

// The 4000 blanks are there to outlast the new content: writing over them without cutting the file
// would leave a tail that the text comparison notices. The empty Code must come out as an empty
// code.
TEST_F(PivexMigration, ReplacesAnExistingLongerSettingsFileWithTheDefaults) {
  WriteFile(OldFile(), "<Settings><Autorun>false</Autorun><Code></Code></Settings>");
  fs::create_directories(NewFile().parent_path());
  WriteFile(NewFile(), std::string(4000, ' '));

  EXPECT_EQ(Migrate(), kSuccess);
  EXPECT_EQ(ReadFile(NewFile()), ExpectedSettings(""));
}

using Entries = std::vector<std::string>;

// What opening a file below a file fails with: Windows finds no such path, POSIX no folder.
#ifdef _WIN32
const std::string kPathThroughAFile = "No such file or directory";
#else
const std::string kPathThroughAFile = "Not a directory";
#endif

// The setup receives the old file's path and the appData folder and brings about the failure; the
// entries are the complete log expected afterwards, in order.
struct MigrationFailure {
  const char* name;
  std::function<void(const fs::path& oldFile, const fs::path& appData)> setup;
  std::vector<std::string> entries;
};

// Cases print as their name in test listings.
void PrintTo(const MigrationFailure& c, std::ostream* os) {
  *os << c.name;
}

// Takes the parameter through WithParamInterface, since PivexMigration already is a test fixture
// and TestWithParam would bring in a second Test base.
class PivexMigrationFailure : public PivexMigration,
                              public ::testing::WithParamInterface<MigrationFailure> {};

TEST_P(PivexMigrationFailure, IsLoggedWritesNothingAndKeepsTheOldFile) {
  GetParam().setup(OldFile(), appData_.Path());
  // In the UnreadableFile case the old path is a folder, which has no text to remember, so the
  // content is read and compared for regular files alone.
  std::string before = fs::is_regular_file(OldFile()) ? ReadFile(OldFile()) : std::string();

  EXPECT_EQ(Migrate(), GetParam().entries);
  EXPECT_TRUE(fs::exists(OldFile()));
  if (fs::is_regular_file(OldFile())) {
    EXPECT_EQ(ReadFile(OldFile()), before);
  }
  EXPECT_FALSE(fs::exists(NewFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivexMigrationFailure,
    ::testing::Values(
        MigrationFailure{"YesInABoolean",
                         [](const fs::path& old, const fs::path&) {
                           // The code comes first and is valid, yet the bad boolean after it stops
                           // the migration before anything is written.
                           WriteFile(old,
                                     "<Settings><Code>AB</Code><Autorun>yes</Autorun></Settings>");
                         },
                         Entries{"Settings file parsing error: element Autorun: invalid boolean "
                                 "\"yes\""}},
        MigrationFailure{"UnreadableFile",
                         [](const fs::path& old, const fs::path&) { fs::create_directories(old); },
                         Entries{"Settings file read error: Is a directory"}},
        MigrationFailure{
            "CodeThatIsNotUtf8",
            [](const fs::path& old, const fs::path&) {
              // The byte 0xFF passes the XML parser and is refused when the JSON is encoded. The
              // index in the message counts from zero: A is 0 and the bad byte is 1.
              WriteFile(old, "<Settings><Code>A\xff</Code></Settings>");
            },
            Entries{"New settings file encoding error: [json.exception.type_error.316] invalid "
                    "UTF-8 byte at index 1: 0xFF"}},
        MigrationFailure{"AppDataIsAFile",
                         [](const fs::path& old, const fs::path& appData) {
                           // With a file where the appData folder was, creating the new folder
                           // fails, and the migration still tries to write the file. Hence two
                           // entries rather than one.
                           WriteFile(old, "<Settings><Code>AB</Code></Settings>");
                           fs::remove_all(appData);
                           WriteFile(appData, "not a folder");
                         },
                         Entries{"New config file dir creation error: Not a directory",
                                 "New settings file write error: " + kPathThroughAFile}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vpnombrix::installer
