// The fixture of the launcher's end-to-end tests: a folder of the test's own (with the temporary
// folder that the launcher is given as TEMP and TMP), setup executables built into it with pack/,
// runs through runexit.exe (which reads the full 32-bit exit code) and what is read out of them:
// the exit code, the fatal messages on Wine's debugger output, the engine files left behind, the
// engine's report. Host side of the tests; every Wine run has a time-out.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pack/pe_image.h"
#include "support/files.h"
#include "support/setup_image.h"
#include "support/temp_dir.h"
#include "support/wine_run.h"

namespace qmbtest {

// The texts sent to OutputDebugStringA, from Wine's +debugstr channel on standard error, with
// Wine's escapes undone.
inline std::vector<std::string> DebugStrings(const std::string& err) {
  std::vector<std::string> texts;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(":debugstr:OutputDebugStringA \"");
    const size_t end = line.rfind('"');
    if (at == std::string::npos || end == std::string::npos) continue;
    const size_t start = line.find('"', at) + 1;
    if (end < start) continue;
    std::string text;
    for (size_t i = start; i < end; ++i) {
      if (line[i] != '\\' || i + 1 >= end) {
        text += line[i];
        continue;
      }
      const char e = line[++i];
      if (e == 'n')
        text += '\n';
      else if (e == 'r')
        text += '\r';
      else if (e == 't')
        text += '\t';
      else if (e == 'x' && i + 2 < end) {
        text += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else
        text += e;
    }
    texts.push_back(text);
  }
  return texts;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

struct LaunchRun {
  bool reported = false;  // runexit printed an exit code and nothing else
  uint32_t code = 0;
  std::string out, err;
  double seconds = 0;
  std::vector<std::string> debug;  // with +debugstr only

  // DeleteFileW calls on the engine file, from Wine's +file trace (written by the process itself).
  // Which error each met is not in that trace; the server's (+server) has it (STATUS_CANNOT_DELETE
  // for the mapped image of a pinned engine, STATUS_SHARING_VIOLATION for a file held open), but
  // the server of a prefix is shared by the tests running at the same time and writes its trace
  // wherever the process that started it writes. The number of attempts tells the two apart: the
  // launcher tries again only after ERROR_ACCESS_DENIED.
  unsigned EngineDeletions() const {
    unsigned n = 0;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      n += line.find(":trace:file:DeleteFileW L\"") != std::string::npos &&
           line.find("\\\\Qmb") != std::string::npos;
    }
    return n;
  }
};

class LaunchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    temp_ = dir_ + "/temp";
    std::filesystem::create_directories(temp_);
    report_ = dir_ + "/report.txt";
    loader_ = ReadBytes(WindowsBinary("loader.exe"));
    engine_ = ReadBytes(WindowsBinary("QMB.DLL"));
    ASSERT_FALSE(loader_.empty()) << "no loader.exe in " << WindowsBinary("");
    ASSERT_FALSE(engine_.empty());
  }
  // The temporary folder as the launcher sees it, with its closing backslash.
  std::string TempWin() const { return WinPath(temp_) + "\\"; }

  // Builds a setup executable at `relative` (folders created) below the test's folder.
  std::string WriteSetup(SetupRequest request, const std::string& relative = "setup.exe") {
    if (request.launcher.empty()) request.launcher = loader_;
    if (request.engine.empty()) request.engine = engine_;
    std::vector<uint8_t> setup;
    const std::string error = BuildSetup(request, &setup);
    EXPECT_EQ("", error);
    const std::string path = dir_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(WriteBytes(path, setup));
    return path;
  }

  // The command line and environment that run `program` (a host path) with `args` through
  // runexit.exe, with the test's temporary folder as TEMP and TMP and the engine's report going
  // to report_; `env` is extended.
  std::vector<std::string> LaunchCommand(const std::string& program,
                                         const std::vector<std::string>& args,
                                         Environment* env) const {
    std::vector<std::string> argv = {WindowsBinary("runexit.exe"), "/env",
                                     "TEMP=" + WinPath(temp_),     "/env",
                                     "TMP=" + WinPath(temp_),      WinPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    env->push_back({"LANG", "C.UTF-8"});
    env->push_back({"QMB_ENGINE_REPORT", WinPath(report_)});
    return argv;
  }

  // What a finished run of LaunchCommand reported; the debugger output is read out when `env`
  // asked Wine for it.
  static LaunchRun ReadLaunch(const WineResult& r, const Environment& env, double seconds) {
    LaunchRun run;
    run.seconds = seconds;
    run.out = r.out;
    run.err = r.err;
    if (r.status == 0 && !r.out.empty() && r.out.back() == '\n' &&
        r.out.find_first_not_of("0123456789\n") == std::string::npos &&
        r.out.find('\n') == r.out.size() - 1) {
      run.reported = true;
      run.code = static_cast<uint32_t>(std::stoul(r.out));
    }
    EXPECT_TRUE(run.reported) << "status " << r.status << ", out: " << r.out
                              << "\nerr: " << r.err.substr(0, 4000);
    bool debugstr = false;
    for (const auto& [name, value] : env)
      debugstr |= name == "QMB_WINEDEBUG" && value.find("+debugstr") != std::string::npos;
    if (debugstr) run.debug = DebugStrings(r.err);
    return run;
  }

  // Runs `program` as LaunchCommand describes and waits for it.
  LaunchRun Launch(const std::string& program, const std::vector<std::string>& args = {},
                   Environment env = {}) {
    const std::vector<std::string> argv = LaunchCommand(program, args, &env);
    const auto start = std::chrono::steady_clock::now();
    const WineResult r = RunWine(argv, env);
    return ReadLaunch(
        r, env, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // Launches `program` without arguments, then, in the same Wine session, reads the system's list
  // of files to delete or rename at its next start into `pending`. Wine carries that list out
  // when a session of the prefix begins, so it is read before this session ends: one batch file
  // runs both.
  LaunchRun LaunchThenReadPendingRenames(const std::string& program, Environment env,
                                         std::string* pending) {
    const std::vector<std::string> argv = LaunchCommand(program, {}, &env);
    const std::string batch = dir_ + "/launch.cmd";
    const char* const mark = "---pending---";
    {
      std::ofstream out(batch, std::ios::binary);
      out << "@echo off\r\n";
      for (size_t i = 0; i < argv.size(); ++i) {
        const std::string arg = i == 0 ? WinPath(argv[i]) : argv[i];
        out << (i ? " " : "") << (arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg);
      }
      out << "\r\necho " << mark << "\r\n"
          << "reg query \"HKLM\\System\\CurrentControlSet\\Control\\Session Manager\" /v "
             "PendingFileRenameOperations\r\n"
          << "exit /b 0\r\n";  // reg fails when there is no such value: that is an answer too
    }
    const auto start = std::chrono::steady_clock::now();
    WineResult r = RunWine({"cmd", "/c", WinPath(batch)}, env);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t at = r.out.find(mark);
    EXPECT_NE(std::string::npos, at) << r.out;
    pending->clear();
    if (at != std::string::npos) {
      *pending = r.out.substr(at + std::char_traits<char>::length(mark));
      r.out.erase(at);
      while (!r.out.empty() && (r.out.back() == '\r' || r.out.back() == '\n')) r.out.pop_back();
      r.out += '\n';
    }
    return ReadLaunch(r, env, seconds);
  }

  // One engine file is left in the temporary folder, and `pending` (what
  // LaunchThenReadPendingRenames read) names it for deletion at the next start; it is removed.
  void ExpectOneEngineFileHandedOver(const std::string& pending) const {
    const std::vector<std::string> left = EngineFiles();
    ASSERT_EQ(1u, left.size());
    EXPECT_NE(std::string::npos, pending.find("\\??\\" + WinPath(temp_) + "\\" + left[0]))
        << pending;
    std::error_code ec;
    std::filesystem::remove(temp_ + "/" + left[0], ec);
  }

  // The engine files in the temporary folder.
  std::vector<std::string> EngineFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
      const std::string name = entry.path().filename().string();
      if (IsEngineFileName(name)) names.push_back(name);
    }
    return names;
  }

  // What the engine wrote to its report: the command line it received.
  std::u16string Report() const {
    const std::vector<uint8_t> bytes = ReadBytes(report_);
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
  }

  // A message that names the engine file: `prefix`, the temporary folder, "Qmb", eight upper-case
  // hexadecimal digits, ".dll", a line feed.
  void ExpectEngineFileMessage(const std::string& message, const std::string& prefix) const {
    const std::string head = prefix + TempWin();
    ASSERT_EQ(head.size() + 16, message.size()) << message;
    EXPECT_EQ(head, message.substr(0, head.size())) << message;
    EXPECT_TRUE(IsEngineFileName(message.substr(head.size(), 15))) << message;
    EXPECT_EQ('\n', message.back());
  }

  TempDir folder_;
  std::string dir_, temp_, report_;
  std::vector<uint8_t> loader_, engine_;
};

}  // namespace qmbtest
