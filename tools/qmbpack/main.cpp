// qmbpack: builds, inspects, changes and verifies setup executables. The command line is declared
// here with CLI11, from one table of commands (name, help, options, run); each command's run is a
// function of commands.h. Part of the qmbpack tool (tools/qmbpack/), a host program over pack/ and
// the launcher's container reader.
//
// Conventions kept in this file for every command: the help layout (a usage line, one line per
// option with its default, an example, the exit codes), response files (@FILE), one value per
// occurrence of a repeatable option, "-" refused where a file is named, and every command-line
// problem as one line "qmbpack: <problem>" with exit 2.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "pack/file_facts.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/launcher_path.h"
#include "tools/qmbpack/os.h"
#include "tools/qmbpack/response_file.h"
#include "tools/qmbpack/text.h"

#ifndef QMBPACK_VERSION
// Turns the command line into one call of a command's run function. main expands response files,
// checks that the first word is a known command, declares a CLI11 subcommand for each row of the
// command table and parses. The parse writes into one Options object, which the rows' lambdas
// reach through a pointer, so it has to outlive both the parse and the run. Words the parser
// leaves over and "-" as a file name are refused between parse and run, and parser errors are
// reworded into one line with a hint at the right help.
#define QMBPACK_VERSION "0"
#endif

