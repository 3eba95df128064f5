/*
 * Tests how one archive member becomes a manifest entry plus the objects to store for it. A member
 * goes in with its name, recorded CRC-32, size and bytes, and comes out raw, tiled or as a
 * composite, or fails with an error. The tests check the entry against hashes and keys worked out
 * here from the same bytes, and the objects against the entry's tiles by index. An entry reused
 * from an earlier manifest passes through the same call and yields no objects. The last test adds
 * a callback that supplies a member's bytes a second time.
 */
#include "documents/member_ingest.h"

#include <gtest/gtest.h>

#include <random>

#include "kra/png_test_support.h"
#include "snapshot_test_support.h"
#include "support/repository_access.h"

namespace ptm {
namespace {

using test::kDoc;

// Runs on the CPU pool, as the tests of whole snapshots do. The item is either a member that was
// read or an entry to reuse. No reread callback is given, so ingesting has just the bytes it was
// handed.
Result<IngestedMember> ingest(Repository& repo, PendingItem item) {
  return cpu_pool()->run([&] { return ingest_member(IngestContext{repo, kDoc}, std::move(item)); });
}

ReadMember member(std::string name, Bytes bytes) {
  // Taken before the bytes are moved into the result, which would leave nothing to measure.
  const uint64_t size = bytes.size();
  // The CRC-32 is a fixed number, not one computed from the bytes. Finding it again in the entry
  // shows that ingesting carries over the recorded value.
  return ReadMember{std::move(name), 0xC0FFEE, size, std::move(bytes)};
}

DecodedComposite gradient_image(uint32_t width, uint32_t height, bool alpha) {
  DecodedComposite image;
  image.width = width;
  image.height = height;
  image.alpha = alpha;
  // Widened first, so the product is not computed in 32 bits.
  image.pixels.resize(uint64_t{width} * height * image.channels());
  // The second term keeps neighbouring tiles apart. In an RGBA image column 256 starts at sample
  // 1024, where 1024 * 7 is 0 modulo 256, just as at sample 0; 1024 / 997 adds 1, so the two tiles
  // begin differently.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 7 + i / 997);
  return image;
}

Bytes png_of(const DecodedComposite& image) {
  return *encode_png_composite(image.pixels, image.width, image.height, image.alpha, image.srgb);
}

// The same image with an embedded colour profile, which a rebuild from pixels would lose.
Bytes png_with_profile(const DecodedComposite& image) {
  // 8 is the bit depth, and 6 and 2 are PNG's colour types for RGB with and without alpha.
  return test::spng_png(image.width, image.height, 8, image.alpha ? 6 : 2, 0, image.pixels, test::add_profile);
}

// The outcome a case expects. Fails means that ingesting returns an error instead of falling back
// to a raw entry.
enum class Kind { Raw, Tiled, Composite, Fails };

TEST(IngestMember, ClassifiesByContentAndExactName) {
  test::RepoDir dir;
  const Bytes block = test::tile_block_of({{0, 0}}, 1);
  const DecodedComposite image = gradient_image(20, 10, true);
  const Bytes png = png_of(image);
  // The stream's Adler-32 comes last, after every row has been taken for tiles.
  Bytes late_damage = png;
  // A PNG ends with the 12 bytes of its IEND chunk, and the image data chunk before it with a
  // 4-byte CRC. The byte at size - 17 is therefore the last one of the compressed stream.
  late_damage[late_damage.size() - 12 - 4 - 1] ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  };
  // A member that starts with "VERSION " is taken for a tile block whatever its name, and then has
  // to parse: the bare eight bytes fail, while seven of them or lower case stay raw. A composite
  // needs the exact root name mergedimage.png, and under that name whatever cannot be rebuilt from
  // pixels is kept raw, not refused.
  const Case cases[] = {
      {"cat/layers/layer2", block, Kind::Tiled},
      {"notes/anything", block, Kind::Tiled},  // the content decides, not the folder
      {"cat/layers/layer3", to_bytes("VERSION"), Kind::Raw},
      {"cat/layers/layer4", to_bytes("version 2\n"), Kind::Raw},
      {"cat/layers/layer5", to_bytes("VERSION "), Kind::Fails},
      {"mergedimage.png", png, Kind::Composite},
      {"cat/mergedimage.png", png, Kind::Raw},
      {"Mergedimage.png", png, Kind::Raw},
      {"mergedimage.png", png_with_profile(image), Kind::Raw},
      {"mergedimage.png", to_bytes("not a picture"), Kind::Raw},
      {"mergedimage.png", Bytes(png.begin(), png.begin() + png.size() / 2), Kind::Raw},
      {"mergedimage.png", late_damage, Kind::Raw},
      {"maindoc.xml", to_bytes("<DOC/>"), Kind::Raw},
      {"empty", {}, Kind::Raw},
  };
  for (const auto& c : cases) {
    auto out = ingest(dir.repo(), member(c.name, c.bytes));
    if (c.kind == Kind::Fails) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(core_error_message(out.error()), "malformed Krita tile block: truncated header");
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << core_error_message(out.error());
    EXPECT_EQ(out->entry.path(), c.name);
    EXPECT_EQ(out->entry.crc32(), 0xC0FFEEu) << c.name;
    EXPECT_EQ(out->entry.size(), c.bytes.size()) << c.name;
    switch (c.kind) {
      case Kind::Raw: {
        const auto* raw = std::get_if<KraEntry::Raw>(&out->entry.value);
        ASSERT_NE(raw, nullptr) << c.name;
        // A raw member is hashed as it was read, so even the damaged pictures come back byte for
        // byte.
        EXPECT_EQ(raw->blob, content_hash(c.bytes)) << c.name;
        ASSERT_EQ(out->objects.size(), 1u);
        EXPECT_EQ(out->objects[0].key, entry_key(kDoc, c.name));
        break;
      }
      case Kind::Tiled: EXPECT_TRUE(std::holds_alternative<KraEntry::Tiled>(out->entry.value)) << c.name; break;
      // Stands for Composite, since the failing cases have left the loop already.
      default: EXPECT_TRUE(std::holds_alternative<KraEntry::CompositePng>(out->entry.value)) << c.name; break;
    }
  }
}

TEST(IngestMember, OnlyTheMimetypeMemberIsStoredUncompressed) {
  test::RepoDir dir;
  for (const auto& [name, stored] : {std::pair{"mimetype", true}, {"mimetypes", false}, {"a/mimetype", false}}) {
    auto out = ingest(dir.repo(), member(name, to_bytes("application/x-krita")));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<KraEntry::Raw>(out->entry.value).stored, stored) << name;
  }
}

