// Documents built to exhaust memory, saved through the real ptm program under a 3 GiB limit on its
// address space: each one is stored within a bounded amount of memory and comes back as it was given.
// Under the sanitizers, which reserve far more address space than that, the documents are smaller and
// run without the limit; only the outcome is checked there.

#include <sys/resource.h>

#include <iostream>

#include "records/repo_records.h"
#include "kra/kra_test_support.h"
#include "documents/manifest_cache.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "reliability/reliability_support.h"

namespace ptm::test {
namespace {

constexpr long kAddressSpaceLimitKib = 3L << 20;  // 3 GiB
// Far below the limit: the commits here hold a few hundred MiB at most.
constexpr long kPeakBoundKib = 3L << 19;  // 1.5 GiB

// A document: the fixture's members copied as they are, then the hostile ones.
class DocumentBuilder {
 public:
  DocumentBuilder() : base_(read_all(fixture("basic-rgba8.kra"))), zip_(sink_) {
    auto archive = open_kra_archive(base_);
    EXPECT_TRUE(archive);
    for (uint64_t i = 0; archive && i < archive->member_count(); ++i) {
      auto raw = archive->raw_member(i);
      EXPECT_TRUE(raw && zip_.add_encoded(raw->name, raw->data));
    }
  }

  void add(const std::string& name, ByteView bytes) { EXPECT_TRUE(zip_.add_member(name, bytes, false, 1)); }
  void add_encoded(const std::string& name, const ZipMemberData& data) { EXPECT_TRUE(zip_.add_encoded(name, data)); }

  Bytes finish() {
    EXPECT_TRUE(zip_.finish());
    return sink_.take();
  }