namespace {

using qmbpack::VersionOption;

// Notes that several commands' help shares.
#define SEVERAL_FILES                                                                           \
  "With several files each is read in turn, a problem with one does not stop the others, and "  \
  "the exit code is the highest of theirs; with --json they give one JSON array of one object " \
  "each."
#define PROGRESS "On a terminal, standard error shows the progress through the containers."

// Appended directly to the notes of a command, and to the example in the program's own footer, so
// the text before it must end in a newline; main adds the newline after it.
const char kExitCodes[] =
    "Exit codes: 0 success; 1 a problem with an input file or the output (one line names the file "
    "and the problem); 2 a command line that is wrong in itself (an unknown option, a value of the "
    "wrong shape or out of range).\n"
    "Options can also come from a response file: @FILE stands for the arguments in FILE, one "
    "option a line with its value after the first space (\"--folder My Files\"), no quoting, "
    "blanks at the line's end left off; blank lines and lines starting with # are skipped.";

// The options of every command, filled by the parse.
struct Options {
  qmbpack::BuildOptions build;
  qmbpack::InfoOptions info;
  qmbpack::ListOptions list;
  qmbpack::ExtractOptions extract;
  qmbpack::VerifyOptions verify;
  qmbpack::ArgsOptions args;
  // The same type as `args` but an object of its own; version-args declares no --form and no
  // --no-tag, so those fields keep their defaults here.
  qmbpack::ArgsOptions version_args;
};

// One command: its name, its line in the overview, the usage line and the notes of its help (what
// the options mean, an example; the exit codes follow), the declaration of its options, and its
// run once the command line is parsed.
struct Command {
  const char* name;
  const char* summary;
  const char* usage;
  const char* notes;
  // Called once by main on the freshly added subcommand. It binds options to fields of the shared
  // Options, so it must store no reference to a local of its own.
  std::function<void(CLI::App*)> options;
  // Returns the exit code. main calls it after the whole command line was accepted; checks that
  // span several options, such as --id against --all, sit at its start.
  std::function<int()> run;
};

// A repeatable option: one value per occurrence ("--folder a --folder b"), every occurrence kept;
// the words behind the value are not the option's.
CLI::Option* Repeatable(CLI::Option* option) {
  // Without expected(1) and the ban on extra arguments, an option bound to a list would go on
  // taking words: in "--folder a b" the b now stays behind and Leftover reports it. The TakeAll
  // policy is also the mark by which main exempts these options from its last-value rule and
  // Leftover picks its message.
  return option->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// Exact, case-sensitive match. The result is used as `if (int r = ...) return r;`, which works
// because success is 0 and the code from Usage is not.
int ContainerName(const std::string& name) {
  return name == "payload" || name == "engine"
             ? qmbpack::kExitOk
             : qmbpack::Usage("--container \"" + name + "\": give payload or engine");
}

// --set TEXT of args and version-args, which records that it was given (an empty text is a text).
void SetOption(CLI::App* c, qmbpack::ArgsOptions* o, const char* description) {
  // A callback instead of a plain binding, so that --set "" leaves set_given true with an empty
  // text, while a command line without --set leaves it as it was. The lambda copies the pointer
  // `o`, so the object has to live until the parse is over.
  c->add_option_function<std::string>(
       "--set",
       [o](const std::string& text) {
         o->set = text;
         o->set_given = true;
       },
       description)
      ->type_name("TEXT");
}

// The lambdas copy the pointer `o` and look at the fields when they are called, so building the
// table reads nothing from Options. The order of the rows is the order in messages and of the
// subcommands in main.
std::vector<Command> CommandTable(Options* o) {
  return {
      {"build", "Build a setup executable from a launcher, an engine library and a payload.",
       "qmbpack build [--launcher FILE] [--engine FILE] -o FILE [--entry ID=FILE]... [--folder "
       "DIR]... [OPTIONS]",
       "Entry ids: 1 to 16 hexadecimal digits (optionally after 0x), or fixed:N for the fixed "
       "pattern FFFFFFFFFFFF0000 + N. Entries with ids of the fixed pattern come first in the "
       "payload container and get the attributes read-only and system; the others get none. A "
       "folder's files get ids computed from their paths below the folder (see --id-map); "
       "symbolic links to files are packed as those files under the link's name, other links, "
       "sockets and FIFOs are skipped with a warning. No output may be an input, and an existing "
       "-o is replaced only when it is a setup executable (or with --force).\n"
       "--exclude GLOB: a pattern without / matches a file or folder name at any depth (*.pdb, "
       ".git), one with / the whole path below the folder (docs/*.tmp), a leading / anchors it at "
       "the folder (/build), one ending in / matches folders only (cache/); * and ? do not match "
       "/, ** matches any depth (docs/**/*.tmp); an excluded folder is not entered, and a pattern "
       "that excludes nothing is warned about. On Windows letters match in either case and \\ "
       "separates folders.\n"
       "The id map has one \"ID<tab>NAME\" a line; tab, newline, carriage return and backslash in "
       "names are written \\t \\n \\r \\\\. Sizes: a number with B, K or KiB, M or MiB, G or GiB. "
       "For data that do not compress (compressed or encrypted files) choose --level 0: the "
       "fastest, and within 0.1% of the other levels' size. A solid stream is compressed on one "
       "core.\n"
       "Every payload name is checked as an engine checks it (no .. or absolute paths, drive "
       "letters, :, <>\"|?*, control characters, trailing dots or blanks, device names such as "
       "CON or con.txt, two names that differ only by case); the manifest, the payload's first "
       "entry, carries them with each file's size, time, attributes and SHA-256.\n"
       "Example: qmbpack build -o setup.exe --folder payload --exclude '*.pdb' --entry "
       "fixed:1=license.txt --product-name \"Demo\" --id-map "
       "ids.txt\n",
       [o](CLI::App* c) {
         qmbpack::BuildOptions& b = o->build;
         // The type names do more than fill the help. RefuseDash compares them with "FILE" and
         // "DIR" and refuses "-" for those options, so a new option that names a file or folder
         // needs exactly one of the two to get that check.
         c->add_option("--launcher", b.launcher,
                       "the launcher executable, loader.exe (default: the one installed with "
                       "qmbpack)")
             ->type_name("FILE");
         c->add_option("--engine", b.engine,
                       "the engine library (default: the setup engine QMBSETUP.DLL installed "
                       "with qmbpack)")
             ->type_name("FILE");
         c->add_option("-o,--output", b.output, "the setup executable to write (required)")
             ->required()
             ->type_name("FILE");
         Repeatable(c->add_option("--entry", b.entries,
                                  "a payload file under the given entry id, installed under NAME "
                                  "(default: the file's name) (repeatable)"))
             ->type_name("ID[:NAME]=FILE");
         Repeatable(
             c->add_option("--folder", b.folders,
                           "every file below this folder, ids from their paths (repeatable)"))
             ->type_name("DIR");
         Repeatable(c->add_option("--exclude", b.excludes,
                                  "skip what matches below each --folder (repeatable; see below)"))
             ->type_name("GLOB");
         Repeatable(c->add_option("--exclude-from", b.exclude_from,
                                  "skip what the patterns of FILE match, one a line (repeatable)"))
             ->type_name("FILE");
         c->add_option("--id-map", b.id_map,
                       "also write the payload's ids and names here (see below; default: none)")
             ->type_name("FILE");
         c->add_option("--icon", b.icon,
                       "an icon file (.ico) whose images replace the launcher's (default: kept)")
             ->type_name("FILE");
         c->add_option("--package-id", b.package_id,
                       "PackageId of both containers and PackageCode (default: random)")
             ->type_name("GUID");
         c->add_option("--product-code", b.product_code, "the ProductCode value (default: empty)")
             ->type_name("GUID");
         // The options come from the table that main stores in b.values before this runs. Each
         // callback keeps a reference to its element, so the vector must not grow, shrink or be
         // replaced between here and the end of the parse.
         for (VersionOption& v : b.values) {
           c->add_option_function<std::string>(
                v.option,
                [&v](const std::string& text) {
                  // `given` tells an empty text on the command line from an option left out.
                  v.value = text;
                  v.given = true;
                },
                std::string("the version resource's ") + v.key +
                    (std::string(v.key) == "FileVersion" || std::string(v.key) == "ProductVersion"
                         ? ", its number also the binary version (default: the launcher's)"
                         : " (default: empty)"))
               ->type_name("TEXT");
         }
         // The default stands in the description as plain words, because HelpFormatter prints none
         // itself; a changed default in BuildOptions has to be changed here too.
         c->add_option("--engine-dictionary", b.engine_dictionary,
                       "dictionary of the engine container, 4KiB to 1536MiB (default 64MiB)")
             ->type_name("SIZE");
         c->add_option("--payload-dictionary", b.payload_dictionary,
                       "dictionary of the payload container, 4KiB to 1536MiB (default 16MiB)")
             ->type_name("SIZE");
         c->add_option("--level", b.level,
                       "the payload's encoder preset, 0 fastest to 9 smallest (default 6)")
             ->type_name("0-9");
         c->add_option("--engine-level", b.engine_level,
                       "the engine's encoder preset (default 9: it is decoded at every start)")
             ->type_name("0-9");
         c->add_flag("--extreme", b.extreme,
                     "the slower, extreme variant of both presets (default: off)");
         c->add_option("--encoder-dictionary", b.encoder_dictionary,
                       "the encoder's window in both containers, at most the announced (default: "
                       "the level's)")
             ->type_name("SIZE");
         // No environment name is declared to CLI11, so the parse fills this field from arguments
         // alone; the variable in the description is not read here.
         c->add_option(
              "--source-date-epoch", b.source_date_epoch,
              "clamp stored times and TimeDateStamp to this moment (default: $SOURCE_DATE_EPOCH)")
             ->type_name("SECONDS");
         c->add_option("--install-dir", b.install_dir,
                       "the default install folder the manifest names, may hold %VARS% (default: "
                       "none)")
             ->type_name("DIR");
         // Capturing `b` by reference captures the object it refers to, o->build, so the callback
         // stays valid after this declaring lambda has returned.
         c->add_option_function<std::string>(
              "--run",
              [&b](const std::string& text) {
                b.run = text;
                b.run_given = true;
              },
              "the payload program to run after installing, and its arguments (default: none)")
             ->type_name("\"PROGRAM ARGS\"");
         c->add_flag("--run-no-wait", b.run_no_wait,
                     "the engine does not wait for the --run program (default: it waits)");
         c->add_flag("--page-align", b.page_align,
                     "start both containers on a 0x1000 boundary of the file (default: off)");
         c->add_flag("--force", b.force,
                     "let -o replace a regular file that is not a setup executable, never a "
                     "FIFO, device or folder (default: refuse)");
         c->add_flag("--json", b.json,
                     "print the summary as JSON, and no progress (default: text)");
         c->add_flag("-q,--quiet", b.quiet,
                     "print no summary and no progress (default: both, progress on a terminal)");
         c->add_flag("-v,--verbose", b.verbose,
                     "print each payload file's id and name as it is packed (default: off)");
       },
       [o] { return qmbpack::RunBuild(o->build); }},

      {"info", "Show sections, containers, version resource, argument block, checksum.",
       "qmbpack info FILE... [--json]",
       "In JSON, ids and times are strings (times as FILETIME decimal digits, with ISO 8601 UTC "
       "text beside them), so that tools reading numbers as doubles lose nothing. " SEVERAL_FILES
       " A container that cannot be read whole is shown as far as it goes, then named in one line "
       "with exit code 1, as list and verify do.\n"
       "Example: qmbpack info --json setup.exe\n",
       [o](CLI::App* c) {
         // The name has no dashes, which makes it a positional argument. ParseProblem compares it
         // with "file" to say "name the setup executable to read (FILE)" when it is missing.
         c->add_option("file", o->info.files, "the setup executables, one or more (required)")
             ->required()
             ->type_name("FILE");
         c->add_flag("--json", o->info.json, "print the same as JSON (default: text)");
       },
       [o] { return qmbpack::RunInfo(o->info); }},

      {"list", "List the entries of one container.",
       "qmbpack list FILE... [--container payload|engine] [--id-map FILE] [--json]",
       "Several files in text: each table under its file's name. " SEVERAL_FILES PROGRESS "\n"
       "Example: qmbpack list setup.exe --id-map ids.txt\n",
       [o](CLI::App* c) {
         c->add_option("file", o->list.files, "the setup executables, one or more (required)")
             ->required()
             ->type_name("FILE");
         c->add_option("--container", o->list.container, "payload or engine (default payload)")
             ->type_name("NAME");
         c->add_option("--id-map", o->list.id_map,
                       "without a manifest, show the names this id map (of build --id-map) gives "
                       "(default: ids alone)")
             ->type_name("FILE");
         c->add_flag("--json", o->list.json, "print the entries as JSON (default: text)");
       },
       [o] {
         // The parser takes whatever text follows --container; the name is checked here, before
         // RunList, and a wrong one ends with the code from Usage.
         if (int r = ContainerName(o->list.container)) return r;
         return qmbpack::RunList(o->list);
       }},

      {"extract", "Extract entries of one container, by id or all.",
       "qmbpack extract FILE (--id ID... | --all) [-d DIR | -o FILE] [--id-map FILE] [OPTIONS]",
       "With a manifest, --all recreates the payload's tree (folders, empty ones too, times, "
       "attributes), each file renamed into place only once its SHA-256 is the manifest's. "
       "Without one, each entry is written as <id>.bin into the output folder, or under its name "
       "from --id-map "
       "(folders below the output folder are made as needed), or to --output. Nothing is written "
       "through a link below the output folder: a link where a folder is needed is refused, one "
       "where a file goes is replaced (with --overwrite). A file that exists is replaced only with "
       "--overwrite, never the setup executable, the id map or a response file read; a read-only "
       "one is renamed aside, so its other hard links keep it. -o NAME without a folder writes "
       "into the current folder. The first problem ends the extraction, and the folders it made "
       "and left empty go. " PROGRESS "\n"
       "Example: qmbpack extract setup.exe --all --id-map ids.txt -d unpacked\n",
       [o](CLI::App* c) {
         qmbpack::ExtractOptions& x = o->extract;
         c->add_option("file", x.file, "the setup executable (required)")
             ->required()
             ->type_name("FILE");
         c->add_option("--container", x.container, "payload or engine (default payload)")
             ->type_name("NAME");
         Repeatable(c->add_option("--id", x.ids, "an entry id to extract (repeatable)"))
             ->type_name("ID");
         c->add_flag("--all", x.all, "extract every entry (default: those of --id)");
         c->add_option("-d,--output-dir", x.output_dir,
                       "the folder to write into, made if missing (default .)")
             ->type_name("DIR");
         c->add_option("-o,--output", x.output,
                       "the file to write the one entry of --id to (default: in the folder)")
             ->type_name("FILE");
         c->add_option("--id-map", x.id_map,
                       "write entries under the names this id map gives (default: <id>.bin)")
             ->type_name("FILE");
         c->add_flag("--overwrite", x.overwrite,
                     "replace files and links that stand where entries go (default: refuse)");
       },
       [o] {
         const qmbpack::ExtractOptions& x = o->extract;
         if (int r = ContainerName(x.container)) return r;
         // Together these two let exactly one form through: --all with no ids, or at least one
         // --id without --all. "--all --id 1" stops at the first, a line with neither at the
         // second.
         if (x.all && !x.ids.empty()) return qmbpack::Usage("--id and --all exclude each other");
         if (!x.all && x.ids.empty()) return qmbpack::Usage("extract: give --id ID or --all");
         return qmbpack::RunExtract(x);
       }},

      {"verify", "Decode both containers and check entries, lengths, checksum, the tail.",
       "qmbpack verify FILE... [--json]",
       "With a manifest each payload file's id, size and SHA-256 and the totals are checked too, "
       "and the first file that differs is named. Each file verified gives one line, each problem "
       "one line on standard error. With --json each file gives an object: file, verified, "
       "problem (null when verified), warnings, engine_entries, payload_entries, manifest, "
       "payload_files, checksum_valid, signed, appended_arguments (these three null for a file "
       "that cannot be read as a PE file). " SEVERAL_FILES PROGRESS "\n"
       "Example: qmbpack verify --json setup.exe other.exe\n",
       [o](CLI::App* c) {
         c->add_option("file", o->verify.files, "the setup executables, one or more (required)")
             ->required()
             ->type_name("FILE");
         c->add_flag("--json", o->verify.json, "print the verdicts as JSON (default: a line each)");
       },
       [o] { return qmbpack::RunVerify(o->verify); }},

      {"args", "Show, set or clear the argument block appended to the end of the file.",
       "qmbpack args FILE [--set TEXT [--form ansi|utf8|utf16] | --clear] [--no-tag] [-o FILE "
       "[--force]]",
       "Without --set or --clear the block's form and text are shown. In a signed file the block "
       "goes inside the certificate table, at the file's end, and the signature stays valid; "
       "Windows systems with the strict padding check (EnableCertPaddingCheck) reject such files "
       "(--no-tag refuses instead). A file changed in place keeps its owner and mode; a symbolic "
       "link is followed and its target changed. An existing -o is replaced only when it is a "
       "setup executable (or with --force a regular file), never an input.\n"
       "Example: qmbpack args setup.exe --set \"/S\"\n",
       [o](CLI::App* c) {
         qmbpack::ArgsOptions& a = o->args;
         c->add_option("file", a.file, "the setup executable (required)")
             ->required()
             ->type_name("FILE");
         SetOption(c, &a, "the text of the block (default: show the block)");
         c->add_flag("--clear", a.clear, "remove the block (default: keep it)");
         c->add_option("--form", a.form,
                       "ansi (ASCII only), utf8 (with the mark) or utf16 (default utf8)")
             ->type_name("FORM");
         c->add_option("-o,--output", a.output,
                       "write the changed file here (default: the file itself, in place)")
             ->type_name("FILE");
         c->add_flag("--no-tag", a.no_tag,
                     "refuse a signed file (default: put the block in its certificate table)");
         c->add_flag("--force", a.force,
                     "let -o replace a regular file that is not a setup executable (default: "
                     "refuse)");
       },
       [o] { return qmbpack::RunArgs(o->args); }},

      {"version-args", "Show or set the Arguments value of the version resource, in its slot.",
       "qmbpack version-args FILE [--set TEXT | --clear] [-o FILE [--force]]",
       "The slot holds 64 UTF-16 units, so the value takes 63 at most (a character outside the "
       "Basic Multilingual Plane takes two). A file changed in place keeps its owner and mode; a "
       "symbolic link is followed and its target changed. An existing -o is replaced only when it "
       "is a setup executable (or with --force a regular file), never an input.\n"
       "Example: qmbpack version-args setup.exe --set \"/lang=de\"\n",
       [o](CLI::App* c) {
         qmbpack::ArgsOptions& a = o->version_args;
         c->add_option("file", a.file, "the setup executable (required)")
             ->required()
             ->type_name("FILE");
         SetOption(c, &a, "the new value (default: show the value)");
         c->add_flag("--clear", a.clear, "make the value empty (default: keep it)");
         c->add_option("-o,--output", a.output,
                       "write the changed file here (default: the file itself, in place)")
             ->type_name("FILE");
         c->add_flag("--force", a.force,
                     "let -o replace a regular file that is not a setup executable (default: "
                     "refuse)");
       },
       [o] { return qmbpack::RunVersionArgs(o->version_args); }},
  };
}

// "build, info, list, ...": the commands' names, for messages.
std::string CommandList(const std::vector<Command>& commands) {
  std::string list;
  for (const Command& c : commands) list += (list.empty() ? "" : ", ") + std::string(c.name);
  return list;
}

// Paragraphs broken into lines of at most `width` characters at spaces.
std::string Wrap(const std::string& text, size_t width) {
  // Copies the text and turns the last space of an overlong line into a newline, so the length
  // does not change. With width 5, "abc def" reaches 6 characters at the e, the space at index 3
  // becomes the break and the d starts the next line.
  std::string out;
  // Both are positions in `out`. No remembered space is npos, which keeps a line without spaces
  // from being cut.
  size_t line_start = 0, last_space = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (c == '\n') {
      // A newline already in the text starts a new line, so a space before it must no longer be
      // used as a break.
      line_start = out.size();
      last_space = std::string::npos;
    } else if (c == ' ') {
      last_space = out.size() - 1;
    }
    // A word longer than the width stays whole: nothing happens until a space follows it, which
    // then becomes the break at once. Lengths are counted in bytes, which equals columns for ASCII
    // text.
    if (out.size() - line_start > width && last_space != std::string::npos) {
      out[last_space] = '\n';
      line_start = last_space + 1;
      last_space = std::string::npos;
    }
  }
  return out;
}

constexpr size_t kHelpWidth = 100;  // the columns of a help line
constexpr size_t kNameColumn = 30;  // where an option's description starts

// The help layout: the usage line each command declares, each option's type name alone (defaults
// and requirements are in the descriptions, in words), every line within kHelpWidth columns.
class HelpFormatter : public CLI::Formatter {
 public:
  // The base class places descriptions at this column; the wrapping below subtracts the same
  // constant, leaving 100 - 30 = 70 characters a line, so the two must stay equal.
  HelpFormatter() { column_width(kNameColumn); }
  // Keyed by address, so an App must stay where it is after this call. main registers the program
  // and each subcommand.
  void SetUsage(const CLI::App* app, std::string usage) { usages_[app] = std::move(usage); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    const auto found = usages_.find(app);
    if (found == usages_.end()) return CLI::Formatter::make_usage(app, name);
    return Wrap("Usage: " + found->second, kHelpWidth) + "\n";
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrap(option->get_description(), kHelpWidth - kNameColumn);
  }
  std::string make_description(const CLI::App* app) const override {
    return Wrap(CLI::Formatter::make_description(app), kHelpWidth);
  }
  std::string make_subcommand(const CLI::App* command) const override {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_display_name(true),
                             Wrap(command->get_description(), kHelpWidth - kNameColumn),
                             kNameColumn);
    return out.str();
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    // A flag has type size 0 and shows nothing behind its name, so --json stands bare while
    // --id-map is followed by FILE.
    if (option->get_type_size() == 0 || option->get_type_name().empty()) return "";
    return " " + option->get_type_name();
  }

