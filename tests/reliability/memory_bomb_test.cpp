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
constexpr std::string_view kBombLayer = "bomb/layers/layer9";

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

// A layer member of LZF tiles under a header of this geometry, all with the same payload.
Bytes lzf_layer(const std::string& geometry, int tiles, const Bytes& payload) {
  std::string block = "VERSION 2\n" + geometry + "DATA " + std::to_string(tiles) + "\n";
  Bytes bytes(block.begin(), block.end());
  for (int i = 0; i < tiles; ++i) {
    const std::string line = std::to_string(i * 64) + ",0,LZF," + std::to_string(payload.size()) + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  DocumentBuilder doc;
  doc.add(std::string(kBombLayer), bytes);
  return doc.finish();
}

Bytes many_members(int count) {
  DocumentBuilder doc;
  for (int i = 0; i < count; ++i) doc.add("extra/" + std::to_string(i), Bytes{static_cast<uint8_t>(i)});
  return doc.finish();
}

// How a stored version is shown to hold the document.
enum class Check {
  Rebuilt,          // rebuilt, the document comes back member by member (the bomb layer byte for byte)
  ZeroMembers,      // every bomb member is stored as the zeros it inflates to, under its recorded size
  DecodedZeroTiles  // every tile of the bomb layer is stored as the largest tile of zero pixels
};

struct MemoryBomb {
  std::string name;
  std::function<Bytes(bool small)> bytes;  // small: the sanitizer build's size
  bool tile_pixel_deltas = false;
  Check check = Check::Rebuilt;
  bool slow = false;
};

void PrintTo(const MemoryBomb& c, std::ostream* out) { *out << c.name; }

const std::string kHugeSides = "TILEWIDTH 65536\nTILEHEIGHT 65536\nPIXELSIZE 4\n";
const std::string kHugePixels = "TILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 1048576\n";
const std::string kLargestTile = "TILEWIDTH 1024\nTILEHEIGHT 1024\nPIXELSIZE 4\n";

const std::vector<MemoryBomb> kBombs = {
    // 3.5 GiB that a directory claims to be 100 KB; 12 GiB in the slow run.
    {"understated_sizes", [](bool small) { return understated_members(small ? Scale{12, 8} : Scale{100, 35}); }, false,
     Check::ZeroMembers},
    {"understated_sizes_full", [](bool) { return understated_members({300, 40}); }, false, Check::ZeroMembers, true},
    // With pixel deltas on, tiles are decoded. Four tiles whose headers claim 16 GiB or 4 GiB of pixels
    // each, and whose payloads would inflate to 1 GiB each (5 GiB in the slow run).
    {"lzf_tiles_of_huge_sides", [](bool small) { return lzf_layer(kHugeSides, 4, repeating_lzf(small ? 1 : 12)); },
     true},
    {"lzf_tiles_of_huge_pixels", [](bool small) { return lzf_layer(kHugePixels, 4, repeating_lzf(small ? 1 : 12)); },
     true},
    {"lzf_tiles_full", [](bool) { return lzf_layer(kHugeSides, 4, repeating_lzf(57)); }, true, Check::Rebuilt, true},
    // A thousand tiles that really are of the largest size decoded: 4 GiB of pixels from 32 MB.
    {"lzf_tiles_of_the_largest_size",
     [](bool small) {
       return lzf_layer(kLargestTile, small ? 100 : 1000, encode_tile_payload(Bytes(kMaxDecodedTileBytes, 0)));
     },
     true, Check::DecodedZeroTiles},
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
  const std::string content = version_content(*repo, repo->commits().back().id, scene.doc_path());
  ASSERT_FALSE(content.empty());
  auto loaded = cpu_pool()->run([&] { return load_manifest(*repo, scene.doc_path(), content); });
  ASSERT_TRUE(loaded) << core_error_message(loaded.error());
  const SharedManifest manifest = *loaded;
  switch (c.check) {
    case Check::Rebuilt: {
      TempDir scratch;
      const Document got = rebuilt_document(*repo, scene.doc_path(), content, scratch / "kept.kra");
      const Document want = document_of_bytes(hostile);
      if (!c.tile_pixel_deltas) {
        EXPECT_TRUE(got == want) << got.fault;
      } else {
        // The fixture's own layers come back as the same pixels, encoded anew; the bomb layer, whose
        // tiles do not decode, byte for byte.
        ASSERT_TRUE(got.readable()) << got.fault;
        EXPECT_EQ(got.order, want.order);
        EXPECT_TRUE(got.members.at(std::string(kBombLayer)) == want.members.at(std::string(kBombLayer)));
      }
      break;
    }
    case Check::ZeroMembers: {
      auto archive = open_kra_archive(hostile);
      ASSERT_TRUE(archive);
      auto first = archive->open_member(std::string_view("bomb/0"));
      ASSERT_TRUE(first);
      const auto zeros = read_entry_capped(*first);
      ASSERT_TRUE(zeros);
      const ContentHash want = content_hash(*zeros);
      size_t bombs = 0, stored = 0;
      for (uint64_t i = 0; i < archive->member_count(); ++i) bombs += archive->member_info(i)->name.starts_with("bomb/");
      for (const KraEntry& entry : manifest->entries) {
        if (!entry.path().starts_with("bomb/")) continue;
        ++stored;
        const auto* raw = std::get_if<KraEntry::Raw>(&entry.value);
        ASSERT_TRUE(raw) << entry.path();
        EXPECT_EQ(raw->blob, want) << entry.path();
        EXPECT_EQ(raw->size, 1000u) << entry.path();
      }
      EXPECT_EQ(stored, bombs);
      break;
    }
    case Check::DecodedZeroTiles: {
      const ContentHash want = content_hash(Bytes(kMaxDecodedTileBytes, 0));
      const KraEntry* entry = nullptr;
      for (const KraEntry& e : manifest->entries)
        if (e.path() == kBombLayer) entry = &e;
      ASSERT_TRUE(entry && std::holds_alternative<KraEntry::Tiled>(entry->value));
      const auto& tiles = std::get<KraEntry::Tiled>(entry->value).tiles;
      EXPECT_EQ(tiles.size(), kSanitized ? 100u : 1000u);
      for (const TileRef& tile : tiles) {
        EXPECT_TRUE(tile.raw) << tile.x;
        EXPECT_EQ(tile.hash, want) << tile.x;
      }
      break;
    }
  }
  const ChildResult check = run_ptm({"check", "--repo", scene.art_text()});
  EXPECT_TRUE(check.ok() && check.out.find("\"ok\":true") != std::string::npos) << check.describe();
}

INSTANTIATE_TEST_SUITE_P(Documents, MemoryBombTest, ::testing::ValuesIn(kBombs),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ptm::test
