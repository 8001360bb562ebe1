// qmbpack: builds, inspects, changes and verifies setup executables. The command line is declared
// here with CLI11; each command is a function in commands.h. Part of the qmbpack tool
// (tools/qmbpack/), a host program over pack/ and the launcher's container reader.
//
// Conventions kept in this file for every command: the help layout (a usage line, one line per
// option with its default, an example, the exit codes), response files (@FILE), "-" refused where
// a file is named, and every command-line problem as one line "qmbpack: <problem>" with exit 2.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "pack/file_facts.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/launcher_path.h"
#include "tools/qmbpack/os.h"

#ifndef QMBPACK_VERSION
#define QMBPACK_VERSION "0"
#endif

namespace {

using qmbpack::VersionOption;

const char* const kCommands[] = {"build",  "info", "list",        "extract",
                                 "verify", "args", "version-args"};
const char kCommandList[] = "build, info, list, extract, verify, args, version-args";

const char kExitCodes[] =
    "Exit codes: 0 success; 1 a problem with an input file or the output (one line names the file "
    "and the problem); 2 a command line that is wrong in itself (an unknown option, a value of the "
    "wrong shape or out of range).\n"
    "Options can also come from a response file: @FILE stands for the arguments in FILE, one "
    "option a line with its value after the first space (\"--folder My Files\"), no quoting; blank "
    "lines and lines starting with # are skipped.";

// The help layout: the usage line each command declares, each option's type name alone (defaults
// and requirements are in the descriptions, in words).
class HelpFormatter : public CLI::Formatter {
 public:
  void SetUsage(const CLI::App* app, std::string usage) { usages_[app] = std::move(usage); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    const auto found = usages_.find(app);
    if (found == usages_.end()) return CLI::Formatter::make_usage(app, name);
    return "Usage: " + found->second + "\n";
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0 || option->get_type_name().empty()) return "";
    return " " + option->get_type_name();
  }

 private:
  std::map<const CLI::App*, std::string> usages_;
};

// Paragraphs broken into lines of at most 96 characters at spaces.
std::string Wrap(const std::string& text) {
  std::string out;
  size_t line_start = 0, last_space = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (c == '\n') {
      line_start = out.size();
      last_space = std::string::npos;
    } else if (c == ' ') {
      last_space = out.size() - 1;
    }
    if (out.size() - line_start > 96 && last_space != std::string::npos) {
      out[last_space] = '\n';
      line_start = last_space + 1;
      last_space = std::string::npos;
    }
  }
  return out;
}

std::vector<VersionOption> VersionOptions() {
  return {{"--product-name", "ProductName"},
          {"--product-version", "ProductVersion"},
          {"--company-name", "CompanyName"},
          {"--legal-copyright", "LegalCopyright"},
          {"--email", "Email"},
          {"--web-site", "WebSite"},
          {"--file-description", "FileDescription"},
          {"--file-version", "FileVersion"},
          {"--original-filename", "OriginalFilename"},
          {"--arguments", "Arguments"},
          {"--special-build", "SpecialBuild"}};
}

// "qmbpack 1.0" and the version of the launcher that a build without --launcher would take, from
// the launcher's own version resource.
std::string VersionText() {
  std::string text = std::string("qmbpack ") + QMBPACK_VERSION + "\n";
  std::string where;
  const std::string launcher = qmbpack::FindLauncher(&where);
  qmb::pack::FileFacts facts;
  if (launcher.empty()) {
    text += "launcher: none found (" + where + ")";
  } else if (qmb::pack::ReadFileFacts(launcher, &facts).empty() && facts.has_version) {
    text += "launcher " + qmb::pack::FormatVersion(facts.file_version) + ": " + launcher;
  } else {
    text += "launcher without a version resource: " + launcher;
  }
  return text;
}