 private:
  Bytes base_;
  MemoryZipSink sink_;
  ZipWriter zip_;
};

struct Scale {
  int count;
  size_t mib;
};

// Members that each inflate to `mib` MiB of zeros while the directory records 1000 bytes for them.
Bytes understated_members(Scale s) {
  const Bytes zeros(s.mib << 20, 0);
  auto encoded = encode_zip_member(zeros, false, 9);
  EXPECT_TRUE(encoded);
  encoded->size = 1000;
  DocumentBuilder doc;
  for (int i = 0; i < s.count; ++i) doc.add_encoded("bomb/" + std::to_string(i), encoded->data(DosTime{}));
  return doc.finish();
}

// An LZF stream of one zero byte and back-references that repeat it: three bytes per 264 bytes of
// output, so `mib` MiB of payload claim about 88 times as many pixel bytes.
Bytes repeating_lzf(size_t mib) {
  Bytes out{kTilePayloadLzf, 0x00, 0x00};
  out.reserve((mib << 20) + 3);
  while (out.size() + 3 <= (mib << 20)) out.insert(out.end(), {0xE0, 0xFF, 0x00});
  return out;
}

// A layer of four LZF tiles under a header whose geometry admits `pixel_bytes` of pixels per tile.
Bytes hostile_lzf_layer(const std::string& geometry, size_t mib) {
  const Bytes payload = repeating_lzf(mib);
  std::string block = "VERSION 2\n" + geometry + "DATA 4\n";
  Bytes bytes(block.begin(), block.end());
  for (int i = 0; i < 4; ++i) {
    const std::string line = std::to_string(i * 64) + ",0,LZF," + std::to_string(payload.size()) + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  DocumentBuilder doc;
  doc.add("bomb/layers/layer9", bytes);
  return doc.finish();
}

Bytes many_members(int count) {
  DocumentBuilder doc;
  for (int i = 0; i < count; ++i) doc.add("extra/" + std::to_string(i), Bytes{static_cast<uint8_t>(i)});
  return doc.finish();
}

struct MemoryBomb {
  std::string name;
  std::function<Bytes(bool small)> bytes;  // small: the sanitizer build's size
  bool tile_pixel_deltas = false;
  // Rebuilds the stored version and compares it with the document member by member; the largest
  // documents are checked from the manifest instead.
  bool rebuild = true;
  bool slow = false;
};

void PrintTo(const MemoryBomb& c, std::ostream* out) { *out << c.name; }

const std::vector<MemoryBomb> kBombs = {
    // 3.5 GiB that a directory claims to be 100 KB; 12 GiB in the slow run.
    {"understated_sizes", [](bool small) { return understated_members(small ? Scale{12, 8} : Scale{100, 35}); }, false,
     false},
    {"understated_sizes_full", [](bool) { return understated_members({300, 40}); }, false, false, true},
    // With pixel deltas on, tiles are decoded: these headers claim tiles of 16 GiB and of 4 GiB.
    {"lzf_tiles_of_huge_sides",
     [](bool small) { return hostile_lzf_layer("TILEWIDTH 65536\nTILEHEIGHT 65536\nPIXELSIZE 4\n", small ? 1 : 12); },
     true},
    {"lzf_tiles_of_huge_pixels",
     [](bool small) { return hostile_lzf_layer("TILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 1048576\n", small ? 1 : 12); },
     true},
    {"lzf_tiles_full",
     [](bool) { return hostile_lzf_layer("TILEWIDTH 65536\nTILEHEIGHT 65536\nPIXELSIZE 4\n", 57); }, true, true, true},
    {"many_one_byte_members", [](bool small) { return many_members(small ? 10000 : 100000); }},
};

// Runs ptm under the address-space limit; the shell sets the limit and becomes ptm, so the peak
// memory reported is ptm's own.
ChildResult run_ptm_limited(const std::vector<std::string>& args) {
  if (kSanitized) return ChildProcess(ptm_program(), args).finish(std::chrono::minutes(20));
  std::vector<std::string> shell = {"-c", "ulimit -v " + std::to_string(kAddressSpaceLimitKib) + " && exec \"$0\" \"$@\"",
                                    ptm_program()};
  shell.insert(shell.end(), args.begin(), args.end());
  return ChildProcess("/bin/sh", shell).finish(std::chrono::minutes(20));
}

class MemoryBombTest : public ReliabilityTest, public ::testing::WithParamInterface<MemoryBomb> {};

TEST_P(MemoryBombTest, IsStoredInBoundedMemory) {
  const MemoryBomb& c = GetParam();
  if (c.slow && !slow_tests_enabled()) GTEST_SKIP() << "set PTM_SLOW_TESTS=1 to run (inflates up to 21 GB)";
  Scene scene(root_.path() / "work");
  scene.create(story(1));
  scene.commit("first");
  if (c.tile_pixel_deltas) {
    const auto path = scene.repo_dir() / "config.json";
    auto config = read_config(path);
    ASSERT_TRUE(config);
    config->tile_pixel_deltas = true;
    ASSERT_TRUE(write_config(path, *config));
  }
  const Bytes hostile = c.bytes(kSanitized);
  write_all(scene.art(), hostile);

  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  const ChildResult run = run_ptm_limited({"commit", "--repo", scene.art_text(), "--message", "bomb", "--author", "Ada"});
  ASSERT_TRUE(run.ok()) << run.describe();
  // The child's figure includes this process's own peak; when it is no higher, only the bound is known.
  std::cout << "[ memory   ] " << c.name << ": peak " << (run.peak_rss_kib > own.ru_maxrss ? "" : "at most ")
            << run.peak_rss_kib / 1024 << " MiB for a document of " << hostile.size() / 1024 << " KiB\n";
  RecordProperty("peak_rss_kib", std::to_string(run.peak_rss_kib));
  if (!kSanitized) {
    EXPECT_LT(run.peak_rss_kib, kPeakBoundKib);
  }

  auto repo = load_repository(scene.art());
  ASSERT_TRUE(repo);
  const std::string content = version_content(*repo, repo->commits.back().id, scene.doc_path());
  ASSERT_FALSE(content.empty());
  if (c.rebuild) {
    TempDir scratch;
    const Document got = rebuilt_document(*repo, scene.doc_path(), content, scratch / "kept.kra");
    const Document want = document_of_bytes(hostile);
    if (!c.tile_pixel_deltas) {
      EXPECT_TRUE(got == want) << got.fault;
    } else {
      // The fixture's own layers come back as the same pixels, encoded anew; the hostile layer, whose
      // tiles do not decode, byte for byte.
      ASSERT_TRUE(got.readable()) << got.fault;
      EXPECT_EQ(got.order, want.order);
      EXPECT_TRUE(got.members.at("bomb/layers/layer9") == want.members.at("bomb/layers/layer9"));
    }
  } else {
    // Every bomb member holds the zeros it inflates to, under the size its directory records.
    auto manifest = cpu_pool()->run([&] { return load_manifest(*repo, scene.doc_path(), content); });
    ASSERT_TRUE(manifest) << core_error_message(manifest.error());
    auto archive = open_kra_archive(hostile);
    ASSERT_TRUE(archive);
    auto first = archive->open_member(std::string_view("bomb/0"));
    ASSERT_TRUE(first);
    const auto zeros = read_entry_capped(*first);
    ASSERT_TRUE(zeros);
    const std::string want = content_hash(*zeros);
    size_t bombs = 0;
    for (const KraEntry& entry : (*manifest)->entries) {
      if (!entry.path().starts_with("bomb/")) continue;
      ++bombs;
      const auto* raw = std::get_if<KraEntry::Raw>(&entry.value);
      ASSERT_TRUE(raw) << entry.path();
      EXPECT_EQ(raw->blob, want) << entry.path();
      EXPECT_EQ(raw->size, 1000u) << entry.path();
    }
    size_t want_bombs = 0;
    for (uint64_t i = 0; i < archive->member_count(); ++i) want_bombs += archive->member_info(i)->name.starts_with("bomb/");
    EXPECT_EQ(bombs, want_bombs);
  }
  const ChildResult check = run_ptm({"check", "--repo", scene.art_text()});
  EXPECT_TRUE(check.ok() && check.out.find("\"ok\":true") != std::string::npos) << check.describe();
}

INSTANTIATE_TEST_SUITE_P(Documents, MemoryBombTest, ::testing::ValuesIn(kBombs),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ptm::test
