// Writes the seeds of the fuzz targets that can be made without the Windows build: containers
// with every kind of properties and of entry stream, damaged prefixes, the command-line subjects,
// a resource directory that shares two long names among 65,534 resources, and the reproducers of
// faults fuzzing found. make_seeds.sh adds setup executables and PE files.
//   fuzz_seeds OUTPUT_DIR
//   fuzz_seeds --noise BYTES      (that many bytes of fixed noise on standard output)
//   fuzz_seeds --hostile SETUP_EXE OUTPUT_DIR
//                                 (changed copies of a setup executable: texts with control
//                                  characters and bytes that are no UTF-8, where qmbpack once
//                                  passed them to the terminal and into its JSON)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "container/format.h"
#include "pack/container_writer.h"
#include "pack/le_bytes.h"
#include "pack/pe_image.h"
#include "pack/version_resource.h"
#include "support/files.h"
#include "support/manifest_bytes.h"
#include "support/pack_in_memory.h"

namespace pack = qmb::pack;

namespace {

std::string g_out;

void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr ||
      (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
      fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Some text and some noise from a fixed generator: data that compresses partly.
std::vector<uint8_t> Data(size_t size, uint32_t seed) {
  std::vector<uint8_t> d;
  const std::string text = "setup data, the same words again and again; ";
  uint32_t x = seed;
  while (d.size() < size) {
    x = x * 1664525u + 1013904223u;
    if (x & 0x80000000u) {
      d.insert(d.end(), text.begin(), text.end());
    } else {
      for (int i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>((x >> (i % 4 * 8)) + i));
    }
  }
  d.resize(size);
  return d;
}

pack::ContainerEntry Entry(uint64_t id, std::vector<uint8_t> data) {
  pack::ContainerEntry e;
  e.id = id;
  e.data = pack::EntryData::Bytes(std::move(data));
  e.last_write_time = 0x01D9000000000000ull;
  e.attributes = 0x21;
  e.file_version = 0x0001000200030004ull;
  return e;
}

pack::ContainerOptions Options(uint8_t properties, uint32_t dictionary) {
  pack::ContainerOptions o;
  o.properties = properties;
  o.dictionary_size = dictionary;
  o.check_word = 0x12345678u;
  for (int i = 0; i < 16; ++i) o.package_id[i] = static_cast<uint8_t>(i * 17);
  return o;
}

std::vector<uint8_t> Container(const std::vector<pack::ContainerEntry>& entries,
                               const pack::ContainerOptions& options) {
  std::vector<uint8_t> c;
  const std::string problem = qmbtest::BuildContainer(entries, options, &c);
  if (!problem.empty()) {
    fprintf(stderr, "fuzz_seeds: %s\n", problem.c_str());
    exit(1);
  }
  return c;
}

std::vector<uint8_t> FromStream(const std::vector<uint8_t>& stream,
                                const pack::ContainerOptions& options) {
  std::vector<uint8_t> c;
  const std::string problem = qmbtest::BuildContainerFromStream(stream, options, &c);
  if (!problem.empty()) {
    fprintf(stderr, "fuzz_seeds: %s\n", problem.c_str());
    exit(1);
  }
  return c;
}

void Containers() {
  const std::vector<pack::ContainerEntry> usual = {
      Entry(0xFFFFFFFFFFFF0001ull, Data(700, 1)), Entry(ENGINE_ENTRY_ID, Data(1500, 2)),
      Entry(0x0123456789ABCDEFull, {}), Entry(0x03DCDF5C0F40CCE4ull, Data(300, 3))};
  // Each properties variant: (pb * 5 + lp) * 9 + lc with lc + lp <= 4, and dictionary sizes
  // around liblzma's least (4 KiB).
  struct Variant {
    const char* name;
    uint8_t properties;
    uint32_t dictionary;
  };
  const Variant variants[] = {
      {"lc3-lp0-pb2", 0x5D, 1u << 16}, {"lc0-lp0-pb0", 0, 4096},   {"lc4-lp0-pb0", 4, 4096},
      {"lc0-lp4-pb0", 36, 4096},       {"lc1-lp3-pb4", 208, 8192}, {"lc0-lp0-pb4", 180, 4096},
      {"lc2-lp2-pb1", 65, 1u << 20},
  };
  for (const Variant& v : variants) {
    Write("container_fuzz", std::string(v.name) + ".bin",
          Container(usual, Options(v.properties, v.dictionary)));
  }
  const pack::ContainerOptions o = Options(0x5D, 4096);
  Write("container_fuzz", "no-entries.bin", Container({}, o));
  Write("container_fuzz", "engine-only.bin", Container({Entry(ENGINE_ENTRY_ID, Data(2000, 4))}, o));
  Write("container_fuzz", "empty-entries.bin",
        Container({Entry(1, {}), Entry(2, {}), Entry(3, {}), Entry(ENGINE_ENTRY_ID, {})}, o));

  // Entry streams no writer makes: a header cut short, data cut short, a wrong entry magic.
  std::vector<uint8_t> stream;
  const std::array<uint8_t, 64> engine = pack::EntryHeaderBytes(Entry(ENGINE_ENTRY_ID, {}), 5000);
  stream.assign(engine.begin(), engine.end());
  const std::vector<uint8_t> some = Data(1000, 5);
  stream.insert(stream.end(), some.begin(), some.end());
  Write("container_fuzz", "data-cut-short.bin", FromStream(stream, o));
  stream.assign(engine.begin(), engine.begin() + 40);
  Write("container_fuzz", "header-cut-short.bin", FromStream(stream, o));
  stream.assign(engine.begin(), engine.end());
  stream[0] ^= 0x20;
  Write("container_fuzz", "wrong-entry-magic.bin", FromStream(stream, o));
  // A wrong magic behind whole entries, with the stream going on: the reader stops there with the
  // decoder still running (a harness once took every failed header read for the end).
  stream.clear();
  for (uint64_t id = 1; id <= 3; ++id) {
    const std::array<uint8_t, 64> h = pack::EntryHeaderBytes(Entry(id, {}), 0);
    stream.insert(stream.end(), h.begin(), h.end());
  }
  stream.insert(stream.end(), engine.begin(), engine.end());
  stream[3 * 64] ^= 0x0E;
  stream.insert(stream.end(), some.begin(), some.end());
  Write("container_fuzz", "wrong-entry-magic-later.bin", FromStream(stream, o));

  // Prefixes: check block words swapped, a bad check block with and without the encrypted flag,
  // properties the rule or liblzma refuses, dictionaries of 0 and of 4 GiB - 1 (legal, but more
  // than the harness lets the heap give), a file that ends inside the prefix.
  const std::vector<uint8_t> base = Container(usual, o);
  auto changed = [&](const char* name, size_t at, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> c = base;
    for (size_t i = 0; i < bytes.size(); ++i) c[at + i] = bytes[i];
    Write("container_fuzz", name, c);
  };
  std::vector<uint8_t> swapped(base.begin() + 68, base.begin() + 72);
  swapped.insert(swapped.end(), base.begin() + 64, base.begin() + 68);
  changed("check-swapped.bin", 64, swapped);
  changed("check-bad.bin", 64, {0, 0, 0, 0});
  {
    std::vector<uint8_t> c = base;
    c[24] = 1;
    c[64] ^= 1;
    Write("container_fuzz", "check-bad-encrypted.bin", c);
  }
  changed("properties-225.bin", 72, {225});
  changed("properties-lc4-lp1.bin", 72, {13});
  changed("dictionary-0.bin", 73, {0, 0, 0, 0});
  changed("dictionary-4g.bin", 73, {0xFF, 0xFF, 0xFF, 0xFF});
  Write("container_fuzz", "prefix-cut.bin", std::vector<uint8_t>(base.begin(), base.begin() + 70));
}

std::vector<uint8_t> Wide(const std::u16string& text) {
  std::vector<uint8_t> b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void CommandLines() {
  // First byte: the subject (0 scan, 1 split, 2 file tail, 3 whole command line).
  Write("cmdline_fuzz", "scan-8bit", Cat({0}, Bytes("xx padding <|/S /lang=en|>")));
  Write("cmdline_fuzz", "scan-utf8",
        Cat({0}, Bytes("xx padding \xEF\xBB\xBF<|/D=C:\\\xC3\xA9t\xC3\xA9|>")));
  Write("cmdline_fuzz", "scan-utf16", Cat({0}, Wide(u"xx padding <|/S \u00e9|>")));
  Write("cmdline_fuzz", "split-quoted", Cat({1}, Wide(u"\"C:\\Program Files\\setup.exe\"  /S /x")));
  Write("cmdline_fuzz", "split-single", Cat({1}, Wide(u"'a ''b'' c'd\t/x")));
  Write("cmdline_fuzz", "file-tail", Cat({2, 0x01, 0x02}, Bytes("<|/S|>")));
  Write("cmdline_fuzz", "file-tail-utf16", Cat({2, 0x00, 0x10}, Wide(u"<|/S /x|>")));
  Write("cmdline_fuzz", "file-short", Cat({2, 0x11, 0x00}, Bytes("<|/S|>")));
  Write("cmdline_fuzz", "build",
        Cat(Cat({3, 7}, Wide(u"\"setup.exe\" /a /b")), Cat({0, 0, 0x01, 0x02}, Bytes("<|/S|>"))));
  Write("cmdline_fuzz", "build-utf16-nul",
        Cat(Cat({3, 0}, Wide(u"setup.exe\t/a")),
            Cat({0, 0, 0x03, 0x04}, Wide(std::u16string(u"<|x\0y|>", 7)))));
}

// A 32-bit PE file of headers and one .rsrc section holding `rsrc` (at RVA 0x1000).
std::vector<uint8_t> PeOfResources(const std::vector<uint8_t>& rsrc) {
  constexpr uint32_t kHeaders = 0x200, kRva = 0x1000, kOptional = 0x58;
  const uint32_t raw = (static_cast<uint32_t>(rsrc.size()) + 0x1FF) & ~0x1FFu;
  std::vector<uint8_t> f(kHeaders + raw, 0);
  pack::Put16(&f, 0, 0x5A4D);
  pack::Put32(&f, 0x3C, 0x40);
  pack::Put32(&f, 0x40, 0x00004550);
  pack::Put16(&f, 0x44, 0x14C);                                       // i386
  pack::Put16(&f, 0x46, 1);                                           // one section
  pack::Put16(&f, 0x54, 0xE0);                                        // SizeOfOptionalHeader
  pack::Put16(&f, 0x56, 0x0102);                                      // executable, 32-bit
  pack::Put16(&f, kOptional, 0x10B);                                  // PE32
  pack::Put32(&f, kOptional + 28, 0x400000);                          // ImageBase
  pack::Put32(&f, kOptional + 32, 0x1000);                            // SectionAlignment
  pack::Put32(&f, kOptional + 36, 0x200);                             // FileAlignment
  pack::Put32(&f, kOptional + 56, kRva + ((raw + 0xFFF) & ~0xFFFu));  // SizeOfImage
  pack::Put32(&f, kOptional + 60, kHeaders);                          // SizeOfHeaders
  pack::Put16(&f, kOptional + 68, 2);                                 // GUI
  pack::Put32(&f, kOptional + 92, 16);                                // NumberOfRvaAndSizes
  pack::Put32(&f, kOptional + 96 + 2 * 8, kRva);                      // the resource directory
  pack::Put32(&f, kOptional + 96 + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
  const size_t section = kOptional + 0xE0;
  const char name[] = ".rsrc";
  std::copy(name, name + 5, f.begin() + section);
  pack::Put32(&f, section + 8, static_cast<uint32_t>(rsrc.size()));
  pack::Put32(&f, section + 12, kRva);
  pack::Put32(&f, section + 16, raw);
  pack::Put32(&f, section + 20, kHeaders);
  pack::Put32(&f, section + 36, 0x40000040u);  // initialised data, readable
  std::copy(rsrc.begin(), rsrc.end(), f.begin() + kHeaders);
  return f;
}

// The resource bomb that once stalled the PE target: two names of 65,535 characters shared by
// 65,534 resources (a named type, a named resource, that many languages).
void ResourceBomb() {
  constexpr size_t kLanguages = 65534, kNameLength = 65535;
  const size_t type_dir = 24, lang = 48, data = lang + 16 + 8 * kLanguages, type_name = data + 20,
               name = type_name + 2 + 2 * kNameLength;
  std::vector<uint8_t> r(name + 2 + 2 * kNameLength, 0);
  pack::Put16(&r, 12, 1);  // the root: one named type
  pack::Put32(&r, 16, 0x80000000u | static_cast<uint32_t>(type_name));
  pack::Put32(&r, 20, 0x80000000u | static_cast<uint32_t>(type_dir));
  pack::Put16(&r, type_dir + 12, 1);  // one named resource
  pack::Put32(&r, type_dir + 16, 0x80000000u | static_cast<uint32_t>(name));
  pack::Put32(&r, type_dir + 20, 0x80000000u | static_cast<uint32_t>(lang));
  pack::Put16(&r, lang + 14, static_cast<uint16_t>(kLanguages));
  for (size_t i = 0; i < kLanguages; ++i) {
    pack::Put32(&r, lang + 16 + 8 * i, static_cast<uint32_t>(i + 1));
    pack::Put32(&r, lang + 20 + 8 * i, static_cast<uint32_t>(data));
  }
  pack::Put32(&r, data, 0x1000 + static_cast<uint32_t>(data) + 16);
  pack::Put32(&r, data + 4, 4);
  for (size_t at : {type_name, name}) {
    pack::Put16(&r, at, static_cast<uint16_t>(kNameLength));
    for (size_t k = 0; k < kNameLength; ++k)
      pack::Put16(&r, at + 2 + 2 * k, at == name ? 'n' : 't');
  }
  Write("pe_fuzz", "resource-names-shared.exe", PeOfResources(r));
}

void Hostile(const std::string& setup, const std::string& out) {
  g_out = out;
  std::vector<uint8_t> file;
  pack::PeImage image;
  if ((file = qmbtest::ReadBytes(setup)).empty() || !pack::ParsePe(file, &image).empty() ||
      image.sections.empty()) {
    fprintf(stderr, "fuzz_seeds: %s is no PE file\n", setup.c_str());
    exit(1);
  }
  auto named = [&](const char* name, const char(&section)[9]) {
    std::vector<uint8_t> f = file;
    for (size_t i = 0; i < 8; ++i)
      f[image.sections[0].header_offset + i] = static_cast<uint8_t>(section[i]);
    Write(".", name, f);
  };
  named("section-name-escape.exe", "\x1b[2J\x07\x9b\x00\x00");
  named("section-name-not-utf8.exe", ".te\xff\xc3xt\x00");

  // A version value with an escape sequence, a BEL and a C1 control, in the first string table.
  std::vector<pack::VersionNode> nodes;
  if (!pack::ReadVersionNodes(file, &nodes).empty()) return;
  for (const pack::VersionNode& n : nodes) {
    if (n.depth != 2) continue;
    std::vector<uint8_t> f = file;
    if (pack::WriteVersionString(&f, n.key, u"ProductName",
                                 u"\x1b]0;title\x07\x9b"
                                 u"2J")
            .empty()) {
      Write(".", "version-value-escape.exe", f);
    }
    break;
  }
}

}  // namespace

// Manifests for the manifest target, each behind the mode byte: 0 read as it is, 1 with its digest
// made to match by the target. A sound one of every record type, the least one, and sound ones
// changed by a rule (read in mode 1, so that the rule is what the reader meets).
void Manifests() {
  using namespace qmbtest;
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<ManifestRecord> sound = {
      PackageRecord(id, 2, 2, 5),
      TextRecord(MANIFEST_TEXT_PRODUCT_NAME, "Product"),
      TextRecord(MANIFEST_TEXT_INSTALL_DIR, "%ProgramFiles%\\Product"),
      RunRecord(MANIFEST_RUN_NO_WAIT, "bin/run.exe", "/quiet"),
      FolderRecord("bin"),
      FolderRecord("bin/\xC3\xA9mpty"),
      FileRecord(0x10, {'a', 'b', 'c'}, "bin/run.exe"),
      FileRecord(0x11, {'d', 'e'}, "Read Me.txt"),
      EndRecord(),
  };
  auto put = [](const char* name, int mode, const std::vector<uint8_t>& manifest) {
    std::vector<uint8_t> seed(1, static_cast<uint8_t>(mode));
    seed.insert(seed.end(), manifest.begin(), manifest.end());
    Write("manifest_fuzz", name, seed);
  };
  put("sound", 0, LayOut(sound));
  put("sound-fixed", 1, LayOut(sound));
  put("least", 0, LayOut({PackageRecord(id, 0, 0, 0), EndRecord()}));
  auto changed = [&](const char* name, ManifestRecord record, size_t at) {
    std::vector<ManifestRecord> r = sound;
    r[at] = record;
    put(name, 1, LayOut(r));
  };
  changed("case-collision", FileRecord(0x11, {'d', 'e'}, "BIN/Run.EXE"), 7);
  changed("device-name", FileRecord(0x11, {'d', 'e'}, "con.txt"), 7);
  changed("no-parent", FolderRecord("missing/x"), 5);
  changed("unknown-optional", ManifestRecord{77, MANIFEST_RECORD_OPTIONAL, {1, 2}}, 2);
  changed("unknown-mandatory", ManifestRecord{77, 0, {1, 2}}, 2);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--noise") {
    uint32_t x = 7;
    for (long i = atol(argv[2]); i > 0; --i) {
      x = x * 1664525u + 1013904223u;
      putchar(static_cast<int>(x >> 24));
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--hostile") {
    Hostile(argv[2], argv[3]);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr,
            "usage: fuzz_seeds OUTPUT_DIR | --noise BYTES | --hostile SETUP_EXE OUTPUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0755);
  Containers();
  CommandLines();
  ResourceBomb();
  Manifests();
  return 0;
}
