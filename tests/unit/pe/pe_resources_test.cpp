// The resource directory walk over a directory built here: every level and key kind read back,
// and each kind of damage refused without reading outside the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "support/pack_in_memory.h"
#include "support/pe_fixture.h"

namespace {

using namespace qmbtest;
using qmb::pack::PeResource;

constexpr uint32_t kRsrcVa = 0x8000;  // the fixture's .rsrc section
constexpr size_t kRsrcRaw = 0x5600;
constexpr size_t kRsrcSize = 0x800;

struct Item {
  std::u16string type_name;  // empty: numeric `type`
  uint32_t type;
  uint32_t id;
  uint32_t language;
  std::vector<uint8_t> data;
};

// Where the builder put things, for the damage cases (offsets inside the section).
struct Layout {
  size_t root = 0, first_type_dir = 0, first_language_dir = 0, first_data_entry = 0,
         name_string = 0;
};

// Lays the items out as a resource section: root, type, name and language directories, the data
// entries, a name string for the named type, then the data.
std::vector<uint8_t> BuildRsrc(const std::vector<Item>& items, Layout* layout) {
  std::vector<uint8_t> r(kRsrcSize, 0);
  size_t at = 0;
  auto dir = [&](size_t count) {
    const size_t here = at;
    Put16(&r, here + 14, static_cast<uint32_t>(count));
    at += 16 + 8 * count;
    return here;
  };
  // One type directory, one name directory and one language directory per item.
  layout->root = dir(items.size());
  std::vector<size_t> type_dirs, lang_dirs, data_entries;
  for (size_t i = 0; i < items.size(); ++i) type_dirs.push_back(dir(1));
  for (size_t i = 0; i < items.size(); ++i) lang_dirs.push_back(dir(1));
  for (size_t i = 0; i < items.size(); ++i) data_entries.push_back(at), at += 16;
  layout->first_type_dir = type_dirs[0];
  layout->first_language_dir = lang_dirs[0];
  layout->first_data_entry = data_entries[0];
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    uint32_t type_key = it.type;
    if (!it.type_name.empty()) {
      layout->name_string = at;
      type_key = 0x80000000u | static_cast<uint32_t>(at);
      Put16(&r, at, static_cast<uint32_t>(it.type_name.size()));
      for (size_t k = 0; k < it.type_name.size(); ++k) Put16(&r, at + 2 + 2 * k, it.type_name[k]);
      at += 2 + 2 * it.type_name.size();
    }
    Put32(&r, layout->root + 16 + 8 * i, type_key);
    Put32(&r, layout->root + 20 + 8 * i, 0x80000000u | static_cast<uint32_t>(type_dirs[i]));
    Put32(&r, type_dirs[i] + 16, it.id);
    Put32(&r, type_dirs[i] + 20, 0x80000000u | static_cast<uint32_t>(lang_dirs[i]));
    Put32(&r, lang_dirs[i] + 16, it.language);
    Put32(&r, lang_dirs[i] + 20, static_cast<uint32_t>(data_entries[i]));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    at = (at + 3) & ~size_t{3};
    Put32(&r, data_entries[i], kRsrcVa + static_cast<uint32_t>(at));
    Put32(&r, data_entries[i] + 4, static_cast<uint32_t>(items[i].data.size()));
    Put32(&r, data_entries[i] + 8, 1252);
    std::copy(items[i].data.begin(), items[i].data.end(), r.begin() + at);
    at += items[i].data.size();
  }
  return r;
}

std::vector<Item> SampleItems() {
  return {{u"", 3, 1, 0, {1, 2, 3, 4, 5}},
          {u"", 14, 1, 0, {6, 7}},
          {u"", 16, 1, 0x409, {8, 9, 10}},
          {u"MYDATA", 0, 7, 0, {11}}};
}

