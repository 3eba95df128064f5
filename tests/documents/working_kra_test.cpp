/*
 * Opens .kra archives in normal and in low memory mode, at once or lazily, and checks that the
 * choice never shows in names, tile hashes, lookups or errors. Normal mode holds the members'
 * contents; low memory mode holds the archive bytes and empties the contents of its entries.
 * Fixture documents drive the parameterised tests, with archived_members giving the expected
 * contents. Small hand-built archives drive the edge cases: classification, damaged blocks and
 * repeated names. Lazy opening is followed through member_reads(), which counts how many members
 * have been decoded so far.
 */
#include "documents/working_kra.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "documents/rebuild_test_support.h"
#include "kra/kra_test_support.h"

namespace ptm::test {
namespace {

// Runs the opening as a body on the CPU pool and waits for it, so a test can call this from its
// own thread.
Result<ParsedKra> open(ByteView kra, bool low_memory) {
  return cpu_pool()->run([&] { return open_working_kra(kra, low_memory); });
}

class OpenEveryFixture : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(OpenEveryFixture, BothModesAgree) {
  const Bytes bytes = read_all(GetParam());
  auto normal = open(bytes, false);
  auto low = open(bytes, true);
  ASSERT_TRUE(normal.ok() && low.ok());
  EXPECT_FALSE(normal->low_memory());
  ASSERT_TRUE(low->low_memory());
  // The kept archive has to equal the input byte for byte, because in this mode the entries below
  // hold no contents and lookups must still return them.
  EXPECT_TRUE(*low->archive() == bytes);