TEST(IngestMember, ReusedEntriesComeBackUnchangedWithoutObjects) {
  test::RepoDir dir;
  // No tile with this hash was ever put into the repository, so success shows that reusing an
  // entry does not need its objects at hand.
  const KraEntry reused{KraEntry::Tiled{"cat/layers/layer2", "h", {{0, 0, "LZF", std::string(64, 'a'), true}}, 5, 6}};
  auto out = ingest(dir.repo(), reused);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->entry, reused);
  EXPECT_TRUE(out->objects.empty());
}

TEST(IngestMember, TiledMembersKeepTheBlockOrderAndDescriptors) {
  test::RepoDir dir;
  TileBlock block;
  block.header = std::string(test::kTileHeader4) + "3\n";
  // The positions are deliberately not in sorted order, and the last tile says NONE although its
  // payload is encoded like the others: order and descriptor must be carried over, not derived.
  block.tiles = {{64, -64, "LZF", encode_tile_payload(test::painted_tile_pixels(1))},
                 {-128, 0, "LZF", encode_tile_payload(test::painted_tile_pixels(2))},
                 {0, 0, "NONE", encode_tile_payload(test::painted_tile_pixels(3))}};
  auto out = ingest(dir.repo(), member("cat/layers/layer2", write_tile_block(block)));
  ASSERT_TRUE(out) << core_error_message(out.error());
  const auto& tiled = std::get<KraEntry::Tiled>(out->entry.value);
  EXPECT_EQ(tiled.header, block.header);
  ASSERT_EQ(tiled.tiles.size(), 3u);
  ASSERT_EQ(out->objects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& tile = block.tiles[i];
    EXPECT_EQ(tiled.tiles[i], (TileRef{tile.x, tile.y, tile.compression, content_hash(tile.data), false}));
    // Objects run parallel to the tile references, so object i has the key and the hash of tile i.
    EXPECT_EQ(out->objects[i].key, tile_key(kDoc, "cat/layers/layer2", tile.x, tile.y));
    EXPECT_EQ(out->objects[i].prepared.hash(), tiled.tiles[i].hash);
  }
}

