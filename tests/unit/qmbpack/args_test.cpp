// qmbpack args and version-args as a user runs them: the appended block set, replaced and cleared
// in each form (read back with the launcher's own scan), written elsewhere or in place through a
// link, the Arguments slot shown and set, the refusals (a file its user may not write among them),
// the usage errors, signed files (the block inside the certificate table, the signature still
// valid), and non-ASCII text on a terminal. Every case runs against the host qmbpack (suffix /host)
// and the Windows build's qmbpack.exe under Wine (/wine, skipped without a Windows build); where
// the two differ by nature, the case says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmdline/appended_args.h"
#include "pack/appended_args.h"
#include "pack/le_bytes.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "support/pack_in_memory.h"
#include "support/tool_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::kPackageId;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadBytes;
using qmbtest::RunResult;
using qmbtest::Section;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::WriteBytes;

class Args : public qmbtest::Tool {};
QMB_TOOL_BINARIES(Args);

// ---- args and version-args ----------------------------------------------------------------------

TEST_P(Args, ArgsSetReplaceAndClearTheAppendedBlock) {
  const std::string out = Built();
  const std::vector<uint8_t> original = ReadBytes(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(original, &image));
  RunResult r = Qmbpack({"args", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("none\n", r.out);

  struct Case {
    const char* form;
    std::string text;  // UTF-8
    size_t block;      // bytes of the block
  };
  const Case cases[] = {
      {"utf8",
       "/lang=fran\xC3\xA7"
       "ais /S",
       3 + 2 + 18 + 2},
      {"ansi", "/S /D=C:\\x", 2 + 10 + 2},
      {"utf16", "/n=\xE2\x82\xAC", 4 + 2 * 4 + 4},
      {"utf8", "", 3 + 2 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    r = Qmbpack({"args", out, "--set", c.text, "--form", c.form});
    ASSERT_EQ(0, r.status) << r.err;
    r = Qmbpack({"args", out});
    EXPECT_EQ(std::string(c.form) + ": " + c.text + "\n", r.out);
    const std::vector<uint8_t> file = ReadBytes(out);
    EXPECT_EQ(original.size() + c.block, file.size());
    EXPECT_EQ("", qmbtest::VerifyPeChecksum(file));
    // The launcher's own scan over the file's tail finds the text.
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(pack::AppendedWindow(file.size(), &offset, &size));
    WCHAR* text = ScanAppendedBlock(file.data() + offset, file.data() + file.size());
    ASSERT_NE(nullptr, text);
    std::u16string got;
    for (const WCHAR* p = text; *p; ++p) got.push_back(static_cast<char16_t>(*p));
    MemFree(text);
    std::u16string want;
    ASSERT_TRUE(pack::Utf16FromUtf8(c.text, &want));
    EXPECT_EQ(want, got);
    EXPECT_EQ(0, Qmbpack({"verify", out}).status);
  }
  // Writing elsewhere leaves the file alone; clearing gives back the original bytes.
  const std::vector<uint8_t> before = ReadBytes(out);
  r = Qmbpack({"args", out, "--set", "/elsewhere", "-o", dir_.File("copy.exe")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(before, ReadBytes(out));
  EXPECT_EQ("utf8: /elsewhere\n", Qmbpack({"args", dir_.File("copy.exe")}).out);
  r = Qmbpack({"args", out, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(original, ReadBytes(out));

  // Changes in place through a symbolic link change its target, with its owner and mode: POSIX
  // links, owners and modes, which Wine does not show to a Windows program.
  if (!OnWine()) {
    const std::string target = dir_.File("target.exe"), link = dir_.File("link.exe");
    ASSERT_TRUE(WriteBytes(target, original));
    fs::create_symlink("target.exe", link);
    ASSERT_EQ(0, chmod(target.c_str(), 0751));
    const bool may_chown = geteuid() == 0;
    if (may_chown) {
      ASSERT_EQ(0, chown(target.c_str(), 12345, 54321));
    }
    const std::vector<std::vector<std::string>> in_place = {{"args", link, "--set", "/via-link"},
                                                            {"version-args", link, "--set", "/v"},
                                                            {"args", link, "--clear"}};
    for (const auto& command : in_place) {
      SCOPED_TRACE(command[0] + " " + command[2]);
      const std::vector<uint8_t> was = ReadBytes(target);
      r = Qmbpack(command);
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_NE(was, ReadBytes(target));
      struct stat st;
      ASSERT_EQ(0, stat(target.c_str(), &st));
      EXPECT_EQ(0751u, st.st_mode & 07777);
      if (may_chown) {
        EXPECT_EQ(12345u, st.st_uid);
        EXPECT_EQ(54321u, st.st_gid);
      }
    }
    EXPECT_EQ("/v\n", Qmbpack({"version-args", target}).out);
    EXPECT_EQ("none\n", Qmbpack({"args", target}).out);
  }

  // Refusals.
  ASSERT_TRUE(WriteBytes(dir_.File("junk.exe"), [&] {
    std::vector<uint8_t> f = original;
    f.push_back('j');
    return f;
  }()));
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"args", dir_.File("junk.exe"), "--set", "x"},
       "1 bytes behind its last section are not an appended argument block"},
      {{"args", dir_.File("none.exe"), "--set", "x"}, "none.exe\": no such file"},
  };
  for (const Refusal& c : refusals) {
    r = Qmbpack(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  EXPECT_EQ(original, ReadBytes(out));
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

TEST_P(Args, ArgsRefusesAFileTheLauncherWouldNotScan) {
  // A payload so small that the setup executable stays below 64 KiB.
  const std::string out = dir_.File("tiny.exe");
  RunResult r =
      Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
               "1=" + license_, "--engine-dictionary", "64KiB", "--payload-dictionary", "64KiB"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_LT(ReadBytes(out).size(), 65536u);
  r = Qmbpack({"args", out, "--set", "/x"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(
      r.err, "the launcher looks for an argument block only in files of 65,536 bytes or more"))
      << r.err;
}

TEST_P(Args, VersionArgsShowAndSetTheArgumentsSlot) {
  const std::string out = Built();
  const std::vector<uint8_t> original = ReadBytes(out);
  RunResult r = Qmbpack({"version-args", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\n", r.out);
  const std::string longest(63, 'a');
  for (const std::string& text : {std::string("/from-version \xC3\xA9"), longest}) {
    r = Qmbpack({"version-args", out, "--set", text});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(text + "\n", Qmbpack({"version-args", out}).out);
    const std::vector<uint8_t> file = ReadBytes(out);
    EXPECT_EQ(original.size(), file.size());
    EXPECT_EQ("", qmbtest::VerifyPeChecksum(file));
    EXPECT_EQ(0, Qmbpack({"verify", out}).status);
  }
  std::string emoji32;
  for (int k = 0; k < 32; ++k) emoji32 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  for (const std::string& text : {longest + "a", emoji32}) {
    r = Qmbpack({"version-args", out, "--set", text});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.err, "Arguments: 64 UTF-16 units, its slot holds at most 63")) << r.err;
  }
  EXPECT_EQ(longest + "\n", Qmbpack({"version-args", out}).out);
  r = Qmbpack({"version-args", out, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(original, ReadBytes(out));

  r = Qmbpack({"version-args", license_});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "license.txt\": not a PE file")) << r.err;
}

// A file its user may not write is left alone, as editors leave it, though its folder would let a
// rename replace it: a root-owned read-only file changed by another user (where the test runs as
// root, through setpriv), a file with the read-only attribute under Wine.
TEST_P(Args, AFileItsUserMayNotWriteIsLeftAlone) {
  const bool root = geteuid() == 0;
  if (!OnWine() && root && qmbtest::Run({"sh", "-c", "command -v setpriv"}).status != 0)
    GTEST_SKIP() << "no setpriv to run as another user";
  const std::string out = Built();
  const std::vector<uint8_t> before = ReadBytes(out);
  ASSERT_EQ(0, chmod(out.c_str(), 0444));
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"args", out, "--set", "/S"}, {"version-args", out, "--set", "/v"}}) {
    SCOPED_TRACE(command[0]);
    RunResult r;
    if (!OnWine() && root) {
      std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", QMBPACK_BIN};
      args.insert(args.end(), command.begin(), command.end());
      r = qmbtest::Run(args);
    } else {
      r = Qmbpack(command);
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, "setup.exe\": may not be written (")) << r.err;
    EXPECT_EQ(before, ReadBytes(out));
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
  }
}

// -o of args and version-args follows build's rule: an existing file is replaced only when it is
// a setup executable, or with --force a regular file; never a FIFO, never an input.
TEST_P(Args, AnOutputIsReplacedOnlyWhenItIsASetupExecutable) {
  const std::string out = Built(), other = Built("other.exe");
  const std::string notes = dir_.File("notes.txt"), options = dir_.File("options.txt");
  if (!OnWine()) {
    ASSERT_EQ(0, mkfifo(dir_.File("fifo").c_str(), 0600));
  }
  struct Case {
    std::vector<std::string> extra;  // behind "-o FILE"
    std::string output;
    std::string message;  // empty: exit 0
    bool posix_only = false;
  };
  const Case cases[] = {
      {{}, notes, "notes.txt\": exists and is not a setup executable (it has no .qmbstub section)"},
      {{"--force"}, notes, ""},
      {{}, other, ""},
      {{}, dir_.File("new.exe"), ""},
      {{"--force"}, dir_.File("fifo"), "fifo\": exists and is not a regular file", true},
      {{"--force", "@" + options}, options, "options.txt\": --output names the response file"},
  };
  for (const char* command : {"args", "version-args"}) {
    for (const Case& c : cases) {
      if (c.posix_only && OnWine()) continue;
      SCOPED_TRACE(std::string(command) + " -o " + c.output);
      ASSERT_TRUE(qmbtest::WriteText(notes, "my notes\n"));
      ASSERT_TRUE(qmbtest::WriteText(options, "--set /S\n"));
      fs::remove(dir_.File("new.exe"));
      std::vector<std::string> args = {command, out, "--set", "/S", "-o", c.output};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const RunResult r = Qmbpack(args);
      if (c.message.empty()) {
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(0, Qmbpack({"verify", c.output}).status);
      } else {
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(1u, Lines(r.err)) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
      }
      EXPECT_TRUE(TemporaryFiles(dir_.path()).empty());
    }
    EXPECT_EQ("--set /S\n", Text(ReadBytes(options)));
    if (!OnWine()) {
      EXPECT_EQ(fs::file_type::fifo, fs::symlink_status(dir_.File("fifo")).type());
    }
  }
}

// ---- command lines that are wrong in themselves
// ---------------------------------------------------

TEST_P(Args, UsageErrorsExitWithTwo) {
  const std::string out = Built();
  ExpectUsageErrors(
      {
          {{"args", out, "--set", "x", "--clear"}, "--set and --clear exclude each other"},
          {{"args", out, "--set", "x", "--form", "latin1"},
           "--form \"latin1\": give ansi, utf8 or utf16"},
          {{"version-args", out, "--set", "x", "--clear"}, "--set and --clear exclude each other"},
          {{"version-args", out, "--set", "\xC3"}, "--set: the text is not valid UTF-8", true},
      },
      out);
}

// ---- signed files -------------------------------------------------------------------------------

TEST_P(Args, SignedFilesAreAcceptedShownAndLeftAlone) {
  if (qmbtest::Run({"sh", "-c", "command -v osslsigncode && command -v openssl"}).status != 0) {
    GTEST_SKIP() << "osslsigncode or openssl is not installed";
  }
  const std::string out = Built();
  const std::string key = dir_.File("key.pem"), cert = dir_.File("cert.pem");
  RunResult r = qmbtest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                              "2", "-subj", "/CN=qmbpack test", "-keyout", key, "-out", cert});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string signed_exe = dir_.File("signed.exe");
  r = qmbtest::Run(
      {"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out", signed_exe});
  ASSERT_EQ(0, r.status) << r.out << r.err;

  r = Qmbpack({"verify", signed_exe});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, ", signed")) << r.out;
  r = Qmbpack({"info", signed_exe});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "signed: yes, certificate table at")) << r.out;
  EXPECT_TRUE(Contains(r.out, "PKCS#7 signed data")) << r.out;
  r = Qmbpack({"info", "--json", signed_exe});
  EXPECT_TRUE(Contains(r.out, "\"signed\": true")) << r.out;
  EXPECT_EQ("none\n", Qmbpack({"args", signed_exe}).out);

  const std::vector<uint8_t> before = ReadBytes(signed_exe);
  r = Qmbpack({"version-args", signed_exe, "--set", "/S"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "would invalidate the signature")) << r.err;
  r = Qmbpack({"args", signed_exe, "--set", "/S", "--no-tag"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "is signed, and --no-tag keeps its certificate table as it is"))
      << r.err;
  EXPECT_EQ(before, ReadBytes(signed_exe));

  // The block goes inside the certificate table, at the very end of the file: the signature still
  // verifies, the table stays a multiple of 8 bytes, the launcher's scan finds the text. Each form
  // and length gives other padding; each set replaces the block before it.
  const std::string tagged = dir_.File("tagged.exe");
  struct Tag {
    const char* form;
    std::string text;
  };
  const Tag tags[] = {
      {"utf8", "/S"}, {"utf16", "/lang=\xE2\x82\xAC /S"}, {"ansi", "/D=C:\\x"}, {"utf8", ""}};
  bool first = true;
  for (const Tag& t : tags) {
    SCOPED_TRACE(t.form + (" " + t.text));
    r = first ? Qmbpack({"args", signed_exe, "--set", t.text, "--form", t.form, "-o", tagged})
              : Qmbpack({"args", tagged, "--set", t.text, "--form", t.form});
    first = false;
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(t.form) + ": " + t.text + "\n", Qmbpack({"args", tagged}).out);
    r = Qmbpack({"verify", tagged});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(r.out, ", signed, appended arguments")) << r.out;
    r = qmbtest::Run({"osslsigncode", "verify", "-CAfile", cert, "-in", tagged});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<uint8_t> file = ReadBytes(tagged);
    pack::PeImage image;
    ASSERT_EQ("", pack::ParsePe(file, &image));
    const pack::PeDataDirectory& security = image.directories[4];
    EXPECT_EQ(file.size(), uint64_t{security.virtual_address} + security.size);
    EXPECT_EQ(0u, security.size % 8);
    EXPECT_EQ(security.size, ReadLe32(&file[security.virtual_address]));  // one WIN_CERTIFICATE
    EXPECT_EQ("", qmbtest::VerifyPeChecksum(file));
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(pack::AppendedWindow(file.size(), &offset, &size));
    WCHAR* text = ScanAppendedBlock(file.data() + offset, file.data() + file.size());
    ASSERT_NE(nullptr, text);
    std::u16string got, want;
    for (const WCHAR* p = text; *p; ++p) got.push_back(static_cast<char16_t>(*p));
    MemFree(text);
    ASSERT_TRUE(pack::Utf16FromUtf8(t.text, &want));
    EXPECT_EQ(want, got);
  }
  r = Qmbpack({"args", tagged, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(before == ReadBytes(tagged)) << "cleared: the file as signed";

  // Data appended after the signature, and a block appended before signing, are named.
  std::vector<uint8_t> appended = before;
  appended.insert(appended.end(), {'<', '|', 'x', '|', '>'});
  ASSERT_TRUE(WriteBytes(dir_.File("after.exe"), appended));
  r = Qmbpack({"verify", dir_.File("after.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "5 bytes follow the certificate table")) << r.err;
  ASSERT_EQ(0, Qmbpack({"args", out, "--set", "/early"}).status);
  r = qmbtest::Run({"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out",
                    dir_.File("early.exe")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = Qmbpack({"verify", dir_.File("early.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "lie between the last section and the certificate table")) << r.err;
}

// ---- text on a terminal -------------------------------------------------------------------------

TEST_P(Args, NonAsciiTextReachesATerminalAsWritten) {
  // On a terminal qmbpack.exe has a console (Wine's, on the terminal script(1) provides): its UTF-8
  // output goes to the console as UTF-16, and the console shows the same characters again.
  if (qmbtest::Run({"sh", "-c", "command -v script"}).status != 0) GTEST_SKIP() << "no script(1)";
  const std::string out = Built();
  const std::string text =
      "/lang=fran\xC3\xA7"
      "ais \xE2\x82\xAC \xE2\x9C\x93";  // "/lang=français € ✓"
  ASSERT_EQ(0, Qmbpack({"version-args", out, "--set", text}).status);
  std::string command = "LC_ALL=C.UTF-8";
  for (const auto& [name, value] : qmbtest::QmbpackEnvironment())
    command += " " + name + "='" + value + "'";
  for (const std::string& a : qmbtest::QmbpackCommand()) command += " '" + a + "'";
  const RunResult shown = qmbtest::Run({"script", "-qec",
                                        command + " version-args '" + out + "'; " + command +
                                            " verify '" + dir_.File("n\xC3\xB6.exe") + "'",
                                        "/dev/null"});
  EXPECT_TRUE(Contains(shown.out, text)) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "n\xC3\xB6.exe\": no such file")) << shown.out;  // standard error
}

}  // namespace
