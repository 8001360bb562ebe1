// The setup engine's window as a person meets it: a setup executable built by qmbpack with the
// default engine runs under Wine without /S on an Xvfb of the test's own; the test waits for the
// window, takes a screenshot of each state (QMB_SCREENSHOT_DIR/setup-window-*.png), and drives it
// with the keyboard and the mouse through xdotool: Enter installs, Escape cancels, a click on
// Cancel during the copy stops it and changes nothing, Browse... opens the folder dialog. The same
// window at 144 DPI is half as large again. Host side; every wait is bounded.
//
// The runs use the display prefix of the fatal box test (QMB_WINE_DISPLAY_PREFIX), one test at a
// time (the CTest resource lock), for the reason given there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wine_run.h"
#include "support/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr auto kWindowWait = 60s;
constexpr auto kStateWait = 30s;
constexpr int kWineTimeout = 200;
constexpr unsigned kDrawnColours = 24;
// The client area at 96 DPI and the Cancel and Browse buttons' centres in it
// (installer/window.cpp).
constexpr int kClientWidth = 420, kClientHeight = 196;
constexpr int kCancelX = 367, kCancelY = 174, kBrowseX = 367, kBrowseY = 69;

class SetupWindowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    temp_ = dir_ + "/temp";
    fs::create_directories(temp_);
    for (const std::vector<std::string>& probe : {std::vector<std::string>{"xdotool", "--version"},
                                                  std::vector<std::string>{"import", "-version"}}) {
      ASSERT_EQ(0, qmbtest::RunChild(probe).status) << probe[0] << ": scripts/setup.sh installs it";
    }
    const std::string error = display_.Start(dir_ + "/xvfb.log", "800x600x24");
    if (!error.empty()) GTEST_SKIP() << "Xvfb cannot start: " << error;
    SetDpi(96);
    // A small application; five files, so that a pause before each keeps the progress in view.
    const std::string src = dir_ + "/src";
    std::mt19937 random(5);
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> bytes(50000);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      fs::create_directories(src + "/part" + std::to_string(i));
      ASSERT_TRUE(qmbtest::WriteBytes(src + "/part" + std::to_string(i) + "/file.bin", bytes));
    }
    target_ = dir_ + "/out/Demo App";
    fs::create_directories(dir_ + "/out");
    setup_ = dir_ + "/setup.exe";
    const qmbtest::ChildResult r = qmbtest::RunChild(
        {QMBPACK_BIN, "build", "--launcher", WindowsBinary("loader.exe"), "--engine",
         WindowsBinary("QMBSETUP.DLL"), "--folder", src, "-o", setup_, "--quiet", "--product-name",
         "Demo", "--product-version", "1.0", "--install-dir", WinPath(target_)});
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }

  void TearDown() override {
    if (!display_.name().empty()) EndWine(false);
  }

  static Environment PrefixOnly() { return {{"QMB_WINE_PREFIX", QMB_WINE_DISPLAY_PREFIX}}; }

  static void EndWine(bool kill) {
    const Environment env = {{"WINEPREFIX", QMB_WINE_DISPLAY_PREFIX}};
    if (!kill && qmbtest::RunChild({"timeout", "60", "wineserver", "-w"}, env).status == 0) return;
    qmbtest::RunChild({"timeout", "30", "wineserver", "-k"}, env);
    qmbtest::RunChild({"timeout", "30", "wineserver", "-w"}, env);
  }

  // Wine draws the frames itself (no window manager), at the DPI the prefix is given.
  void SetDpi(int dpi) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v",
                                   "Managed", "/d", "N", "/f"},
          std::vector<std::string>{"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                                   "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"}}) {
      const qmbtest::WineResult r = qmbtest::RunWine(command, PrefixOnly());
      ASSERT_EQ(0, r.status) << r.err;
    }
    EndWine(false);
  }

  // Starts the setup without /S on the display.
  void Start(const std::string& control = "") {
    Environment env = PrefixOnly();
    env.push_back({"QMB_WINE_DISPLAY", display_.name()});
    env.push_back({"LANG", "C.UTF-8"});
    if (!control.empty()) env.push_back({"QMB_SETUP_TEST_CANCEL", control});
    const std::vector<std::string> argv = {WindowsBinary("runexit.exe"), "/env",
                                           "TEMP=" + WinPath(temp_),     "/env",
                                           "TMP=" + WinPath(temp_),      WinPath(setup_)};
    wine_ = std::async(std::launch::async,
                       [argv, env] { return qmbtest::RunWine(argv, env, kWineTimeout); });
    const auto start = Clock::now();
    while (Clock::now() - start < kWindowWait && !Ended(0ms)) {
      window_ = display_.FindWindow("Demo Setup");
      if (!window_.empty()) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_NE("", window_) << "no window titled \"Demo Setup\"";
    geometry_ = display_.Geometry(window_);
  }

  bool Ended(std::chrono::milliseconds wait) {
    return wine_.valid() && wine_.wait_for(wait) == std::future_status::ready;
  }

  // The run's exit code once it has ended (bounded), -1 when none came.
  int64_t ExitCode() {
    if (!Ended(std::chrono::duration_cast<std::chrono::milliseconds>(kStateWait))) {
      ADD_FAILURE() << "the setup did not end";
      EndWine(true);
    }
    const qmbtest::WineResult r = wine_.get();
    if (r.status != 0 || r.out.empty() ||
        r.out.find_first_not_of("0123456789\r\n") != std::string::npos) {
      ADD_FAILURE() << "status " << r.status << " out " << r.out << " err "
                    << r.err.substr(0, 3000);
      return -1;
    }
    return std::stoll(r.out);
  }

  // A screenshot once the window is drawn, kept as QMB_SCREENSHOT_DIR/setup-window-<name>.png.
  void Shot(const std::string& name) {
    fs::create_directories(QMB_SCREENSHOT_DIR);
    const std::string png = std::string(QMB_SCREENSHOT_DIR) + "/setup-window-" + name + ".png";
    unsigned colours = 0;
    const auto start = Clock::now();
    do {
      ASSERT_EQ("", display_.Screenshot(png));
      colours = display_.Colours(png, geometry_);
      if (colours >= kDrawnColours) break;
      std::this_thread::sleep_for(250ms);
    } while (Clock::now() - start < kStateWait);
    EXPECT_GE(colours, kDrawnColours) << png << " looks empty";
  }

  void Key(const std::string& key) {
    const qmbtest::ChildResult r = display_.Run({"xdotool", "key", "--window", window_, key});
    (void)r;  // the window may be gone when the key is released
  }

  // A click at a point of the client area given at 96 DPI: the frame is as wide on each side as
  // at the bottom, the caption takes the rest of the height.
  void Click(int x, int y, int dpi = 96) {
    const int client_w = kClientWidth * dpi / 96, client_h = kClientHeight * dpi / 96;
    const int border = (geometry_.width - client_w) / 2;
    const int top = geometry_.height - client_h - border;
    const int sx = geometry_.x + border + x * dpi / 96, sy = geometry_.y + top + y * dpi / 96;
    display_.Run({"xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "click", "1"});
  }

  // Waits until a file of the install has reached the staging folder beside the target.
  bool CopyStarted() {
    const auto start = Clock::now();
    while (Clock::now() - start < kStateWait) {
      std::error_code ec;
      for (const auto& item : fs::directory_iterator(dir_ + "/out", ec)) {
        if (item.path().filename().string().find(".~qmb") == std::string::npos) continue;
        for (const auto& inner : fs::recursive_directory_iterator(item.path(), ec))
          if (inner.is_regular_file(ec)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  qmbtest::TempDir folder_;
  std::string dir_, temp_, target_, setup_, window_;
  qmbtest::WindowGeometry geometry_;
  qmbtest::VirtualDisplay display_;
  std::future<qmbtest::WineResult> wine_;
};

TEST_F(SetupWindowE2e, EnterInstallsAndClosesOnceDone) {
  ASSERT_NO_FATAL_FAILURE(Start("pause:700"));
  Shot("folder");
  Key("Return");
  ASSERT_TRUE(CopyStarted());
  Shot("progress");
  // Done: the staging folder is gone and the target is there.
  const auto start = Clock::now();
  while (Clock::now() - start < kStateWait && !fs::exists(target_ + "/part4/file.bin"))
    std::this_thread::sleep_for(200ms);
  std::this_thread::sleep_for(500ms);
  Shot("done");
  EXPECT_FALSE(Ended(0ms)) << "the window closed by itself";
  Key("Return");
  EXPECT_EQ(0, ExitCode());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(qmbtest::ReadBytes(dir_ + "/src/part" + std::to_string(i) + "/file.bin"),
              qmbtest::ReadBytes(target_ + "/part" + std::to_string(i) + "/file.bin"));
  EXPECT_EQ(std::vector<std::string>{"Demo App"}, [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir_ + "/out"))
      names.push_back(item.path().filename());
    return names;
  }());
}

TEST_F(SetupWindowE2e, AClickOnCancelDuringTheCopyChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start("pause:1500"));
  Key("Return");
  ASSERT_TRUE(CopyStarted());
  Click(kCancelX, kCancelY);
  // The end state says it was cancelled; Escape closes it.
  const auto start = Clock::now();
  bool gone = false;
  while (Clock::now() - start < kStateWait && !(gone = fs::is_empty(dir_ + "/out")))
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(gone) << "left beside the target: " << [&] {
    std::string names;
    for (const auto& item : fs::recursive_directory_iterator(dir_ + "/out"))
      names += item.path().string() + "\n";
    return names;
  }();
  Shot("cancelled");
  Key("Escape");
  EXPECT_EQ(1223, ExitCode());
  EXPECT_TRUE(fs::is_empty(dir_ + "/out"));
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(SetupWindowE2e, EscapeBeforeInstallingCancels) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Key("Escape");
  EXPECT_EQ(1223, ExitCode());
  EXPECT_TRUE(fs::is_empty(dir_ + "/out"));
}

TEST_F(SetupWindowE2e, BrowseOpensTheFolderDialog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Click(kBrowseX, kBrowseY);
  std::string dialog;
  const auto start = Clock::now();
  while (Clock::now() - start < kStateWait &&
         (dialog = display_.FindWindow("Browse for Folder")).empty())
    std::this_thread::sleep_for(250ms);
  ASSERT_NE("", dialog) << "no folder dialog";
  Shot("browse");
  display_.Run({"xdotool", "key", "--window", dialog, "Escape"});
  std::this_thread::sleep_for(1s);
  Key("Escape");
  EXPECT_EQ(1223, ExitCode());
}

TEST_F(SetupWindowE2e, At144DpiTheWindowIsHalfAsLargeAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const qmbtest::WindowGeometry at96 = geometry_;
  Key("Escape");
  EXPECT_EQ(1223, ExitCode());
  window_.clear();
  EndWine(false);
  SetDpi(144);
  ASSERT_NO_FATAL_FAILURE(Start());
  Shot("144dpi");
  // The client area grows by 1.5; the frame a little.
  EXPECT_GE(geometry_.width, at96.width + kClientWidth / 2 - 4);
  EXPECT_GE(geometry_.height, at96.height + kClientHeight / 2 - 4);
  Key("Escape");
  EXPECT_EQ(1223, ExitCode());
}

}  // namespace