TEST(IngestMember, TilePixelDeltasStoreDecodedPixelsWhereTheyDecode) {
  const Bytes pixels_a = test::painted_tile_pixels(10);
  const Bytes pixels_b = test::painted_tile_pixels(11);
  const Bytes payload_a = encode_tile_payload(pixels_a);
  const Bytes payload_b = encode_tile_payload(pixels_b);
  // Decodes to one byte less than the 64 * 64 * 4 = 16384 that the header asks for.
  const Bytes short_payload = encode_tile_payload(Bytes(pixels_b.begin(), pixels_b.end() - 1));
  const Bytes largest = encode_tile_payload(Bytes(kMaxDecodedTileBytes, 3));
  // Twice the limit, to match a header of 1024 x 1024 pixels with 8 bytes each.
  const Bytes larger = encode_tile_payload(Bytes(2 * kMaxDecodedTileBytes, 3));
  // Builds a block whose DATA line agrees with the payloads given. Tiles stand 64 apart in x,
  // which keeps their positions, and so their keys, distinct.
  auto block_of = [](std::string header, std::vector<Bytes> payloads) {
    TileBlock block;
    block.header = std::move(header) + "DATA " + std::to_string(payloads.size()) + "\n";
    for (size_t i = 0; i < payloads.size(); ++i) block.tiles.push_back({int64_t(i) * 64, 0, "LZF", payloads[i]});
    return write_tile_block(block);
  };
  const std::string geometry = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n";
  struct Case {
    const char* what;
    bool deltas;
    Bytes block;
    std::vector<Bytes> expected;  // what each tile object holds
    std::vector<bool> raw;
  };
  // The choice is made tile by tile. Where the header gives no usable pixel size, the size is over
  // the limit or a payload does not decode to the exact length, that tile keeps its payload and
  // raw stays false. In the case of the wrong length, the tiles on both sides are still stored
  // decoded.
  const Case cases[] = {
      {"setting off", false, block_of(geometry, {payload_a, payload_b}), {payload_a, payload_b}, {false, false}},
      {"setting on", true, block_of(geometry, {payload_a, payload_b}), {pixels_a, pixels_b}, {true, true}},
      {"no PIXELSIZE line", true,
       block_of("VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nCOLORSPACE x\n", {payload_a}), {payload_a}, {false}},
      {"negative PIXELSIZE", true, block_of("VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE -4\n", {payload_a}),
       {payload_a}, {false}},
      {"one payload of the wrong length", true, block_of(geometry, {payload_a, short_payload, payload_b}),
       {pixels_a, short_payload, pixels_b}, {true, false, true}},
      {"a payload that does not decode", true, block_of(geometry, {to_bytes("\x01garbage")}),
       {to_bytes("\x01garbage")}, {false}},
      {"no tiles", true, block_of(geometry, {}), {}, {}},
      // Tiles are decoded up to the largest tile decoded anywhere, 1024 x 1024 pixels of 4 bytes.
      {"the largest tile decoded", true, block_of("VERSION 2\nTILEWIDTH 1024\nTILEHEIGHT 1024\nPIXELSIZE 4\n", {largest}),
       {Bytes(kMaxDecodedTileBytes, 3)}, {true}},
      {"a larger tile", true, block_of("VERSION 2\nTILEWIDTH 1024\nTILEHEIGHT 1024\nPIXELSIZE 8\n", {larger}),
       {larger}, {false}},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    test::records(dir.repo()).config.tile_pixel_deltas = c.deltas;
    auto out = ingest(dir.repo(), member("cat/layers/layer2", c.block));
    ASSERT_TRUE(out) << c.what << ": " << core_error_message(out.error());
    const auto& tiled = std::get<KraEntry::Tiled>(out->entry.value);
    ASSERT_EQ(tiled.tiles.size(), c.expected.size()) << c.what;
    EXPECT_EQ(out->objects.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // The hash is over what is stored, so the same tile has another hash once it is kept as
      // pixels.
      EXPECT_EQ(tiled.tiles[i].hash, content_hash(c.expected[i])) << c.what << " tile " << i;
      EXPECT_EQ(tiled.tiles[i].raw, c.raw[i]) << c.what << " tile " << i;
    }
  }
}

