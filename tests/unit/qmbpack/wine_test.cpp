// Setup executables that qmbpack built from the Windows build's loader.exe and the reference
// engine QMB.DLL, run under Wine through cmake/wine-run.sh: the engine gets the command line with
// the Arguments value and the appended block in each form, reads every payload entry back
// byte for byte, and its result is the exit code; a signed setup executable runs the same way.
// Without a Windows build (QMB_WINDOWS_DIR) every case reports itself skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/pe_image.h"
#include "qmb_platform_test.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#ifdef QMB_WINDOWS_BIN
#include "support/wine_run.h"
#endif

namespace {

namespace fs = std::filesystem;
using qmbtest::Qmbpack;
using qmbtest::ReadBytes;
using qmbtest::RunResult;
using qmbtest::WriteBytes;

#ifdef QMB_WINDOWS_BIN
#define SKIP_WITHOUT_WINDOWS_BUILD() \
  do {                               \
  } while (false)
#else
#define SKIP_WITHOUT_WINDOWS_BUILD()                                                            \
  GTEST_SKIP() << "no Windows build: configure the host build with -DQMB_WINDOWS_DIR=<Windows " \
                  "build folder>"
#endif

#ifdef QMB_WINDOWS_BIN
// The engine's report: UTF-16LE code units without a terminator.
std::string Utf8FromUtf16Le(const std::vector<uint8_t>& bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return qmbtest::Utf8FromWide(wide.c_str());
}
#endif

class WineSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WINDOWS_BUILD();
    payload_ = dir_.File("payload");
    fs::create_directories(payload_ + "/sub");
    ASSERT_TRUE(WriteBytes(payload_ + "/readme.txt", qmbtest::MixedBytes(5000, 1)));
    ASSERT_TRUE(WriteBytes(payload_ + "/sub/data.bin", qmbtest::MixedBytes(400000, 2)));
    ASSERT_TRUE(WriteBytes(dir_.File("license.txt"), qmbtest::MixedBytes(700, 3)));
  }

