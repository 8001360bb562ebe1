// qmbpack: builds, inspects, changes and verifies setup executables. The command line is declared
// here with CLI11; each command is a function in commands.h. Part of the qmbpack tool
// (tools/qmbpack/), a host program over pack/ and the launcher's container reader.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "qmb_platform_test.h"
#include "tools/qmbpack/commands.h"

#ifndef QMBPACK_VERSION
#define QMBPACK_VERSION "0"
#endif

namespace {

using qmbpack::VersionOption;

std::vector<VersionOption> VersionOptions() {
  return {{"--product-name", "ProductName"},         {"--product-version", "ProductVersion"},
          {"--company-name", "CompanyName"},         {"--legal-copyright", "LegalCopyright"},
          {"--email", "Email"},                      {"--web-site", "WebSite"},
          {"--file-description", "FileDescription"}, {"--file-version", "FileVersion"},
          {"--original-filename", "OriginalFilename"}, {"--arguments", "Arguments"},
          {"--special-build", "SpecialBuild"}};
}

const char* kExitCodes =
    "Exit codes: 0 success, 1 a problem with an input or the output (one line names the file and "
    "the problem), 2 a command line that cannot be parsed.";

}  // namespace

int main(int argc, char** argv) {
  // The reader runs over the host Win32 layer, whose call log is for tests only.
  qmbtest::SetCallLogging(false);

  CLI::App app{"qmbpack: builds, inspects, changes and verifies setup executables.", "qmbpack"};
  app.footer(kExitCodes);
  app.set_version_flag("--version", std::string("qmbpack ") + QMBPACK_VERSION);
  app.require_subcommand(1);

  // build
  qmbpack::BuildOptions build;
  build.values = VersionOptions();
  CLI::App* b = app.add_subcommand(
      "build", "Build a setup executable from a launcher, an engine library and a payload.");
  b->footer(
      "Entry ids: 1 to 16 hexadecimal digits (optionally after 0x), or fixed:N for the fixed "
      "pattern FFFFFFFFFFFF0000 + N. Entries with ids of the fixed pattern come first in the "
      "payload container and get the attributes read-only and system; the others get none. A "
      "folder's files get ids computed from their relative paths (see --id-map).\n" +
      std::string(kExitCodes));
  b->add_option("--launcher", build.launcher, "the launcher executable (loader.exe)")
      ->required()->type_name("FILE");
  b->add_option("--engine", build.engine, "the engine library (QMB.DLL)")->required()->type_name("FILE");
  b->add_option("-o,--output", build.output, "the setup executable to write")->required()->type_name("FILE");
  b->add_option("--entry", build.entries, "a payload file under the given entry id (repeatable)")
      ->type_name("ID=FILE");
  b->add_option("--folder", build.folders, "every file below this folder, ids from their paths (repeatable)")
      ->type_name("DIR");
  b->add_option("--id-map", build.id_map, "write the payload's ids and file names to this file")
      ->type_name("FILE");
  b->add_option("--package-id", build.package_id,
                "the package GUID: PackageId of both containers and the PackageCode value (default: a new one)")
      ->type_name("GUID");
  b->add_option("--product-code", build.product_code, "the ProductCode value")->type_name("GUID");
  for (VersionOption& v : build.values) {
    b->add_option_function<std::string>(
         v.option,
         [&v](const std::string& text) {
           v.value = text;
           v.given = true;
         },
         std::string("the ") + v.key + " value of the version resource")
        ->type_name("TEXT");
  }
  b->add_option("--engine-dictionary", build.engine_dictionary,
                "dictionary of the engine container (default 64MiB)")->type_name("SIZE");
  b->add_option("--payload-dictionary", build.payload_dictionary,
                "dictionary of the payload container (default 16MiB)")->type_name("SIZE");
  b->add_option("--level", build.level, "encoder preset for both containers")
      ->check(CLI::Range(0, 9))->default_val(6)->type_name("0-9");
  b->add_flag("--extreme", build.extreme, "the slower, extreme variant of the preset");

  // info
  std::string info_file;
  bool info_json = false;
  CLI::App* i = app.add_subcommand(
      "info", "Show the sections, both containers with their entries, the version resource, the "
              "appended argument block, the PE checksum and the signature.");
  i->footer(kExitCodes);
  i->add_option("file", info_file, "the setup executable")->required()->type_name("FILE");
  i->add_flag("--json", info_json, "print the same as JSON");

  // list
  std::string list_file, list_container = "payload";
  CLI::App* l = app.add_subcommand("list", "List the entries of one container.");
  l->footer(kExitCodes);
  l->add_option("file", list_file, "the setup executable")->required()->type_name("FILE");
  l->add_option("--container", list_container, "which container (default payload)")
      ->check(CLI::IsMember({"engine", "payload"}));

  // extract
  qmbpack::ExtractOptions extract;
  CLI::App* x = app.add_subcommand("extract", "Extract entries of one container, by id or all.");
  x->footer("Each entry is written as <id>.bin into the output folder, or to --output.\n" +
            std::string(kExitCodes));
  x->add_option("file", extract.file, "the setup executable")->required()->type_name("FILE");
  x->add_option("--container", extract.container, "which container (default payload)")
      ->check(CLI::IsMember({"engine", "payload"}));
  CLI::Option* ids = x->add_option("--id", extract.ids, "an entry id to extract (repeatable)")->type_name("ID");
  CLI::Option* all = x->add_flag("--all", extract.all, "extract every entry");
  ids->excludes(all);
  all->excludes(ids);
  x->add_option("-d,--output-dir", extract.output_dir, "the folder to write into (default .)")->type_name("DIR");
  x->add_option("-o,--output", extract.output, "the file to write the one entry of --id to")->type_name("FILE");

  // verify
  std::string verify_file;
  CLI::App* v = app.add_subcommand(
      "verify", "Decode both containers to their end markers and check the entries, the "
                "container lengths, the PE checksum (unless signed) and what follows the sections.");
  v->footer(kExitCodes);
  v->add_option("file", verify_file, "the setup executable")->required()->type_name("FILE");

  // args and version-args
  qmbpack::ArgsOptions args, version_args;
  CLI::App* a = app.add_subcommand(
      "args", "Show, set or clear the argument block appended to the end of the file.");
  a->footer("Without --set or --clear the block's form and text are shown. A signed file is not "
            "changed: its certificate table must stay the last thing in it.\n" +
            std::string(kExitCodes));
  a->add_option("file", args.file, "the setup executable")->required()->type_name("FILE");
  a->add_option_function<std::string>("--set", [&args](const std::string& t) {
    args.set = t;
    args.set_given = true;
  }, "the text of the block")->type_name("TEXT");
  a->add_flag("--clear", args.clear, "remove the block");
  a->add_option("--form", args.form, "ansi (ASCII only), utf8 (with the mark) or utf16 (default utf8)")
      ->check(CLI::IsMember({"ansi", "utf8", "utf16"}));
  a->add_option("-o,--output", args.output, "write the changed file here instead of in place")->type_name("FILE");

  CLI::App* va = app.add_subcommand(
      "version-args", "Show or set the Arguments value of the version resource, in its slot.");
  va->footer("The slot holds 64 characters, so the value takes 63 at most.\n" + std::string(kExitCodes));
  va->add_option("file", version_args.file, "the setup executable")->required()->type_name("FILE");
  va->add_option_function<std::string>("--set", [&version_args](const std::string& t) {
    version_args.set = t;
    version_args.set_given = true;
  }, "the new value")->type_name("TEXT");
  va->add_flag("--clear", version_args.clear, "make the value empty");
  va->add_option("-o,--output", version_args.output, "write the changed file here instead of in place")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; everything else is a usage error.
    const int code = app.exit(e);
    return code == 0 ? qmbpack::kExitOk : qmbpack::kExitUsage;
  }

  if (x->parsed() && !extract.all && extract.ids.empty()) {
    std::fprintf(stderr, "qmbpack: extract: give --id ID or --all\nRun with --help for more information.\n");
    return qmbpack::kExitUsage;
  }
  return qmbpack::RunGuarded([&]() {
    if (b->parsed()) return qmbpack::RunBuild(build);
    if (i->parsed()) return qmbpack::RunInfo(info_file, info_json);
    if (l->parsed()) return qmbpack::RunList(list_file, list_container);
    if (x->parsed()) return qmbpack::RunExtract(extract);
    if (v->parsed()) return qmbpack::RunVerify(verify_file);
    if (a->parsed()) return qmbpack::RunArgs(args);
    if (va->parsed()) return qmbpack::RunVersionArgs(version_args);
    return qmbpack::kExitUsage;
  });
}