// The arguments with every @FILE replaced by the arguments it holds: each line not starting with
// '-' is one argument, a line starting with '-' is an option and, after its first space, its value.
int ExpandResponseFiles(const std::vector<std::string>& argv, std::vector<std::string>* args) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i == 0 || arg.size() < 2 || arg[0] != '@') {
      args->push_back(arg);
      continue;
    }
    const std::string path = arg.substr(1);
    std::ifstream in(std::filesystem::u8path(path));
    if (!in)
      return qmbpack::Fail(qmbpack::Quote(path) +
                           ": cannot read the response file: " + std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      line.erase(0, start);
      const size_t space = line.find(' ');
      if (line[0] == '-' && space != std::string::npos) {
        args->push_back(line.substr(0, space));
        args->push_back(line.substr(space + 1));
      } else {
        args->push_back(line);
      }
    }
    if (in.bad()) return qmbpack::Fail(qmbpack::Quote(path) + ": cannot read the response file");
  }
  return qmbpack::kExitOk;
}

// "-" (standard input or output) where a file or folder is named: refused, never a file named "-".
int RefuseDash(const CLI::App* command) {
  for (const CLI::Option* option : command->get_options()) {
    const std::string type = option->get_type_name();
    if (type != "FILE" && type != "DIR") continue;
    for (const std::string& value : option->results()) {
      if (value == "-") {
        return qmbpack::Usage(option->get_name() +
                              ": \"-\" (standard input or output) is not "
                              "supported; name a file (./- for a file called -)");
      }
    }
  }
  return qmbpack::kExitOk;
}