  const auto members = archived_members(bytes);
  // Entries are compared by position from here on, so the counts must agree first. This also fixes
  // the order: entries follow the archive order of archived_members.
  ASSERT_EQ(normal->entries().size(), members.size());
  ASSERT_EQ(low->entries().size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& n = normal->entries()[i];
    const auto& l = low->entries()[i];
    EXPECT_EQ(n.name(), members[i].name);
    EXPECT_EQ(l.name(), members[i].name);
    if (const auto* nt = std::get_if<WorkingEntry::Tiled>(&n.value)) {
      const auto* lt = std::get_if<WorkingEntry::Tiled>(&l.value);
      ASSERT_TRUE(lt) << n.name();
      EXPECT_TRUE(is_tile_data_block(members[i].content));
      // An assertion and not an expectation, since the loop below indexes tile_hashes by tile
      // position.
      ASSERT_EQ(nt->tile_hashes.size(), nt->tiles.size());
      EXPECT_EQ(lt->tile_hashes, nt->tile_hashes);
      EXPECT_EQ(lt->header, nt->header);
      for (size_t k = 0; k < nt->tiles.size(); ++k) {
        // The hash covers the tile's data alone; its position and compression name don't enter it.
        EXPECT_EQ(nt->tile_hashes[k], content_hash(nt->tiles[k].data));
        // Low memory mode drops the tile's data but keeps its hash, position and compression, so
        // the tile index can be built without going back to the archive.
        EXPECT_TRUE(lt->tiles[k].data.empty());
        EXPECT_EQ(lt->tiles[k].x, nt->tiles[k].x);
        EXPECT_EQ(lt->tiles[k].compression, nt->tiles[k].compression);
      }
      // A tile block can't be looked up as a member in either mode; lookups answer for plain
      // members only.
      EXPECT_FALSE(find_working_member(*normal, n.name()));
      EXPECT_FALSE(find_working_member(*low, n.name()));
    } else {
      const auto& np = std::get<WorkingEntry::Plain>(n.value);
      const auto& lp = std::get<WorkingEntry::Plain>(l.value);
      EXPECT_TRUE(np.bytes == members[i].content) << n.name();
      EXPECT_TRUE(lp.bytes.empty()) << n.name();
      const auto from_normal = find_working_member(*normal, n.name());
      const auto from_low = find_working_member(*low, n.name());
      ASSERT_TRUE(from_normal && from_low) << n.name();
      EXPECT_TRUE(std::ranges::equal(from_normal->bytes(), members[i].content)) << n.name();
      EXPECT_TRUE(std::ranges::equal(from_low->bytes(), members[i].content)) << n.name();
    }
  }
  EXPECT_EQ(working_tile_index(*normal), working_tile_index(*low));
  EXPECT_EQ(list_working_members(*normal), list_working_members(*low));
  const auto listed = list_working_members(*normal);
  // Two empty lists would also be equal, so one member that each fixture holds is looked for by
  // name.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "mergedimage.png"), listed.end());
}

// Compares two entries field by field. A failed ASSERT here leaves only this function, and the
// calling test goes on with its next entry.
void expect_same_entry(const WorkingEntry& a, const WorkingEntry& b) {
  ASSERT_EQ(a.name(), b.name());
  // Both must hold the same alternative before std::get is used on b, which would throw on a
  // mismatch.
  ASSERT_EQ(a.value.index(), b.value.index()) << a.name();
  if (const auto* at = std::get_if<WorkingEntry::Tiled>(&a.value)) {
    const auto& bt = std::get<WorkingEntry::Tiled>(b.value);
    EXPECT_EQ(at->index, bt.index);
    EXPECT_EQ(at->header, bt.header);
    EXPECT_EQ(at->tiles, bt.tiles) << a.name();
    EXPECT_EQ(at->tile_hashes, bt.tile_hashes) << a.name();
  } else {
    const auto& ap = std::get<WorkingEntry::Plain>(a.value);
    const auto& bp = std::get<WorkingEntry::Plain>(b.value);
    EXPECT_EQ(ap.index, bp.index);
    EXPECT_TRUE(ap.bytes == bp.bytes) << a.name();
  }
}

// Opened lazily, a member is read the first time any thread asks for it, once, and then holds what
// opening the whole document gives it.
TEST_P(OpenEveryFixture, OpenedLazilyEachMemberIsReadOnceWhenFirstAskedFor) {
  const Bytes bytes = read_all(GetParam());
  for (bool low : {false, true}) {
    SCOPED_TRACE(low ? "low memory" : "normal");
    auto whole = open(bytes, low);
    // Lazy opening takes a buffer of its own, so it gets a copy; bytes is still needed for the
    // comparison below and for the second mode.
    auto lazy = open_working_kra_lazily(Bytes(bytes), low);
    ASSERT_TRUE(whole.ok() && lazy.ok());
    EXPECT_EQ(whole->member_reads(), whole->size());
    // Opening lazily finds the number of members without decoding one of them.
    EXPECT_EQ(lazy->member_reads(), 0u);
    ASSERT_EQ(lazy->size(), whole->size());
    // Eight requests for each member. With 3 members there are 24 slots, and slots 1, 4, 7 and so
    // on up to 22 all ask for member 1.
    std::vector<const WorkingEntry*> got(lazy->size() * 8);
    cpu_pool()->run([&] {
      // Each iteration writes only its own slot of got, so the vector needs no lock while the
      // requests for one member race.
      tbb::parallel_for(size_t{0}, got.size(), [&](size_t k) {
        auto entry = lazy->entry(k % lazy->size());
        // A failed read is stored as null and asserted on after the parallel loop, back on the
        // test's own thread.
        got[k] = entry ? *entry : nullptr;
      });
    });
    EXPECT_EQ(lazy->member_reads(), lazy->size());
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_TRUE(got[k]);
      // Slot k % size is the first that asked for the same member. Equal addresses show that all
      // eight requests were given the one stored entry and not copies of it.
      EXPECT_EQ(got[k], got[k % lazy->size()]);
    }
    for (size_t i = 0; i < lazy->size(); ++i) {
      EXPECT_EQ(lazy->name(i), whole->name(i));
      expect_same_entry(*got[i], whole->entries()[i]);
    }
    EXPECT_EQ(working_tile_index(*lazy), working_tile_index(*whole));
    EXPECT_EQ(lazy->low_memory(), low);
    if (low) {
      ASSERT_TRUE(lazy->archive());
      EXPECT_TRUE(*lazy->archive() == bytes);
    } else {
      EXPECT_FALSE(lazy->archive());
    }
    // Comparing the entries and building the tile index must not have decoded a member a second
    // time.
    EXPECT_EQ(lazy->member_reads(), lazy->size());
  }
}

INSTANTIATE_TEST_SUITE_P(OpenWorkingKra, OpenEveryFixture, ::testing::ValuesIn(fixture_documents()),
                         [](const auto& info) { return fixture_test_name(info.param); });

TEST(OpenWorkingKra, ClassifiesMembersByTheirFirstEightBytes) {
  // The folder entry is left out. "VERSION" has seven bytes, one short of the eight that mark a
  // tile block, so "short" counts as plain. The path plays no part: "anywhere/else" is a tile
  // block, even with no tiles in it.
  const Bytes kra = craft_kra({{"folder/", {}},
                               {"short", to_bytes("VERSION")},
                               {"l1", tile_block_bytes({{0, 0, "LZF", opaque_payload(1)}, {-64, 0, "LZF", {}}})},
                               {"anywhere/else", tile_block_bytes({})}});
  for (bool low : {false, true}) {
    SCOPED_TRACE(low ? "low memory" : "normal");
    auto parsed = open(kra, low);
    ASSERT_TRUE(parsed.ok()) << core_error_message(parsed.error());
    std::vector<std::string> names;
    for (const auto& e : parsed->entries()) names.push_back(e.name());
    EXPECT_EQ(names, (std::vector<std::string>{"short", "l1", "anywhere/else"}));
    EXPECT_EQ(list_working_members(*parsed), std::vector<std::string>{"short"});
    EXPECT_FALSE(find_working_member(*parsed, "folder/"));
    const auto index = working_tile_index(*parsed);
    ASSERT_EQ(index.size(), 2u);
    const TileTable& l1 = index.at("l1");
    EXPECT_EQ(l1.tile_width, 64);
    EXPECT_EQ(l1.tile_height, 64);
    ASSERT_EQ(l1.tiles.size(), 2u);
    EXPECT_EQ(l1.tiles[1].x, -64);
    // A tile without data still gets a hash, that of empty input.
    EXPECT_EQ(l1.tiles[1].hash, content_hash(ByteView()));
    EXPECT_TRUE(index.at("anywhere/else").tiles.empty());
  }
}

TEST(OpenWorkingKra, RefusesTheWholeDocumentOverOneBadMember) {
  struct Case {
    const char* what;
    Bytes kra;
    CoreError::Kind kind;
    // Exact text of the error; where it is left empty only the kind is compared.
    std::string text;
  };
  // A readable member beside a bad one doesn't save the document. With two bad blocks the earlier
  // one decides: l1 gives "missing DATA count", although l2 alone would give "truncated header".
  const Case cases[] = {
      {"block without DATA line", craft_kra({{"a", to_bytes("x")}, {"l", to_bytes("VERSION 2\nA\nB\nC\nD\n")}}),
       CoreError::MalformedTileBlock, "missing DATA count"},
      {"block cut short", craft_kra({{"l", to_bytes("VERSION ")}}), CoreError::MalformedTileBlock, "truncated header"},
      {"two bad blocks: the first in archive order",
       craft_kra({{"l1", to_bytes("VERSION 2\nA\nB\nC\nD\n")}, {"a", to_bytes("x")}, {"l2", to_bytes("VERSION ")}}),
       CoreError::MalformedTileBlock, "missing DATA count"},
      {"no archive", to_bytes("plain text"), CoreError::CorruptKra, ""},
      {"empty bytes", {}, CoreError::CorruptKra, ""},
  };
  for (const auto& c : cases) {
    for (bool low : {false, true}) {
      auto parsed = open(c.kra, low);
      // Opened lazily the document fails only when its members are read, with the same error.
      auto lazy = open_working_kra_lazily(Bytes(c.kra), low);
      // Lazy opening can fail at once or only in decode_all; both outcomes end up in one Status,
      // so the checks below needn't tell them apart.
      const Status all = lazy ? cpu_pool()->run([&] { return lazy->decode_all(); }) : Status(lazy.error());
      const CoreError* whole_error = parsed.ok() ? nullptr : &parsed.error();
      const CoreError* lazy_error = all.ok() ? nullptr : &all.error();
      for (const CoreError* e : {whole_error, lazy_error}) {
        // Null means that this way of opening succeeded, which no case here allows.
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->kind(), c.kind) << c.what;
        if (!c.text.empty()) {
          EXPECT_EQ(e->text(), c.text) << c.what;
        }
      }
    }
  }
}