 private:
  std::map<const CLI::App*, std::string> usages_;
};

// "qmbpack 1.0" and the version of the launcher that a build without --launcher would take, from
// the launcher's own version resource.
std::string VersionText() {
  // Passed to CLI11 as a function, so this search for the launcher and the reading of its file
  // wait until --version is given. A launcher that is not found changes the text, not the outcome:
  // the tool's own version still comes first.
  std::string text = std::string("qmbpack ") + QMBPACK_VERSION + "\n";
  std::string where;
  const std::string launcher = qmbpack::FindLauncher(&where);
  qmb::pack::FileFacts facts;
  // The paths are escaped as every text shown is.
  if (launcher.empty()) {
    text += "launcher: none found (" + qmbpack::TerminalText(where) + ")";
  } else if (qmb::pack::ReadFileFacts(launcher, &facts).empty() && facts.has_version) {
    text += "launcher " + qmb::pack::FormatVersion(facts.file_version) + ": " +
            qmbpack::TerminalText(launcher);
  } else {
    text += "launcher without a version resource: " + qmbpack::TerminalText(launcher);
  }
  return text;
}

// "-" (standard input or output) where a file or folder is named: refused, never a file named "-".
int RefuseDash(const CLI::App* command) {
  for (const CLI::Option* option : command->get_options()) {
    // An exact comparison: TEXT options are passed over, so "--set -" stays a legal text, and so
    // is --entry, whose type is ID[:NAME]=FILE.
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

// Where the help of the command on the command line lists its options: " (qmbpack build --help
// lists the options)".
std::string HelpHint(const std::vector<std::string>& args, const std::vector<Command>& commands) {
  // Starts at 1 to skip the program's name and stops at the first word that is a command. For
  // "qmbpack list --bad" the hint names "qmbpack list --help"; without a command the name stays
  // empty and the hint is "qmbpack --help".
  std::string command;
  for (size_t i = 1; i < args.size() && command.empty(); ++i) {
    for (const Command& c : commands) {
      if (args[i] == c.name) command = std::string(c.name) + " ";
    }
  }
  return " (qmbpack " + command + "--help lists the options)";
}

// Whether `name` ("--json") is a flag, which takes no value, of any command.
bool IsFlag(const CLI::App& app, const std::string& name) {
  // The empty filter makes get_subcommands return all subcommands; without an argument it would
  // return those that were parsed.
  for (const CLI::App* command : app.get_subcommands({})) {
    for (const CLI::Option* option : command->get_options()) {
      // The first command that has the name decides for all of them, so an option name must not be
      // a flag in one command and take a value in another. Flags expect 0 values: --json gives
      // true, --level gives false.
      if (option->check_name(name)) return option->get_expected_max() == 0;
    }
  }
  return false;
}

// A parse error as one line in qmbpack's words, with the command whose help lists the options.
int ParseProblem(const CLI::App& app, const CLI::Error& e, const std::string& hint) {
  // Errors are told apart by CLI11's error name and by its wording, so the patterns below depend
  // on the library's texts. An error that matches none of them keeps its own text, on one line.
  std::string text = e.what();
  // A message may span lines; qmbpack's problems are one line, so newlines become blanks and those
  // at the end go.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // The option the parser speaks of comes first, before a colon.
  const std::string option = text.substr(0, text.find(':'));
  const std::string kind = e.get_name();
  const std::string kConvert = "Could not convert: ", kRequired = " is required";
  // When the text has no colon, find gives npos and `option` is the whole text. So `option !=
  // text` means that the parser named an option first: "--level: ..." becomes "--level needs a
  // value".
  if (kind == "ArgumentMismatch" && option != text) {
    text = option + " needs a value";
  } else if (kind == "ConversionError" && text.compare(0, kConvert.size(), kConvert) == 0) {
    // "Could not convert: --json = maybe"
    const std::string rest = text.substr(kConvert.size());
    // For "--json = maybe" the separator is at 6, so the name is "--json" and the value starts at
    // 9. The first " = " counts, which keeps a later one inside the value; with none, the whole
    // rest is the name.
    const size_t equals = rest.find(" = ");
    const std::string name = rest.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : rest.substr(equals + 3);
    text = IsFlag(app, name) ? name + " takes no value (" + qmbpack::Quote(value) + " given)"
                             : name + ": " + qmbpack::Quote(value) + " is not a value it takes";
  } else if (kind == "ConversionError" && option != text) {
    // Has to follow the branch above, since "Could not convert: " contains a colon too and would
    // be mistaken for the option's name.
    text = option + " takes no value";
  } else if (kind == "RequiredError" && text.compare(0, 12, "A subcommand") == 0) {
    // Tested before the general " is required" below, which would match this message as well and
    // ask for an option called "A subcommand".
    text = "give a command";
  } else if (kind == "RequiredError" && text.size() > kRequired.size() &&
             text.compare(text.size() - kRequired.size(), kRequired.size(), kRequired) == 0) {
    // "file is required", "--engine is required"
    const std::string name = text.substr(0, text.size() - kRequired.size());
    // "--output is required" loses its ending of 12 characters and leaves "--output"; "file" is
    // the name the commands give their positional argument.
    text = name == "file" ? "name the setup executable to read (FILE)"
                          : "give " + name + ", which this command needs";
  }
  return qmbpack::Usage(text + hint);
}

// What the parser left over: an unknown option, or a word that no option takes (a repeatable
// option takes one value each time it is given).
int Leftover(const CLI::App* command, const std::string& hint) {
  // The subcommands allow extras, so the parse succeeds with these words unread; without this
  // check they would be dropped silently.
  const std::vector<std::string> rest = command->remaining();
  if (rest.empty()) return qmbpack::kExitOk;
  const std::string& word = rest.front();
  // A lone "-" is a word, not an option, hence the length test.
  if (word.size() > 1 && word[0] == '-')
    return qmbpack::Usage("unknown option " + qmbpack::Quote(word) + hint);
  // Asks whether the command has a repeatable option at all, not which option came before the
  // word. For "build --folder a b" the message about b therefore explains repeating the option,
  // and leaves out the help hint.
  bool repeatable = false;
  for (const CLI::Option* option : command->get_options())
    repeatable |= option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  return qmbpack::Usage("unexpected argument " + qmbpack::Quote(word) +
                        (repeatable ? ": each option takes one value; give the option again "
                                      "for more (--folder a --folder b)"
                                    : hint));
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = qmbpack::os::Start(argc, argv);
  Options options;
  // Must come before the subcommands are declared: build's version options are made from these
  // elements and keep references to them.
  options.build.values = qmbpack::VersionOptions();
  const std::vector<Command> commands = CommandTable(&options);
  const std::string command_list = CommandList(commands);

  std::vector<std::string> args, response_files;
  // Everything below works on the expanded `args`, so even the command itself can come from a
  // response file. A nonzero result ends the program before anything is parsed.
  if (int r = qmbpack::RunGuarded(
          [&] { return qmbpack::ExpandResponseFiles(arguments, &args, &response_files); }))
    return r;
  // The response files are inputs as well: no output may be one.
  options.build.response_files = response_files;
  // info, list and verify get no such list: they declare no output option.
  options.extract.response_files = response_files;
  options.args.response_files = response_files;
  options.version_args.response_files = response_files;
  if (args.size() < 2)
    return qmbpack::Usage("give a command: " + command_list + " (qmbpack --help)");
  // The first word is checked before CLI11 sees it, so the command must come before its options:
  // "qmbpack --json info" is told to give a command first. Help and version pass, since they need
  // no command.
  if (args[1] != "-h" && args[1] != "--help" && args[1] != "--version") {
    bool known = false;
    for (const Command& c : commands) known = known || args[1] == c.name;
    // Indexing an empty word is defined and gives the null character, so "" goes on to the message
    // about an unknown command.
    if (!known && args[1][0] == '-') {
      return qmbpack::Usage("unknown option \"" + args[1] +
                            "\"; give a command first: " + command_list);
    }
    if (!known)
      return qmbpack::Usage("unknown command \"" + args[1] + "\"; the commands are " +
                            command_list);
  }

  // Shared between `app`, its subcommands and this function, which goes on adding usage lines
  // after the formatter has been installed.
  auto help = std::make_shared<HelpFormatter>();
  help->label("Positionals", "Arguments");
  CLI::App app{"qmbpack: builds, inspects, changes and verifies setup executables.", "qmbpack"};
  // Set before the subcommands are added, because a subcommand copies the formatter of its parent
  // when it is created.
  app.formatter(help);
  help->SetUsage(&app, "qmbpack COMMAND [OPTIONS] (qmbpack COMMAND --help for each command)");
  app.footer(Wrap(
      std::string("Example: qmbpack build -o setup.exe --folder payload\n") + kExitCodes + "\n",
      kHelpWidth));
  // "/x" is a value on every system (a path, or a setup argument such as --set /S), never an
  // option: subcommands inherit this.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", VersionText,
                       "print the version of qmbpack and of its launcher, and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  // Exactly one command. A line without one fails in the parse, which the loop at the end of main
  // relies on.
  app.require_subcommand(1);
  // Parallel to `commands`: declared[k] belongs to commands[k].
  std::vector<CLI::App*> declared;
  for (const Command& command : commands) {
    CLI::App* c = app.add_subcommand(command.name, command.summary);
    c->group("Commands");
    c->set_help_flag("-h,--help", "print this help and exit");
    help->SetUsage(c, command.usage);
    c->allow_extras();  // left over words are refused below, in qmbpack's words
    c->footer(Wrap(std::string(command.notes) + kExitCodes + "\n", kHelpWidth));
    command.options(c);
    // An option given twice takes its last value, so that the command line can override a
    // response file; repeatable options collect every value.
    for (CLI::Option* option : c->get_options()) {
      // Picks options with a single value. Flags expect 0 and are left alone, and repeatable
      // options also expect 1 but keep TakeAll. With "--level 3" in a response file and "--level
      // 9" after it, 9 counts.
      if (option->get_expected_max() == 1 &&
          option->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll) {
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
    }
    declared.push_back(c);
  }

  // These point into the strings of `args`, which must not change until the parse is done.
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; everything else is a usage error.
    if (e.get_exit_code() == 0) return qmbpack::CheckStandardOutput(app.exit(e));
    // CLI11's own printing of errors is bypassed, so the wording and the exit code are those of
    // Usage.
    return ParseProblem(app, e, HelpHint(args, commands));
  }

  for (size_t k = 0; k < commands.size(); ++k) {
    if (!declared[k]->parsed()) continue;
    // The order matters: a stray word or a "-" ends here, before the command has opened or written
    // a file.
    if (int r = Leftover(declared[k], HelpHint(args, commands))) return r;
    if (int r = RefuseDash(declared[k])) return r;
    return qmbpack::RunGuarded(commands[k].run);
  }
  // Reached when no command was parsed, a case require_subcommand(1) already turns into a parse
  // error.
  return qmbpack::kExitUsage;
}
