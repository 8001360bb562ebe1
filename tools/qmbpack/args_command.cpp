// `qmbpack args` (the appended argument block) and `qmbpack version-args` (the version resource's
// Arguments value): show, set or clear, the file rewritten through a temporary file.
#include <cstdio>

#include "pack/appended_args.h"
#include "pack/certificate_tag.h"
#include "pack/os.h"
#include "pack/output_file.h"
#include "pack/setup_image.h"
#include "pack/version_resource.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/findings.h"
#include "tools/qmbpack/output_rule.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// Matches the three names exactly, case included, and leaves *form untouched on any other text.
// RunArgs calls this before it knows whether to show, set or clear, so a bad --form is refused
// even where no block gets encoded.
int ParseForm(const std::string& text, pack::ArgsForm* form) {
  if (text == "ansi") {
    *form = pack::ArgsForm::kAnsi;
  } else if (text == "utf8") {
    *form = pack::ArgsForm::kUtf8;
  } else if (text == "utf16") {
    *form = pack::ArgsForm::kUtf16;
  } else {
    return Usage("--form \"" + text + "\": give ansi, utf8 or utf16");
  }
  return kExitOk;
}

// The file the change goes to: in place, or the -o file.
const std::string& OutputOf(const ArgsOptions& o) { return o.output.empty() ? o.file : o.output; }

// The file that a change replaces (in place, or the -o file): refused when its user may not
// write it, as editors refuse, since the rename would replace it all the same. An -o other than
// the file itself follows build's rule for -o (output_rule.h).
int CheckReplaceable(const ArgsOptions& o) {
  const std::string& output = OutputOf(o);
  // An empty -o, or one that names the input itself, is a change in place, so the output rule and
  // its --force are skipped and only the write check below applies.
  if (!o.output.empty() && !SameFile(o.output, o.file)) {
    std::vector<Input> inputs;
    for (const std::string& file : o.response_files) AddInput(file, "the response file", &inputs);
    if (int r = CheckOutput(o.output, "--output", true, o.force, inputs)) return r;
  }
  // An empty reason means writable. This runs for a separate -o file too, after the output rule
  // has accepted it.
  const std::string reason = pack::os::CheckWritable(output);
  if (reason.empty()) return kExitOk;
  return Fail(Quote(output) + ": may not be written (" + reason + "); it is left as it is");
}

// Giving neither option is allowed: both callers take that as a request to show the current value.
int Exclusive(const ArgsOptions& o) {
  if (o.set_given && o.clear) {
    return Usage("--set and --clear exclude each other");
  }
  return kExitOk;
}

// Sets or clears the block of a signed file inside its certificate table, or refuses with
// --no-tag.
int ArgsInCertificateTable(const ArgsOptions& o, pack::ArgsForm form,
                           const pack::SetupImage& image) {
  if (o.no_tag) {
    return Fail(Quote(o.file) +
                ": is signed, and --no-tag keeps its certificate table as it is: "
                "without it the block goes inside the table, where the launcher still finds it");
  }
  // Stays empty for --clear, so the plan below gets an empty block to put in the table. RunArgs
  // has already returned when neither option was given.
  std::vector<uint8_t> block;
  if (o.set_given) {
    std::u16string text;
    if (!pack::Utf16FromUtf8(o.set, &text)) return Fail("--set: the text is not valid UTF-8");
    const std::string problem = pack::EncodeAppendedBlock(text, form, &block);
    if (!problem.empty()) return Fail("--set: " + problem);
  }
  pack::CertificateTagEdit edit;
  std::string problem = pack::PlanCertificateTag(image, block, &edit);
  if (!problem.empty()) return Fail(Quote(o.file) + ": is signed, and " + problem);
  // The new size is the bytes kept from the old file plus the new tail: keep_end 65,000 with a
  // tail of 535 bytes makes 65,535 and is refused, one byte more passes. Clearing skips the test,
  // as it leaves no block to be found.
  if (o.set_given && edit.keep_end + edit.tail.size() < 65536) {
    return Fail(Quote(o.file) + ": would be " + std::to_string(edit.keep_end + edit.tail.size()) +
                " bytes long; the launcher looks for an argument block only in files of 65,536 "
                "bytes or more");
  }
  if (int r = CheckReplaceable(o)) return r;
  // The head comes from the edit here, whereas the unsigned path in RunArgs passes image.head
  // unchanged.
  problem = pack::RewriteSetupFile(image, edit.head, edit.keep_end, edit.tail, OutputOf(o));
  if (!problem.empty()) return Fail(problem);
  return kExitOk;
}

}  // namespace