// Asking for the members of one name fails only when one of them cannot be read, and then as
// opening the whole document would: with its first failure in archive order.
TEST(OpenWorkingKra, MembersOfOneNameFailAsTheWholeDocument) {
  // The readable member stands between two damaged ones with different errors, so the text shows
  // which of them was reported.
  const Bytes kra = craft_kra({{"l1", to_bytes("VERSION 2\nA\nB\nC\nD\n")},
                               {"ok", tile_block_bytes({{0, 0, "LZF", opaque_payload(1)}})},
                               {"l2", to_bytes("VERSION ")}});
  for (bool low : {false, true}) {
    auto lazy = open_working_kra_lazily(Bytes(kra), low);
    ASSERT_TRUE(lazy.ok());
    cpu_pool()->run([&] {
      EXPECT_TRUE(working_members_ready(*lazy, "ok").ok());
      EXPECT_TRUE(working_members_ready(*lazy, "no such member").ok());
      // Only "ok" was decoded: the damaged neighbours weren't touched, and a name that isn't in
      // the archive counts as ready without a read.
      EXPECT_EQ(lazy->member_reads(), 1u);
      const Status l2 = working_members_ready(*lazy, "l2");
      ASSERT_FALSE(l2.ok());
      // l2 was asked for, yet the error is that of l1, the first bad member in archive order.
      EXPECT_EQ(l2.error().text(), "missing DATA count");
      // The damaged members have no table in the index, and the readable one keeps its own.
      EXPECT_EQ(working_tile_index(*lazy).size(), 1u);
    });
  }
}