std::vector<uint8_t> PeWithResources(const std::vector<uint8_t>& rsrc) {
  std::vector<uint8_t> f = MakePe(LauncherSections());
  if (rsrc.size() > kRsrcSize) {
    f.resize(kRsrcRaw);  // the directory takes the file's tail; .reloc is dropped from the table
    Put16(&f, kPeOffset + 6, 4);
    Put32(&f, kSectionTable + 3 * 40 + 16, static_cast<uint32_t>(rsrc.size()));
    f.insert(f.end(), rsrc.begin(), rsrc.end());
    Put32(&f, kOptionalOffset + 96 + 2 * 8, kRsrcVa);
    return f;
  }
  std::copy(rsrc.begin(), rsrc.end(), f.begin() + kRsrcRaw);
  Put32(&f, kOptionalOffset + 96 + 2 * 8, kRsrcVa);
  Put32(&f, kOptionalOffset + 96 + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
  return f;
}

std::string Read(const std::vector<uint8_t>& f, std::vector<PeResource>* out) {
  qmb::pack::PeImage image;
  const std::string error = qmb::pack::ParsePe(f, &image);
  if (!error.empty()) return error;
  return qmb::pack::ReadResources(f, image, out);
}

TEST(PeResources, ReadsEveryLevel) {
  Layout layout;
  const auto items = SampleItems();
  const std::vector<uint8_t> f = PeWithResources(BuildRsrc(items, &layout));
  std::vector<PeResource> res;
  ASSERT_EQ("", Read(f, &res));
  ASSERT_EQ(items.size(), res.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(!items[i].type_name.empty(), res[i].type.is_name);
    EXPECT_EQ(items[i].type_name, qmb::pack::PeResourceName(f, res[i].type));
    if (items[i].type_name.empty()) {
      EXPECT_EQ(items[i].type, res[i].type.id);
    }
    EXPECT_FALSE(res[i].name.is_name);
    EXPECT_EQ(items[i].id, res[i].name.id);
    EXPECT_EQ(items[i].language, res[i].language);
    EXPECT_EQ(1252u, res[i].code_page);
    ASSERT_EQ(items[i].data.size(), res[i].size);
    EXPECT_TRUE(
        std::equal(items[i].data.begin(), items[i].data.end(), f.begin() + res[i].data_offset));
  }
  EXPECT_EQ(&res[2], qmbtest::FindPeResource(res, 16, 1, 0x409));
  EXPECT_EQ(nullptr, qmbtest::FindPeResource(res, 16, 1, 0));
  EXPECT_EQ(nullptr, qmbtest::FindPeResource(res, 0, 7, 0));  // named types are not numbers
  EXPECT_EQ(&res[2], qmb::pack::PickPeResource(res, 16, 1));

  // No resource directory at all is no error.
  EXPECT_EQ("", Read(MakePe(LauncherSections()), &res));
  EXPECT_TRUE(res.empty());
}

// The version resource's language as version.dll picks it: neutral, else US English, else the
// first listed.
TEST(PeResources, PickPrefersNeutralThenUsEnglishThenTheFirst) {
  struct Case {
    std::vector<uint32_t> languages;
    int picked;  // index, -1 for none
  };
  const Case cases[] = {
      {{0x407, 0x409, 0}, 2},
      {{0x407, 0x409, 0x409}, 1},
      {{0x407, 0x40C}, 0},
      {{}, -1},
  };
  for (const Case& c : cases) {
    std::vector<PeResource> res;
    PeResource other;  // a resource of another type comes first and is never picked
    other.type.id = 3;
    other.name.id = 1;
    res.push_back(other);
    for (uint32_t language : c.languages) {
      PeResource r;
      r.type.id = 16;
      r.name.id = 1;
      r.language = language;
      res.push_back(r);
    }
    const PeResource* want = c.picked < 0 ? nullptr : &res[1 + c.picked];
    EXPECT_EQ(want, qmb::pack::PickPeResource(res, 16, 1)) << c.languages.size();
  }
}

// A resource directory in `rsrc` (made anew, zeros elsewhere, grown where it must) whose root
// lists `count` types that all lead to one directory of `count` names, each of which leads to one
// language directory with one valid data entry: count * count resources.
void WriteFanOut(std::vector<uint8_t>* rsrc, size_t count) {
  const size_t names = 16 + 8 * count, lang = 2 * names, data = lang + 24;
  rsrc->assign(std::max(rsrc->size(), data + 20), 0);
  Put16(rsrc, 14, static_cast<uint16_t>(count));
  Put16(rsrc, names + 14, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    Put32(rsrc, 16 + 8 * i, static_cast<uint32_t>(i + 1));
    Put32(rsrc, 20 + 8 * i, 0x80000000u | static_cast<uint32_t>(names));
    Put32(rsrc, names + 16 + 8 * i, static_cast<uint32_t>(i + 1));
    Put32(rsrc, names + 20 + 8 * i, 0x80000000u | static_cast<uint32_t>(lang));
  }
  Put16(rsrc, lang + 14, 1);
  Put32(rsrc, lang + 20, static_cast<uint32_t>(data));
  Put32(rsrc, data, kRsrcVa + static_cast<uint32_t>(data) + 16);
  Put32(rsrc, data + 4, 4);
}

TEST(PeResources, DamageIsRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>* rsrc, const Layout& l)> change;
    const char* message;
  };
  const Case cases[] = {
      {"type level points at a data entry",
       [](auto* r, const Layout& l) {
         Put32(r, l.root + 20, static_cast<uint32_t>(l.first_data_entry));
       },
       "data entry above the language level"},
      {"language level points at a directory",
       [](auto* r, const Layout& l) { Put32(r, l.first_language_dir + 20, 0x80000000u); },
       "below the language level"},
      {"language given by name",
       [](auto* r, const Layout& l) { Put32(r, l.first_language_dir + 16, 0x80000010u); },
       "by name"},
      {"data RVA outside every section",
       [](auto* r, const Layout& l) { Put32(r, l.first_data_entry, 0x00F00000u); }, "data outside"},
      {"data size beyond the file",
       [](auto* r, const Layout& l) { Put32(r, l.first_data_entry + 4, 0x7FFFFFF0u); },
       "data outside"},
      {"name string beyond the file",
       [](auto* r, const Layout& l) { Put16(r, l.name_string, 0xFFFF); }, "name outside"},
      {"subdirectory offset beyond the file",
       [](auto* r, const Layout& l) { Put32(r, l.root + 20, 0xFFFFFFF0u); }, "outside the file"},
      {"a fan-out of 65535 x 65535 entries",
       [](auto* r, const Layout&) {
         // The root lists 0xFFFF types that all lead to one directory of 0xFFFF names, each with
         // one valid language entry; the walk stops at its cap long before it would finish.
         WriteFanOut(r, 0xFFFF);
       },
       "too large"},
      {"a fan-out beyond one resource per 8 bytes of the file",
       [](auto* r, const Layout&) {
         // 14,400 resources from 2 KiB of directory, in a file of about 24 KiB.
         WriteFanOut(r, 120);
       },
       "too large"},
  };
  for (const Case& c : cases) {
    Layout layout;
    std::vector<uint8_t> rsrc = BuildRsrc(SampleItems(), &layout);
    c.change(&rsrc, layout);
    const std::vector<uint8_t> f = PeWithResources(rsrc);
    std::vector<PeResource> res;
    const std::string error = Read(f, &res);
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
    EXPECT_TRUE(res.empty()) << c.what;
  }
}