// Options are checked before the file is opened. Showing returns before the signature and size
// tests, so it also works on files that a change would refuse.
int RunArgs(const ArgsOptions& o) {
  if (int r = Exclusive(o)) return r;
  pack::ArgsForm form = pack::ArgsForm::kUtf8;
  if (int r = ParseForm(o.form, &form)) return r;
  pack::InstallInterruptCleanup();
  pack::SetupImage image;
  std::string problem = pack::OpenSetupImage(o.file, &image);
  if (!problem.empty()) return Fail(problem);

  if (!o.set_given && !o.clear) {
    if (!image.block.present) {
      std::printf("none\n");
    } else {
      std::printf("%s: %s\n", pack::ArgsFormName(image.block.form),
                  PrintableUtf8(LauncherBlockText(image)).c_str());
    }
    return kExitOk;
  }

  // Must come before the tests below, which would treat data behind the last section as foreign
  // unless it is an argument block.
  if (image.IsSigned()) return ArgsInCertificateTable(o, form, image);
  if (image.file_size < image.sections_end) {
    return Fail(Quote(o.file) + ": is shorter than its sections say: it was cut short");
  }
  // The number of leading bytes that survive the rewrite; the new block is written right behind
  // them. With nothing behind the sections this is the whole file.
  uint64_t keep = image.file_size;
  if (image.file_size > image.sections_end) {
    // Only a block that starts exactly where the sections end may be dropped. With sections ending
    // at 100,000 and a file of 100,300 bytes, a block at 100,000 sets keep to 100,000, while one
    // at 100,100 is refused because 100 unknown bytes precede it.
    if (!image.block.present || image.block.start != image.sections_end) {
      return Fail(Quote(o.file) + ": " + std::to_string(image.file_size - image.sections_end) +
                  " bytes behind its last section are not an appended argument block; qmbpack "
                  "leaves them alone");
    }
    keep = image.block.start;
  }
  std::vector<uint8_t> block;
  if (o.set_given) {
    std::u16string text;
    if (!pack::Utf16FromUtf8(o.set, &text)) return Usage("--set: the text is not valid UTF-8");
    problem = pack::EncodeAppendedBlock(text, form, &block);
    if (!problem.empty()) return Usage("--set: " + problem);
    if (keep + block.size() < 65536) {
      return Fail(Quote(o.file) + ": would be " + std::to_string(keep + block.size()) +
                  " bytes long; the launcher looks for an argument block only in files of 65,536 "
                  "bytes or more");
    }
  }
  if (int r = CheckReplaceable(o)) return r;
  // For --clear the block is empty, so the result simply ends at keep.
  problem = pack::RewriteSetupFile(image, image.head, keep, block, OutputOf(o));
  if (!problem.empty()) return Fail(problem);
  return kExitOk;
}

int RunVersionArgs(const ArgsOptions& o) {
  if (int r = Exclusive(o)) return r;
  pack::InstallInterruptCleanup();
  pack::SetupImage image;
  std::string problem = pack::OpenSetupImage(o.file, &image);
  if (!problem.empty()) return Fail(problem);
  std::u16string table;
  problem = pack::VersionStringTable(image.head, &table);
  if (!problem.empty()) return Fail(Quote(o.file) + ": " + problem);
  size_t limit = 0;
  // Called for its refusal: a launcher without a usable Arguments slot stops here, whether the
  // value is to be shown or changed.
  problem = pack::VersionSlotLimit(image.head, u"Arguments", &limit);
  if (!problem.empty()) return Fail(Quote(o.file) + ": " + problem);

  if (!o.set_given && !o.clear) {
    std::u16string text;
    problem = pack::ReadVersionString(image.head, table, u"Arguments", &text);
    if (!problem.empty()) return Fail(Quote(o.file) + ": " + problem);
    std::printf("%s\n", PrintableUtf8(text).c_str());
    return kExitOk;
  }
  // Unlike the appended block, which can go inside the certificate table, this value lies in the
  // head, so a signed file can only be shown.
  if (image.IsSigned()) {
    return Fail(Quote(o.file) +
                ": is signed: changing its version resource would invalidate the "
                "signature. Set the arguments before signing.");
  }
  // Stays empty for --clear, which therefore writes an empty value through the same path as --set.
  std::u16string text;
  if (o.set_given && !pack::Utf16FromUtf8(o.set, &text))
    return Usage("--set: the text is not valid UTF-8");
  // The edit is made on a copy, so image still describes the file as it was opened when the
  // rewrite receives both.
  std::vector<uint8_t> head = image.head;
  problem = pack::ApplyVersionValues(&head, {{u"Arguments", text}});
  if (!problem.empty()) return Fail(Quote(o.file) + ": " + problem);
  if (int r = CheckReplaceable(o)) return r;
  // Keeping the full file size with an empty tail changes the head alone, so an appended argument
  // block stays in place.
  problem = pack::RewriteSetupFile(image, head, image.file_size, {}, OutputOf(o));
  if (!problem.empty()) return Fail(problem);
  return kExitOk;
}

}  // namespace qmbpack
