// Reading obs-websocket's server settings from config.json or from OBS's global.ini.
#include <gtest/gtest.h>

#include <fstream>

#include "obs/obs_refresh.hpp"
#include "support/temp_dir.hpp"

namespace corvane::obs {
namespace {

using corvane::testing::TempDir;

class WebSocketSettingsFiles : public ::testing::Test {
 protected:
  // The parent folders are created first because config.json lies two levels below the temporary
  // folder. Binary mode keeps CR LF and the byte order mark as given on Windows too. The stream is
  // a temporary, so the file is closed when the statement ends and find() reads the full text; a
  // second write replaces the first.
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  ObsWebSocketLookup find() const { return find_obs_websocket_settings(json_, ini_); }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both paths are built from it.
  TempDir dir_;
  std::filesystem::path json_ = dir_ / "plugin_config/obs-websocket/config.json";
  std::filesystem::path ini_ = dir_ / "global.ini";
};

// What obs-websocket 5.1 leaves in global.ini, among OBS's own sections.
const std::string kObs29Ini =
    "[General]\nPre19Defaults=false\nPre21Defaults=false\nFirstRun=true\nLastVersion=486539266\n\n"
    "[BasicWindow]\ngeometry=AdnQywADAAAAAAAAAAAAAAAAAAN/AAACVwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\n"
    "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4455\nAlertsEnabled=false\n"
    "AuthRequired=true\nServerPassword=87H1NNnZsQ8QNFYL\n";

TEST_F(WebSocketSettingsFiles, GlobalIniReadsAsOBSReadsIt) {
  struct Case {
    const char* what;
    std::string ini;
    bool enabled;
    // 4455 is also what is expected when ServerPort is missing or empty, and when the server is
    // off and the port text is "four".
    int port;
    std::string password;
  } cases[] = {
      {"as OBS 29 writes it", kObs29Ini, true, 4455, "87H1NNnZsQ8QNFYL"},
      {"as OBS on Windows writes it: byte order mark, CR LF",
       "\xEF\xBB\xBF[General]\r\nFirstRun=true\r\n\r\n[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4460\r\n"
       "AuthRequired=true\r\nServerPassword=secret-pw\r\n",
       true, 4460, "secret-pw"},
      {"boolean in another case", "[OBSWebSocket]\nServerEnabled=True\nServerPort=4455\n", true, 4455, ""},
      {"boolean as a number", "[OBSWebSocket]\nServerEnabled=1\n", true, 4455, ""},
      {"server off", "[OBSWebSocket]\nServerEnabled=false\nServerPort=4455\n", false, 4455, ""},
      {"server off by 0", "[OBSWebSocket]\nServerEnabled=0\n", false, 4455, ""},
      {"other words are false", "[OBSWebSocket]\nServerEnabled=yes\n", false, 4455, ""},
      {"no ServerEnabled", "[OBSWebSocket]\nServerPort=4455\n", false, 4455, ""},
      {"off: a bad port is not read", "[OBSWebSocket]\nServerEnabled=false\nServerPort=four\n", false, 4455, ""},
      {"port with blanks", "[OBSWebSocket]\nServerEnabled=true\nServerPort = 4470 \n", true, 4470, ""},
      {"empty port is missing", "[OBSWebSocket]\nServerEnabled=true\nServerPort=\n", true, 4455, ""},
      {"authentication off: the stored password is not used",
       "[OBSWebSocket]\nServerEnabled=true\nAuthRequired=false\nServerPassword=87H1NNnZsQ8QNFYL\n", true, 4455, ""},
      {"no AuthRequired: on, as obs-websocket's default",
       "[OBSWebSocket]\nServerEnabled=true\nServerPassword=87H1NNnZsQ8QNFYL\n", true, 4455, "87H1NNnZsQ8QNFYL"},
      {"backslash escaped as OBS writes it", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=pa\\\\ss\\\\\n",
       true, 4455, "pa\\ss\\"},
      {"password with INI-looking characters", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=a=b;c#d[e]\n",
       true, 4455, "a=b;c#d[e]"},
  };
  for (const auto& c : cases) {
    write(ini_, c.ini);
    auto lookup = find();
    // A server that is switched off still yields settings, with server_enabled false; an empty
    // result is kept for files that hold no usable settings. The assertion also stops the test
    // before an empty optional is dereferenced below.
    ASSERT_TRUE(lookup.settings) << c.what << ": " << lookup.why_none;
    EXPECT_EQ(lookup.settings->file, ini_) << c.what;
    EXPECT_EQ(lookup.settings->server_enabled, c.enabled) << c.what;
    EXPECT_EQ(lookup.settings->server_port, c.port) << c.what;
    EXPECT_EQ(lookup.settings->server_password, c.password) << c.what;
  }
}

TEST_F(WebSocketSettingsFiles, GlobalIniWithoutUsableSettings) {
  struct Case {
    const char* what;
    std::string ini;
    // Compared as whole text, path included. An empty file counts as readable but without
    // settings, while a key without "=" or an unclosed section makes the file unreadable.
    std::string why;
  } cases[] = {
      {"OBS 27: no obs-websocket section", "[General]\nFirstRun=true\n", "no obs-websocket settings in " + ini_.string()},
      {"empty file", "", "no obs-websocket settings in " + ini_.string()},
      {"a line that is not a setting", "[OBSWebSocket]\nServerEnabled\n", ini_.string() + " is not a readable INI file"},
      {"unclosed section", "[OBSWebSocket\nServerEnabled=true\n", ini_.string() + " is not a readable INI file"},
  };
  for (const auto& c : cases) {
    write(ini_, c.ini);
    auto lookup = find();
    EXPECT_FALSE(lookup.settings) << c.what;
    EXPECT_EQ(lookup.why_none, c.why) << c.what;
  }
}

TEST_F(WebSocketSettingsFiles, AnEnabledServerNeedsAPortNumber) {
  // "0" and "65536" lie just outside the port range 1 to 65535, and "4455.5" starts with a good
  // port, so reading a leading number is not enough. With the server on, these throw instead of
  // filling why_none.
  for (const char* port : {"four", "0", "65536", "-4455", "4455.5"}) {
    write(ini_, std::string("[OBSWebSocket]\nServerEnabled=true\nServerPort=") + port + "\n");
    EXPECT_THROW(find(), ObsError) << port;
  }
}

TEST_F(WebSocketSettingsFiles, ConfigJsonWinsWheneverItExists) {
  write(ini_, kObs29Ini);
  // The two files disagree on purpose: global.ini has the server on at port 4455, config.json has
  // it off. A disabled result therefore shows that the enabled entry in global.ini was not
  // preferred.
  write(json_, R"({"server_enabled": false, "server_port": 4460})");
  auto lookup = find();
  ASSERT_TRUE(lookup.settings);
  EXPECT_EQ(lookup.settings->file, json_);
  EXPECT_FALSE(lookup.settings->server_enabled);

  // A config.json that cannot be used is not passed over for older settings.
  write(json_, "not json");
  lookup = find();
  EXPECT_FALSE(lookup.settings);
  EXPECT_EQ(lookup.why_none, json_.string() + " is not a JSON object");

  // The regular file has to go first, because a folder cannot be created where a file already
  // exists.
  std::filesystem::remove(json_);
  std::filesystem::create_directories(json_);  // there, but not a readable file
  lookup = find();
  EXPECT_FALSE(lookup.settings);
  EXPECT_EQ(lookup.why_none, json_.string() + " cannot be read");
}

TEST_F(WebSocketSettingsFiles, NeitherFile) {
  auto lookup = find();
  EXPECT_FALSE(lookup.settings);
  EXPECT_EQ(lookup.why_none, "no obs-websocket settings in " + json_.string() + " or " + ini_.string());
}

TEST(WebSocketSettingsPaths, BothFilesLiveInOBSsOwnFolder) {
  // Names other than HOME and APPDATA read as unset. Both are given on each system, so the
  // platform branch alone decides which one shapes the folder.
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return "/home/dj";
    if (std::string(name) == "APPDATA") return "C:/Users/dj/AppData/Roaming";
    return std::nullopt;
  };
  const auto folder = obs_config_folder(env);
#if defined(__APPLE__)
  EXPECT_EQ(folder, "/home/dj/Library/Application Support/obs-studio");
#elif defined(_WIN32)
  EXPECT_EQ(folder, "C:/Users/dj/AppData/Roaming/obs-studio");
#else
  EXPECT_EQ(folder, "/home/dj/.config/obs-studio");
#endif
  // Both paths are compared against the same folder value, so the checks below it hold on each
  // system without further branches.
  EXPECT_EQ(obs_websocket_settings_path(env), folder / "plugin_config" / "obs-websocket" / "config.json");
  EXPECT_EQ(obs_global_settings_path(env), folder / "global.ini");
}

}  // namespace
}  // namespace corvane::obs
