// The launcher's fatal message box as a person sees it: the launcher runs under Wine with an Xvfb
// of the test's own, the test waits for the top-level window titled "Loader", takes a screenshot
// of the screen (QMB_SCREENSHOT_DIR/fatal-box-*.png), presses Enter on the window, and checks that
// the process then ends with the launcher's exit code and leaves no engine file behind; the text
// itself is read from the debugger output. Host side; every wait is bounded.
//
// The runs use a prefix of their own (QMB_WINE_DISPLAY_PREFIX), one test at a time: the desktop
// process of a prefix keeps the graphics driver of the program that started it, so a program run
// without a display in the shared prefix at the same moment would leave these windows nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/launch_fixture.h"
#include "support/setup_image.h"
#include "support/wine_run.h"
#include "support/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindowWait = 60s;  // a prefix's first window can take long to come up
constexpr auto kDrawWait = 15s;
constexpr auto kExitWait = 10s;         // after Enter
constexpr int kWineTimeout = 150;       // seconds, the whole run
constexpr unsigned kDrawnColours = 64;  // the icon and anti-aliased text give hundreds

// What one run of a fatal box showed and how it ended.
struct BoxRun {
  qmbtest::LaunchRun run;
  std::string window;      // the window's id, "" when none came
  std::string screenshot;  // the file, when one was taken
  unsigned colours = 0;    // distinct colours inside the window on the screenshot
  bool ended_after_enter = false;
};

class FatalBoxE2e : public qmbtest::LaunchFixture {
 protected:
  void SetUp() override {
    LaunchFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const std::vector<std::string>& probe :
         {std::vector<std::string>{"xdotool", "--version"},
          std::vector<std::string>{"import", "-version"},
          std::vector<std::string>{"convert", "-version"}}) {
      ASSERT_EQ(0, qmbtest::RunChild(probe).status)
          << probe[0] << " does not run: scripts/setup.sh installs it";
    }
    const std::string error = display_.Start(dir_ + "/xvfb.log");
    if (!error.empty())
      GTEST_SKIP() << "Xvfb cannot start, so there is no display to see the box on: " << error;
    // There is no window manager: Wine draws the frames itself, with the caption.
    const qmbtest::WineResult r = qmbtest::RunWine(
        {"reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"},
        PrefixOnly());
    ASSERT_EQ(0, r.status) << r.err;
    EndWine(false);
  }

  void TearDown() override {
    if (!display_.name().empty()) EndWine(false);
    LaunchFixture::TearDown();
  }

  static qmbtest::Environment PrefixOnly() {
    return {{"QMB_WINE_PREFIX", QMB_WINE_DISPLAY_PREFIX}};
  }

  // Waits (bounded) until the prefix's server and everything of it are gone, so that nothing of a
  // run still holds the display when it ends; `kill` ends them at once.
  static void EndWine(bool kill) {
    const qmbtest::Environment env = {{"WINEPREFIX", QMB_WINE_DISPLAY_PREFIX}};
    if (!kill && qmbtest::RunChild({"timeout", "60", "wineserver", "-w"}, env).status == 0) return;
    qmbtest::RunChild({"timeout", "30", "wineserver", "-k"}, env);
    qmbtest::RunChild({"timeout", "30", "wineserver", "-w"}, env);
  }

  // Runs `program` through runexit.exe on the test's display, waits for its box, takes the
  // screenshot `name`, presses Enter on the box and waits for the end of the run.
  BoxRun ShowAndDismiss(const std::string& program, const std::string& name) {
    qmbtest::Environment env = PrefixOnly();
    env.push_back({"QMB_WINE_DISPLAY", display_.name()});
    env.push_back({"QMB_WINEDEBUG", "+debugstr"});
    const std::vector<std::string> argv = LaunchCommand(program, {}, &env);
    const auto start = Clock::now();
    std::future<qmbtest::WineResult> wine = std::async(
        std::launch::async, [argv, env] { return qmbtest::RunWine(argv, env, kWineTimeout); });
    auto ended = [&wine](std::chrono::milliseconds wait) {
      return wine.wait_for(wait) == std::future_status::ready;
    };

    BoxRun box;
    while (Clock::now() - start < kWindowWait && !ended(0ms)) {
      box.window = display_.FindWindow("Loader");
      if (!box.window.empty()) break;
      std::this_thread::sleep_for(250ms);
    }
    if (!box.window.empty()) {
      // The window is mapped before its contents are drawn: take screenshots until it is drawn.
      fs::create_directories(QMB_SCREENSHOT_DIR);
      box.screenshot = std::string(QMB_SCREENSHOT_DIR) + "/fatal-box-" + name + ".png";
      const auto shot_start = Clock::now();
      do {
        const std::string error = display_.Screenshot(box.screenshot);
        EXPECT_EQ("", error);
        if (!error.empty()) break;
        box.colours = display_.Colours(box.screenshot, display_.Geometry(box.window));
        if (box.colours >= kDrawnColours) break;
        std::this_thread::sleep_for(250ms);
      } while (Clock::now() - shot_start < kDrawWait);

      // xdotool may complain that the window is gone when it sends the key's release: the box
      // closes on the press. The end of the run is what counts.
      const qmbtest::ChildResult key =
          display_.Run({"xdotool", "key", "--window", box.window, "Return"});
      box.ended_after_enter = ended(kExitWait);
      EXPECT_TRUE(box.ended_after_enter)
          << "still running " << kExitWait.count() << " s after Enter; xdotool: " << key.status
          << " " << key.err;
    } else {
      ADD_FAILURE() << "no window titled \"Loader\" within " << kWindowWait.count() << " s"
                    << (ended(0ms) ? " (the run ended without one)" : "");
    }
    if (!ended(0ms)) EndWine(true);
    const qmbtest::WineResult r = wine.get();
    box.run = ReadLaunch(r, env, std::chrono::duration<double>(Clock::now() - start).count());
    return box;
  }

  // The box was there, drawn, and Enter ended the run.
  static void ExpectSeenAndDismissed(const BoxRun& box) {
    EXPECT_NE("", box.window);
    EXPECT_GE(box.colours, kDrawnColours) << "the box on " << box.screenshot << " looks empty";
    EXPECT_TRUE(box.ended_after_enter);
  }

  qmbtest::VirtualDisplay display_;
};

TEST_F(FatalBoxE2e, DamagedEngineContainer) {
  qmbtest::SetupRequest request;
  request.change_stub = [](std::vector<uint8_t>* stub) { (*stub)[16] ^= 0xFF; };  // Magic
  const BoxRun box = ShowAndDismiss(WriteSetup(request), "damaged-container");
  ExpectSeenAndDismissed(box);
  EXPECT_EQ(249u, box.run.code);
  ASSERT_EQ(1u, box.run.debug.size()) << box.run.err.substr(0, 4000);
  ExpectEngineFileMessage(box.run.debug[0], "Error 13 while extracting QMB.DLL to ");
  EXPECT_EQ(std::vector<std::string>{}, EngineFiles());
}

TEST_F(FatalBoxE2e, PlainLoaderWithoutEngineSection) {
  const std::string plain = dir_ + "/loader.exe";
  ASSERT_TRUE(qmbtest::WriteBytes(plain, loader_));
  const BoxRun box = ShowAndDismiss(plain, "no-engine-section");
  ExpectSeenAndDismissed(box);
  EXPECT_EQ(254u, box.run.code);
  EXPECT_EQ(std::vector<std::string>{"Executable has no .qmbstub section\n"}, box.run.debug);
  EXPECT_TRUE(fs::is_empty(temp_));
}

}  // namespace