// Two names of 65,535 characters over 65,534 languages: the names stay in the file, so the list
// costs the same as one of numbered resources (copied, they would take 16 GiB).
TEST(PeResources, LongNamesSharedByManyResourcesAreNotCopied) {
  constexpr size_t kLanguages = 65534, kNameLength = 65535;
  const size_t type_dir = 24, lang = 48, data = lang + 16 + 8 * kLanguages, type_name = data + 20,
               name = type_name + 2 + 2 * kNameLength;
  std::vector<uint8_t> r(name + 2 + 2 * kNameLength, 0);
  Put16(&r, 12, 1);  // the root: one named type
  Put32(&r, 16, 0x80000000u | static_cast<uint32_t>(type_name));
  Put32(&r, 20, 0x80000000u | static_cast<uint32_t>(type_dir));
  Put16(&r, type_dir + 12, 1);  // one named resource
  Put32(&r, type_dir + 16, 0x80000000u | static_cast<uint32_t>(name));
  Put32(&r, type_dir + 20, 0x80000000u | static_cast<uint32_t>(lang));
  Put16(&r, lang + 14, static_cast<uint32_t>(kLanguages));
  for (size_t i = 0; i < kLanguages; ++i) {
    Put32(&r, lang + 16 + 8 * i, static_cast<uint32_t>(i + 1));
    Put32(&r, lang + 20 + 8 * i, static_cast<uint32_t>(data));
  }
  Put32(&r, data, kRsrcVa + static_cast<uint32_t>(data) + 16);
  Put32(&r, data + 4, 4);
  for (size_t at : {type_name, name}) {
    Put16(&r, at, static_cast<uint32_t>(kNameLength));
    for (size_t k = 0; k < kNameLength; ++k) Put16(&r, at + 2 + 2 * k, at == name ? u'n' : u't');
  }
  const std::vector<uint8_t> f = PeWithResources(r);
  std::vector<PeResource> res;
  ASSERT_EQ("", Read(f, &res));
  ASSERT_EQ(kLanguages, res.size());
  for (const PeResource* one : {&res.front(), &res.back()}) {
    EXPECT_TRUE(one->type.is_name && one->name.is_name);
    EXPECT_EQ(std::u16string(kNameLength, u't'), qmb::pack::PeResourceName(f, one->type));
    EXPECT_EQ(std::u16string(kNameLength, u'n'), qmb::pack::PeResourceName(f, one->name));
  }
  EXPECT_EQ(kLanguages, res.back().language);
}

// Every cut of the file inside the resource section ends in an error, never a read beyond it.
TEST(PeResources, EveryTruncationIsRefused) {
  Layout layout;
  const std::vector<uint8_t> full = PeWithResources(BuildRsrc(SampleItems(), &layout));
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(full, &image));
  std::vector<PeResource> res;
  ASSERT_EQ("", qmb::pack::ReadResources(full, image, &res));
  const size_t last = res.back().data_offset + res.back().size;
  for (size_t cut = kRsrcRaw; cut < last; ++cut) {
    std::vector<uint8_t> f(full.begin(), full.begin() + cut);
    EXPECT_NE("", qmb::pack::ReadResources(f, image, &res)) << cut;
  }
}

}  // namespace