TEST(IngestMember, CompositesBecomeTilesOfPixelRows) {
  struct Case {
    uint32_t width, height;
    bool alpha;
    std::optional<uint8_t> srgb;
    std::vector<std::pair<uint32_t, uint32_t>> origins;
  };
  // Tiles are 256 pixels square, listed row by row and cut off at the image's edge. 257 x 513
  // needs 2 columns and 3 rows, and its last tile is a single pixel. An sRGB value of 0 must stay
  // distinct from none.
  const Case cases[] = {
      {300, 200, true, 0, {{0, 0}, {256, 0}}},
      {300, 200, false, std::nullopt, {{0, 0}, {256, 0}}},
      {256, 256, true, 1, {{0, 0}}},
      {257, 513, true, std::nullopt, {{0, 0}, {256, 0}, {0, 256}, {256, 256}, {0, 512}, {256, 512}}},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    DecodedComposite image = gradient_image(c.width, c.height, c.alpha);
    image.srgb = c.srgb;
    const Bytes png = png_of(image);
    auto out = ingest(dir.repo(), member("mergedimage.png", png));
    ASSERT_TRUE(out) << core_error_message(out.error());
    const auto& composite = std::get<KraEntry::CompositePng>(out->entry.value);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(composite.width, c.width) << what;
    EXPECT_EQ(composite.height, c.height) << what;
    EXPECT_EQ(composite.color, c.alpha ? "rgba" : "rgb") << what;
    EXPECT_EQ(composite.srgb, c.srgb) << what;
    // Covers the whole image in one hash, beside the hashes of the single tiles.
    EXPECT_EQ(composite.pixels_hash, content_hash(image.pixels)) << what;
    EXPECT_EQ(composite.size, png.size());
    ASSERT_EQ(composite.tiles.size(), c.origins.size()) << what;
    ASSERT_EQ(out->objects.size(), c.origins.size()) << what;
    for (size_t i = 0; i < c.origins.size(); ++i) {
      const auto [x, y] = c.origins[i];
      const Bytes rows = cut_composite_tile(image, {x, y});
      // "raw" is the compression name here; the separate flag for decoded layer tiles stays false.
      EXPECT_EQ(composite.tiles[i], (TileRef{x, y, "raw", content_hash(rows), false})) << what << " tile " << i;
      EXPECT_EQ(out->objects[i].key, tile_key(kDoc, "mergedimage.png", x, y));
    }
  }
}

// A composite that can be read again lets go of the bytes its decoding has passed; one refused only
// at the end of its image data is then read again to be kept whole, or fails the save with the
// reading's error, rather than being stored with bytes it no longer has.
TEST(IngestMember, ACompositeReadAgainIsKeptWholeWhenRefusedLate) {
  // Random samples hardly compress, so the PNG stays about 4 MiB long and much of it has been
  // passed before its end is reached.
  DecodedComposite image = gradient_image(1024, 1024, true);
  std::mt19937 rng(7);
  for (auto& sample : image.pixels) sample = static_cast<uint8_t>(rng());
  const Bytes png = png_of(image);
  Bytes late_damage = png;
  late_damage[late_damage.size() - 12 - 4 - 1] ^= 1;
  struct Case {
    const char* what;
    // A reference to png or late_damage above, which outlive the cases.
    const Bytes& bytes;
    bool reread_fails;
    Kind kind;
    int rereads;
  };
  const Case cases[] = {
      {"decodes", png, false, Kind::Composite, 0},
      {"refused late", late_damage, false, Kind::Raw, 1},
      {"refused late, not readable again", late_damage, true, Kind::Fails, 1},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    int rereads = 0;
    const MemberReread reread = [&](const ReadMember& read) -> Result<Bytes> {
      ++rereads;
      EXPECT_EQ(read.name, "mergedimage.png");
      if (c.reread_fails) return CoreError(CoreError::Message, "changed");
      // Gives the damaged bytes again, so the raw entry must hold the hash of the damaged file and
      // not of a repaired one.
      return c.bytes;
    };
    auto out = cpu_pool()->run(
        [&] { return ingest_member(IngestContext{dir.repo(), kDoc, &reread}, member("mergedimage.png", c.bytes)); });
    // Checked for each kind: a composite that decodes must not cause a second read, and a refused
    // one causes exactly one.
    EXPECT_EQ(rereads, c.rereads) << c.what;
    if (c.kind == Kind::Fails) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(core_error_message(out.error()), "changed");
      continue;
    }
    ASSERT_TRUE(out) << c.what << ": " << core_error_message(out.error());
    if (c.kind == Kind::Composite) {
      EXPECT_EQ(std::get<KraEntry::CompositePng>(out->entry.value).pixels_hash, content_hash(image.pixels));
      continue;
    }
    const auto& raw = std::get<KraEntry::Raw>(out->entry.value);
    EXPECT_EQ(raw.blob, content_hash(c.bytes)) << c.what;
    ASSERT_EQ(out->objects.size(), 1u);
  }
}

}  // namespace
}  // namespace ptm