#ifdef QMB_WINDOWS_BIN
  // Builds setup.exe with the Arguments value "/ver"; the id map tells the files' ids.
  std::string Build(const std::vector<std::string>& extra = {}) {
    const std::string out = dir_.File("setup.exe");
    std::vector<std::string> args = {"build",
                                     "--launcher",
                                     qmbtest::WindowsBinary("loader.exe"),
                                     "--engine",
                                     qmbtest::WindowsBinary("QMB.DLL"),
                                     "-o",
                                     out,
                                     "--folder",
                                     payload_,
                                     "--entry",
                                     "fixed:2=" + dir_.File("license.txt"),
                                     "--arguments",
                                     "/ver",
                                     "--product-name",
                                     "Wine test",
                                     "--id-map",
                                     dir_.File("ids.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(0, r.status) << r.err;
    return out;
  }

  // Runs the setup executable with "/x y"; the engine reports its command line, extracts the
  // payload and returns 42.
  qmbtest::WineResult Run(const std::string& setup, const std::string& extract_dir) {
    fs::create_directories(extract_dir);
    fs::remove(dir_.File("report.txt"));
    return qmbtest::RunWine({setup, "/x", "y"},
                            {{"QMB_ENGINE_REPORT", qmbtest::WinPath(dir_.File("report.txt"))},
                             {"QMB_ENGINE_EXTRACT", qmbtest::WinPath(extract_dir)},
                             { "QMB_ENGINE_RESULT",
                               "42" }});
  }

  void ExpectPayload(const std::string& extract_dir) {
    const std::vector<uint8_t> map = ReadBytes(dir_.File("ids.txt"));
    const std::string text(map.begin(), map.end());
    size_t at = 0, count = 0;
    while (at < text.size()) {
      const size_t tab = text.find('\t', at), end = text.find('\n', at);
      const std::string id = text.substr(at, tab - at), name = text.substr(tab + 1, end - tab - 1);
      const std::string original = name == dir_.File("license.txt") ? name : payload_ + "/" + name;
      EXPECT_EQ(ReadBytes(original), ReadBytes(extract_dir + "/" + id + ".bin")) << name;
      at = end + 1;
      ++count;
    }
    EXPECT_EQ(3u, count);
  }
#endif

  qmbtest::TempDir dir_;
  std::string payload_;
};

TEST_F(WineSetup, RunsWithTheReferenceEngineForEveryBlockForm) {
#ifdef QMB_WINDOWS_BIN
  const std::string setup = Build();
  ASSERT_EQ(0, Qmbpack({"verify", setup}).status);
  struct Case {
    const char* form;   // empty: no block
    std::string text;   // UTF-8
    bool page_align;    // rebuilt with --page-align first
    bool icon = false;  // rebuilt with an icon that grows the resource section, moving .reloc
  };
  const Case cases[] = {
      {"", "", false},
      {"utf8", "/blk caf\xC3\xA9 \xE2\x82\xAC", false},
      {"ansi", "/blk plain", false},
      {"utf16", "/blk \xE2\x82\xAC\xF0\x9D\x84\x9E", false},
      {"utf8", "/blk page-aligned", true},
      {"utf8", "/blk with an icon", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    if (c.page_align) {
      ASSERT_EQ(setup, Build({"--page-align"}));
      qmb::pack::PeImage image;
      ASSERT_EQ("", qmb::pack::ParsePe(ReadBytes(setup), &image));
      for (const qmb::pack::PeSection& section : image.sections) {
        if (section.name == ".qmbstub" || section.name == ".qmbarch") {
          EXPECT_EQ(0u, section.pointer_to_raw_data % 0x1000) << section.name;
        }
      }
      ASSERT_EQ(0, Qmbpack({"verify", setup}).status);
    }
    if (c.icon) {
      // An icon file of one 256x256 PNG image, larger than the launcher's whole resource section.
      std::vector<uint8_t> png = qmbtest::MixedBytes(40000, 5);
      std::copy_n("\x89PNG\r\n\x1A\n", 8, png.begin());
      std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
      for (uint32_t v : {static_cast<uint32_t>(png.size()), 22u})
        for (int k = 0; k < 4; ++k) ico.push_back(static_cast<uint8_t>(v >> (8 * k)));
      ico.insert(ico.end(), png.begin(), png.end());
      ASSERT_TRUE(WriteBytes(dir_.File("app.ico"), ico));
      ASSERT_EQ(setup, Build({"--icon", dir_.File("app.ico"), "--file-version", "2.3.4.5"}));
      ASSERT_EQ(0, Qmbpack({"verify", setup}).status);
    }
    if (*c.form) {
      ASSERT_EQ(0, Qmbpack({"args", setup, "--set", c.text, "--form", c.form}).status);
    }
    const std::string extract_dir = dir_.File("out" + std::to_string(n++));
    const qmbtest::WineResult r = Run(setup, extract_dir);
    EXPECT_EQ(42, r.status) << r.err;
    const std::string line = Utf8FromUtf16Le(ReadBytes(dir_.File("report.txt")));
    const std::string want = *c.form ? " /ver " + c.text + " /x y /d:\"" : " /ver  /x y /d:\"";
    EXPECT_NE(std::string::npos, line.find(want)) << line;
    EXPECT_NE(std::string::npos, line.find("setup.exe\"")) << line;
    ExpectPayload(extract_dir);
  }
#endif
}

TEST_F(WineSetup, ASignedSetupExecutableStillRuns) {
#ifdef QMB_WINDOWS_BIN
  if (qmbtest::Run({"sh", "-c", "command -v osslsigncode && command -v openssl"}).status != 0) {
    GTEST_SKIP() << "osslsigncode or openssl is not installed";
  }
  const std::string setup = Build();
  const std::string key = dir_.File("key.pem"), cert = dir_.File("cert.pem"),
                    signed_exe = dir_.File("signed.exe");
  RunResult r = qmbtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                              "2", "-subj", "/CN=qmbpack test", "-keyout", key, "-out", cert});
  ASSERT_EQ(0, r.status) << r.err;
  r = qmbtest::Run(
      {"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", setup, "-out", signed_exe});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_EQ(0, Qmbpack({"verify", signed_exe}).status);
  const std::string extract_dir = dir_.File("signed-out");
  const qmbtest::WineResult w = Run(signed_exe, extract_dir);
  EXPECT_EQ(42, w.status) << w.err;
  std::string line = Utf8FromUtf16Le(ReadBytes(dir_.File("report.txt")));
  EXPECT_NE(std::string::npos, line.find(" /ver  /x y /d:\"")) << line;
  ExpectPayload(extract_dir);

  // Arguments set after signing go inside the certificate table; the signature still verifies and
  // the launcher finds the block at the file's end.
  ASSERT_EQ(0, Qmbpack({"args", signed_exe, "--set", "/S /tag"}).status);
  r = qmbtest::Run({"osslsigncode", "verify", "-CAfile", cert, "-in", signed_exe});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  const qmbtest::WineResult tagged = Run(signed_exe, dir_.File("tagged-out"));
  EXPECT_EQ(42, tagged.status) << tagged.err;
  line = Utf8FromUtf16Le(ReadBytes(dir_.File("report.txt")));
  EXPECT_NE(std::string::npos, line.find(" /ver /S /tag /x y /d:\"")) << line;
  ExpectPayload(dir_.File("tagged-out"));
#endif
}

}  // namespace