TEST(WorkingTileIndex, TakesTheLaterOfTwoMembersOfOneNameAndReadsTheGeometry) {
  // The header has no tile width line, so the width is expected to read as 0 while the height is
  // still taken from its own line.
  const std::string no_width = "VERSION 2\nTILEHEIGHT 32\nPIXELSIZE 4\nX\nDATA 1\n";
  const Bytes kra = crafted_zip({{"lay/twin", tile_block_bytes({{0, 0, "LZF", opaque_payload(1)}})},
                                 {"lay/twin", write_tile_block({no_width, {{64, 64, "LZF", opaque_payload(2)}}})},
                                 {"txt/twin", to_bytes("first")},
                                 {"txt/twin", to_bytes("second")}});
  auto parsed = open(kra, false);
  ASSERT_TRUE(parsed.ok()) << core_error_message(parsed.error());
  const auto index = working_tile_index(*parsed);
  // Two members named "lay/twin" make one table. Its tile at x 64 comes from the second, as does
  // the height of 32.
  ASSERT_EQ(index.size(), 1u);
  const TileTable& table = index.at("lay/twin");
  EXPECT_EQ(table.tile_width, 0);
  EXPECT_EQ(table.tile_height, 32);
  ASSERT_EQ(table.tiles.size(), 1u);
  EXPECT_EQ(table.tiles[0].x, 64);
  for (bool low : {false, true}) {
    auto p = open(kra, low);
    ASSERT_TRUE(p.ok());
    const auto first = find_working_member(*p, "txt/twin");
    ASSERT_TRUE(first);
    // Lookup of a plain member goes the other way from the tile index: the first of the name wins.
    // The list keeps both.
    EXPECT_EQ(as_text(first->bytes()), "first");
    EXPECT_EQ(list_working_members(*p), (std::vector<std::string>{"txt/twin", "txt/twin"}));
  }
}

// A tile-data block and a plain member of one name: each mode finds the same member for each question.
TEST(FindWorkingMember, LowMemoryModeReadsAgainTheMemberItFirstRead) {
  // The tile block comes first, so a lookup that stopped at the first entry with this name would
  // not reach the plain one.
  const Bytes kra = crafted_zip({{"shared", tile_block_bytes({{0, 0, "LZF", opaque_payload(1)}})},
                                 {"shared", to_bytes("plain bytes")}});
  for (bool low : {false, true}) {
    auto parsed = open(kra, low);
    ASSERT_TRUE(parsed.ok()) << core_error_message(parsed.error());
    const auto found = find_working_member(*parsed, "shared");
    ASSERT_TRUE(found) << low;
    EXPECT_EQ(as_text(found->bytes()), "plain bytes") << low;
  }
}

}  // namespace
}  // namespace ptm::test