// A parse error as one line, with the command whose help lists the options.
int ParseProblem(const CLI::Error& e, const std::vector<std::string>& args) {
  std::string text = e.what();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string command;
  for (size_t i = 1; i < args.size() && command.empty(); ++i) {
    for (const char* name : kCommands) {
      if (args[i] == name) command = std::string(name) + " ";
    }
  }
  return qmbpack::Usage(text + " (qmbpack " + command + "--help lists the options)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = qmbpack::os::Start(argc, argv);
  std::vector<std::string> args;
  if (int r = ExpandResponseFiles(arguments, &args)) return r;
  if (args.size() < 2)
    return qmbpack::Usage(std::string("give a command: ") + kCommandList + " (qmbpack --help)");
  if (args[1] != "-h" && args[1] != "--help" && args[1] != "--version") {
    bool known = false;
    for (const char* name : kCommands) known = known || args[1] == name;
    if (!known && args[1][0] == '-') {
      return qmbpack::Usage("unknown option \"" + args[1] +
                            "\"; give a command first: " + kCommandList);
    }
    if (!known)
      return qmbpack::Usage("unknown command \"" + args[1] + "\"; the commands are " +
                            kCommandList);
  }

  auto help = std::make_shared<HelpFormatter>();
  help->column_width(30);
  help->label("Positionals", "Arguments");
  CLI::App app{"qmbpack: builds, inspects, changes and verifies setup executables.", "qmbpack"};
  app.formatter(help);
  help->SetUsage(&app, "qmbpack COMMAND [OPTIONS] (qmbpack COMMAND --help for each command)");
  app.footer(Wrap(std::string("Example: qmbpack build --launcher loader.exe --engine QMB.DLL -o "
                              "setup.exe --folder payload\n") +
                  kExitCodes));
  // "/x" is a value on every system (a path, or a setup argument such as --set /S), never an
  // option: subcommands inherit this.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", VersionText,
                       "print the version of qmbpack and of its launcher, and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  app.require_subcommand(1);
  // Each command's help: its usage line, an example and the exit codes.
  auto command = [&](const char* name, const char* description, const std::string& usage,
                     const std::string& notes) {
    CLI::App* c = app.add_subcommand(name, description);
    c->group("Commands");
    c->set_help_flag("-h,--help", "print this help and exit");
    help->SetUsage(c, usage);
    c->footer(Wrap(notes + kExitCodes));
    return c;
  };

  // build
  qmbpack::BuildOptions build;
  build.values = VersionOptions();
  CLI::App* b = command(
      "build", "Build a setup executable from a launcher, an engine library and a payload.",
      "qmbpack build [--launcher FILE] --engine FILE -o FILE [--entry ID=FILE]... [--folder "
      "DIR]... [OPTIONS]",
      "Entry ids: 1 to 16 hexadecimal digits (optionally after 0x), or fixed:N for the fixed "
      "pattern FFFFFFFFFFFF0000 + N. Entries with ids of the fixed pattern come first in the "
      "payload container and get the attributes read-only and system; the others get none. A "
      "folder's files get ids computed from their paths below the folder (see --id-map); symbolic "
      "links to files are packed as those files under the link's name, other links, sockets and "
      "FIFOs are skipped with a warning. --exclude GLOB: a pattern without / matches a file or "
      "folder name at any depth (*.pdb, .git), one with / the whole path below the folder "
      "(docs/*.tmp), one ending in / folders only (cache/); * and ? do not match /, and an "
      "excluded "
      "folder is not entered. The id map "
      "has one \"ID<tab>NAME\" a line; tab, newline, carriage return and backslash in names are "
      "written \\t \\n \\r \\\\. Sizes: a number with B, K or KiB, M or MiB, G or GiB. For data "
      "that "
      "do not compress (compressed or encrypted files) choose --level 0: the fastest, and within "
      "0.1% of the other levels' size.\n"
      "Example: qmbpack build --launcher loader.exe --engine QMB.DLL -o setup.exe --folder payload "
      "--exclude '*.pdb' --entry fixed:1=license.txt --product-name \"Demo\" --id-map ids.txt\n");
  b->add_option("--launcher", build.launcher,
                "the launcher executable, loader.exe (default: the one installed with qmbpack)")
      ->type_name("FILE");
  b->add_option("--engine", build.engine, "the engine library, QMB.DLL (required)")
      ->required()
      ->type_name("FILE");
  b->add_option("-o,--output", build.output, "the setup executable to write (required)")
      ->required()
      ->type_name("FILE");
  b->add_option("--entry", build.entries, "a payload file under the given entry id (repeatable)")
      ->type_name("ID=FILE");
  b->add_option("--folder", build.folders,
                "every file below this folder, ids from their paths (repeatable)")
      ->type_name("DIR");
  b->add_option("--exclude", build.excludes,
                "skip what matches below each --folder (repeatable; see below)")
      ->type_name("GLOB");
  b->add_option("--id-map", build.id_map, "also write the payload's ids and names here (see below)")
      ->type_name("FILE");
  b->add_option("--package-id", build.package_id,
                "PackageId of both containers and PackageCode (default: random)")
      ->type_name("GUID");
  b->add_option("--product-code", build.product_code, "the ProductCode value (default: empty)")
      ->type_name("GUID");
  for (VersionOption& v : build.values) {
    b->add_option_function<std::string>(
         v.option,
         [&v](const std::string& text) {
           v.value = text;
           v.given = true;
         },
         std::string("the version resource's ") + v.key + " (default: empty)")
        ->type_name("TEXT");
  }
  b->add_option("--engine-dictionary", build.engine_dictionary,
                "dictionary of the engine container, 4KiB to 1536MiB (default 64MiB)")
      ->type_name("SIZE");
  b->add_option("--payload-dictionary", build.payload_dictionary,
                "dictionary of the payload container, 4KiB to 1536MiB (default 16MiB)")
      ->type_name("SIZE");
  b->add_option("--level", build.level, "encoder preset, 0 fastest to 9 smallest (default 6)")
      ->type_name("0-9");
  b->add_flag("--extreme", build.extreme, "the slower, extreme variant of the preset");
  b->add_option(
       "--encoder-dictionary", build.encoder_dictionary,
       "the encoder's window in both containers, at most the announced (default: the level's)")
      ->type_name("SIZE");
  b->add_option("--source-date-epoch", build.source_date_epoch,
                "clamp stored times and TimeDateStamp to this moment (default: $SOURCE_DATE_EPOCH)")
      ->type_name("SECONDS");
  b->add_flag("--page-align", build.page_align,
              "start both containers on a 0x1000 boundary of the file (default: off)");
  b->add_flag("-q,--quiet", build.quiet, "print no summary and no progress");
  b->add_flag("-v,--verbose", build.verbose,
              "print each payload file's id and name as it is packed");

  // info
  std::string info_file;
  bool info_json = false;
  CLI::App* i = command(
      "info",
      "Show sections, both containers and their entries, the version resource, the "
      "argument block, checksum and signature.",
      "qmbpack info FILE [--json]",
      "In JSON, ids and times are strings (times as FILETIME decimal digits, with ISO 8601 UTC "
      "text beside them), so that tools reading numbers as doubles lose nothing.\n"
      "Example: qmbpack info --json setup.exe\n");
  i->add_option("file", info_file, "the setup executable")->required()->type_name("FILE");
  i->add_flag("--json", info_json, "print the same as JSON");

  // list
  qmbpack::ListOptions list;
  CLI::App* l = command("list", "List the entries of one container.",
                        "qmbpack list FILE [--container payload|engine] [--id-map FILE] [--json]",
                        "Example: qmbpack list setup.exe --id-map ids.txt\n");
  l->add_option("file", list.file, "the setup executable")->required()->type_name("FILE");
  l->add_option("--container", list.container, "payload or engine (default payload)")
      ->type_name("NAME");
  l->add_option("--id-map", list.id_map,
                "show the names that this id map (of build --id-map) gives")
      ->type_name("FILE");
  l->add_flag("--json", list.json, "print the entries as JSON");

  // extract
  qmbpack::ExtractOptions extract;
  CLI::App* x = command(
      "extract", "Extract entries of one container, by id or all.",
      "qmbpack extract FILE (--id ID... | --all) [-d DIR | -o FILE] [--id-map FILE] [OPTIONS]",
      "Each entry is written as <id>.bin into the output folder, or under its name from --id-map "
      "(folders below the output folder are made as needed), or to --output.\n"
      "Example: qmbpack extract setup.exe --all --id-map ids.txt -d unpacked\n");
  x->add_option("file", extract.file, "the setup executable")->required()->type_name("FILE");
  x->add_option("--container", extract.container, "payload or engine (default payload)")
      ->type_name("NAME");
  x->add_option("--id", extract.ids, "an entry id to extract (repeatable)")->type_name("ID");
  x->add_flag("--all", extract.all, "extract every entry");
  x->add_option("-d,--output-dir", extract.output_dir,
                "the folder to write into, made if missing (default .)")
      ->type_name("DIR");
  x->add_option("-o,--output", extract.output, "the file to write the one entry of --id to")
      ->type_name("FILE");
  x->add_option("--id-map", extract.id_map, "write entries under the names this id map gives")
      ->type_name("FILE");

  // verify
  std::string verify_file;
  CLI::App* v =
      command("verify",
              "Decode both containers and check entries, lengths, PE checksum and what follows "
              "the sections.",
              "qmbpack verify FILE", "Example: qmbpack verify setup.exe\n");
  v->add_option("file", verify_file, "the setup executable")->required()->type_name("FILE");

  // args and version-args
  qmbpack::ArgsOptions args_options, version_args;
  CLI::App* a = command(
      "args", "Show, set or clear the argument block appended to the end of the file.",
      "qmbpack args FILE [--set TEXT [--form ansi|utf8|utf16] | --clear] [--no-tag] [-o FILE]",
      "Without --set or --clear the block's form and text are shown. In a signed file the block "
      "goes inside the certificate table, at the file's end, and the signature stays valid; "
      "Windows systems with the strict padding check (EnableCertPaddingCheck) reject such files "
      "(--no-tag refuses instead). A file changed in place "
      "keeps its owner and mode; a symbolic link is followed and its target changed.\n"
      "Example: qmbpack args setup.exe --set \"/S\"\n");
  a->add_option("file", args_options.file, "the setup executable")->required()->type_name("FILE");
  a->add_option_function<std::string>(
       "--set",
       [&args_options](const std::string& t) {
         args_options.set = t;
         args_options.set_given = true;
       },
       "the text of the block")
      ->type_name("TEXT");
  a->add_flag("--clear", args_options.clear, "remove the block");
  a->add_option("--form", args_options.form,
                "ansi (ASCII only), utf8 (with the mark) or utf16 (default utf8)")
      ->type_name("FORM");
  a->add_option("-o,--output", args_options.output,
                "write the changed file here instead of in place")
      ->type_name("FILE");
  a->add_flag("--no-tag", args_options.no_tag,
              "refuse a signed file instead of putting the block inside its certificate table");

  CLI::App* va = command(
      "version-args", "Show or set the Arguments value of the version resource, in its slot.",
      "qmbpack version-args FILE [--set TEXT | --clear] [-o FILE]",
      "The slot holds 64 UTF-16 units, so the value takes 63 at most (a character outside the "
      "Basic Multilingual Plane takes two). A file changed in place keeps its owner and mode; a "
      "symbolic link is followed and its target changed.\n"
      "Example: qmbpack version-args setup.exe --set \"/lang=de\"\n");
  va->add_option("file", version_args.file, "the setup executable")->required()->type_name("FILE");
  va->add_option_function<std::string>(
        "--set",
        [&version_args](const std::string& t) {
          version_args.set = t;
          version_args.set_given = true;
        },
        "the new value")
      ->type_name("TEXT");
  va->add_flag("--clear", version_args.clear, "make the value empty");
  va->add_option("-o,--output", version_args.output,
                 "write the changed file here instead of in place")
      ->type_name("FILE");

  // An option given twice takes its last value, so that the command line can override a response
  // file; repeatable options collect every value.
  for (CLI::App* c : {b, i, l, x, v, a, va}) {
    for (CLI::Option* option : c->get_options()) {
      if (option->get_expected_max() == 1)
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }

  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; everything else is a usage error.
    if (e.get_exit_code() == 0) return app.exit(e);
    return ParseProblem(e, args);
  }

  for (const CLI::App* c : {b, i, l, x, v, a, va}) {
    if (c->parsed()) {
      if (int r = RefuseDash(c)) return r;
    }
  }
  auto container_name = [](const std::string& name) {
    return name == "payload" || name == "engine"
               ? qmbpack::kExitOk
               : qmbpack::Usage("--container \"" + name + "\": give payload or engine");
  };
  return qmbpack::RunGuarded([&]() {
    if (b->parsed()) {
      if (build.level > 9)
        return qmbpack::Usage("--level " + std::to_string(build.level) +
                              ": give a preset from 0 to 9");
      if (build.quiet && build.verbose)
        return qmbpack::Usage("--quiet and --verbose exclude each other");
      return qmbpack::RunBuild(build);
    }
    if (i->parsed()) return qmbpack::RunInfo(info_file, info_json);
    if (l->parsed()) {
      if (int r = container_name(list.container)) return r;
      return qmbpack::RunList(list);
    }
    if (x->parsed()) {
      if (int r = container_name(extract.container)) return r;
      if (extract.all && !extract.ids.empty())
        return qmbpack::Usage("--id and --all exclude each other");
      if (!extract.all && extract.ids.empty())
        return qmbpack::Usage("extract: give --id ID or --all");
      return qmbpack::RunExtract(extract);
    }
    if (v->parsed()) return qmbpack::RunVerify(verify_file);
    if (a->parsed()) return qmbpack::RunArgs(args_options);
    if (va->parsed()) return qmbpack::RunVersionArgs(version_args);
    return qmbpack::kExitUsage;
  });
}
