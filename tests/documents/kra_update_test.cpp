/*
 * Rebuilds one stored document version out of a working file that holds another, and checks member
 * by member what was copied and what was written anew. Each table case crafts a working archive,
 * stores a current and a target version and names store keys to forget; check_update forgets them
 * between setup and update, so that a needless read of the store shows as a failure. The story
 * test does the same with two fixture saves, into memory and into a file, and compares with a
 * rebuild from the store. The last test fixes the order in which tile lists are compared.
 */
#include "documents/kra_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "documents/kra_rebuild.h"
#include "documents/rebuild_test_support.h"
#include "foundation/unique_fd.h"
#include "kra/kra_test_support.h"
#include "kra/tile_codec.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLayer = "img/layers/layer1";
constexpr std::string_view kLayer2 = "img/layers/layer2";

// Both ids are string views, target first and current second, so a swap at a call compiles without
// complaint. The sink lives inside the pool job, and on an error the job hands back the error and
// drops the partly written archive.
Result<Bytes> update(Repository& repo, std::string_view target, std::string_view current, ByteView working) {
  return cpu_pool()->run([&]() -> Result<Bytes> {
    MemoryZipSink sink;
    if (auto st = update_kra_between_versions(repo, kDoc, target, current, working, sink); !st) {
      return std::move(st).error();
    }
    return sink.take();
  });
}

// Builds the version from the store without any working file, which gives the reference for the
// update. It needs the version's keys in the store, so it has to run before forget_keys.
Result<Bytes> whole(Repository& repo, std::string_view id) {
  return cpu_pool()->run([&]() -> Result<Bytes> {
    MemoryZipSink sink;
    if (auto st = write_stored_kra(repo, kDoc, id, sink); !st) return std::move(st).error();
    return sink.take();
  });
}

// The manifest merely decides whether the member exists: a name it lacks yields no keys. Positions
// are not checked against the recorded tiles, so a position without a tile still gives a key.
std::set<std::string> tile_keys(const KraManifest& manifest, std::string_view member,
                                const std::vector<std::pair<int64_t, int64_t>>& at) {
  std::set<std::string> keys;
  for (const auto& e : manifest.entries) {
    if (e.path() != member) continue;
    for (const auto& [x, y] : at) keys.insert(tile_key(kDoc, member, x, y));
  }
  return keys;
}

// The working document most cases start from: three tiles in one layer, and plain members.
TileData tile_a() { return {0, 0, "LZF", opaque_payload(1)}; }
TileData tile_b() { return {64, 0, "LZF", opaque_payload(2)}; }
TileData tile_c() { return {0, 64, "LZF", opaque_payload(3)}; }
// Same position and compression as tile_b with another payload, so a layer holding it differs from
// the base layer in exactly the tile at (64, 0).
TileData tile_b_changed() { return {64, 0, "LZF", opaque_payload(9, 50)}; }
// Lies at a position none of the other tiles use. A layer made of it alone therefore has nothing
// in common with the base layer.
TileData tile_d() { return {128, 0, "LZF", opaque_payload(4)}; }

std::vector<CraftedMember> base_members(std::vector<TileData> tiles = {tile_a(), tile_b(), tile_c()},
                                        std::string header = "") {
  // Without a header the block is built by tile_block_bytes; a given header is written as it
  // stands, which lets a case change the header and leave the tiles alone.
  Bytes layer = header.empty() ? tile_block_bytes(tiles) : write_tile_block(TileBlock{header, tiles});
  return {{"mimetype", to_bytes("application/x-krita"), true},
          {"maindoc.xml", to_bytes("<doc v='1'/>")},
          {std::string(kLayer), std::move(layer)},
          {std::string(kLayer) + ".defaultpixel", {0, 0, 0, 0}},
          {"notes.txt", to_bytes("some notes")}};
}

// Replaces the bytes in place when the name exists and appends otherwise. The position matters,
// because check_update compares the member names of the result in order.
std::vector<CraftedMember> with_member(std::vector<CraftedMember> members, const std::string& name, Bytes bytes) {
  for (auto& m : members) {
    if (m.name == name) {
      m.bytes = std::move(bytes);
      return members;
    }
  }
  members.push_back({name, std::move(bytes)});
  return members;
}

std::vector<CraftedMember> without_member(std::vector<CraftedMember> members, const std::string& name) {
  std::erase_if(members, [&](const CraftedMember& m) { return m.name == name; });
  return members;
}

// What one case sets up: the working file, the two stored versions, and what the store must not be
// asked for.
struct UpdateSetup {
  Bytes working;
  // The version the update is told the working file belongs to. Some cases pass one that does not
  // match the file, to see that the file's own bytes decide.
  ContentHash current;
  ContentHash target;
  // Keys as tile_key and entry_key build them. A key belongs here when the working file can supply
  // the bytes, so the update has no need to read it.
  std::set<std::string> forget;
};

// One member of the result: copied from the working file as it was, or written anew with this content.
struct Expect {
  // The list of expectations is ordered: entry i is compared with member i of the result.
  std::string name;
  bool copied = false;
  Bytes content = {};     // for rewritten members
  std::string from = {};  // for copied members: the working file's member, when it has another name
};

// The setup is a function because the repository exists only once check_update runs, and each case
// gets a fresh one, so forgotten keys do not leak into the next case.
struct UpdateCase {
  const char* what;
  std::function<UpdateSetup(Repository&)> setup;
  std::vector<Expect> expect;
  // When set, the update has to fail with this kind, and `expect` is not looked at.
  std::optional<CoreError::Kind> error;
};

ContentHash snapshot_members(Repository& repo, const std::vector<CraftedMember>& members) {
  return snapshot_id(repo, craft_kra(members));
}

// Restores a manifest after changing it by hand.
ContentHash edited(Repository& repo, std::string_view id, const std::function<void(KraManifest&)>& edit) {
  // The edit works on a local copy that is stored under an id of its own, so a case can use the
  // old id as the current version and the new one as the target.
  KraManifest m = manifest_of(repo, id);
  edit(m);
  return store_manifest(repo, m);
}

// The working file holds other bytes at the layer's name, while the current version records the layer
// with that member's CRC-32 and size, so the member passes for unchanged; the target changes one tile.
UpdateSetup other_bytes_at_the_layer(Repository& repo, Bytes layer_bytes) {
  const Bytes working = craft_kra(with_member(base_members(), std::string(kLayer), std::move(layer_bytes)));
  auto archive = open_kra_archive(working);
  // CRC-32 and size come from the crafted archive itself, so the edited record matches whatever
  // bytes were put there, be it "PLAIN BYTES" or a lone "VERSION 2" line.
  const auto info = archive->member_info(*archive->find_member(kLayer));
  const auto current = edited(repo, snapshot_members(repo, base_members()), [&](KraManifest& m) {
    // The tile hashes in this record stay those of the base layer. Tiles a and c thus look
    // reusable from the working file although its member does not contain them, and the update
    // finds that out only on reading the member.
    auto& t = std::get<KraEntry::Tiled>(find_entry(m, kLayer)->value);
    t.crc32 = info->crc32;
    t.size = info->size;
  });
  // Changing tile b rules out copying the layer as a whole and forces the update to look for
  // single tiles inside the working member.
  const auto target = snapshot_members(repo, base_members({tile_a(), tile_b_changed(), tile_c()}));
  return UpdateSetup{working, current, target, {}};
}

std::vector<UpdateCase> update_cases() {
  const Bytes target_block_b = tile_block_bytes({tile_a(), tile_b_changed(), tile_c()});
  // Differs from the header of the base layer and is valid for three tiles, the number given after
  // DATA.
  const std::string header_v3 = "VERSION 3\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 3\n";
  // Positions of tile_a and tile_c, the two tiles that stay the same when tile_b changes.
  const std::vector<std::pair<int64_t, int64_t>> a_c = {{0, 0}, {0, 64}};
  const std::vector<std::pair<int64_t, int64_t>> all = {{0, 0}, {64, 0}, {0, 64}};
  // Expects every base member to be copied, in the base order, save those replaced here by name. A
  // name that is no base member is dropped silently, so cases with further members push them onto
  // the result themselves.
  auto copied_except = [](std::vector<Expect> changed) {
    std::vector<Expect> out;
    for (const auto& m : base_members()) {
      auto it = std::find_if(changed.begin(), changed.end(), [&](const Expect& e) { return e.name == m.name; });
      out.push_back(it != changed.end() ? *it : Expect{m.name, true, {}});
    }
    return out;
  };
  auto others = [](Repository& repo, const ContentHash& id, std::string_view keep) {
    // Every key of the version except those of `keep`: none of them may be read.
    std::set<std::string> keys;
    for (const auto& e : manifest_of(repo, id).entries) {
      if (e.path() == keep) continue;
      if (const auto* t = std::get_if<KraEntry::Tiled>(&e.value)) {
        // A tiled member gives one key for each tile, every other member a single key by its path.
        for (const auto& tile : t->tiles) keys.insert(tile_key(kDoc, t->path, tile.x, tile.y));
      } else {
        // Keys are made of document and path and carry no version. A member whose content changed
        // has the same key in both versions, so its key must be kept out of the set or the
        // target's content would be lost too.
        keys.insert(entry_key(kDoc, e.path()));
      }
    }
    return keys;
  };

  return {
      {"only maindoc.xml differs",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         const auto target = snapshot_members(repo, with_member(base_members(), "maindoc.xml", to_bytes("<doc v='2'/>")));
         return UpdateSetup{craft_kra(base_members()), current, target, others(repo, current, "maindoc.xml")};
       },
       copied_except({{"maindoc.xml", false, to_bytes("<doc v='2'/>")}}),
       {}},
      {"the same tiles in another order",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         // The order c, a, b differs from the working file's a, b, c, yet the layer is expected as
         // a plain copy. The result then has the tiles in the working file's order, not in the
         // target's.
         const auto target = snapshot_members(repo, base_members({tile_c(), tile_a(), tile_b()}));
         return UpdateSetup{craft_kra(base_members()), current, target, others(repo, current, "")};
       },
       copied_except({}),
       {}},
      {"one tile differs",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         const auto target = snapshot_members(repo, base_members({tile_a(), tile_b_changed(), tile_c()}));
         // First spares the whole layer, then adds the keys of tiles a and c again. What remains
         // readable is the tile at (64, 0), the one that differs.
         auto forget = others(repo, current, kLayer);
         forget.merge(tile_keys(manifest_of(repo, current), kLayer, a_c));
         return UpdateSetup{craft_kra(base_members()), current, target, forget};
       },
       copied_except({{std::string(kLayer), false, target_block_b}}),
       {}},
      {"the header differs, the tiles do not",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         const auto target = snapshot_members(repo, base_members({tile_a(), tile_b(), tile_c()}, header_v3));
         // The layer has to be rewritten for its new header, but all tile keys are forgotten, so
         // the three payloads must come out of the working file.
         return UpdateSetup{craft_kra(base_members()), current, target, others(repo, current, "")};
       },
       copied_except({{std::string(kLayer), false, write_tile_block(TileBlock{header_v3, {tile_a(), tile_b(), tile_c()}})}}),
       {}},
      {"a tile whose raw flag differs is read from the store",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         const auto target = edited(repo, current, [&](KraManifest& m) {
           auto& t = std::get<KraEntry::Tiled>(find_entry(m, kLayer)->value);
           // The comparison of tile lists ignores the raw flag, so a changed flag alone would
           // leave the layer equal and copied whole. The other header forces a rewrite in which
           // the flag counts.
           t.header = header_v3;
           // This is tile_b at (64, 0). With the flag set its stored object counts as decoded
           // pixels and is expected encoded in the result, while the working file's payload would
           // have come out as it is.
           t.tiles[1].raw = true;
         });
         auto forget = others(repo, current, kLayer);
         forget.merge(tile_keys(manifest_of(repo, current), kLayer, a_c));
         return UpdateSetup{craft_kra(base_members()), current, target, forget};
       },
       copied_except({{std::string(kLayer), false,
                       write_tile_block(TileBlock{
                           header_v3,
                           {tile_a(), {64, 0, "LZF", encode_tile_payload(opaque_payload(2))}, tile_c()}})}}),
       {}},
      {"a working member changed outside the system is rebuilt whole",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         const auto target = snapshot_members(repo, base_members({tile_a(), tile_b_changed(), tile_c()}));
         TileData a_painted = tile_a();
         a_painted.data = opaque_payload(5);
         // Tile a was repainted, so the member no longer matches the CRC-32 on record and none of
         // its tiles may be trusted, not even the equal b and c. Hence every key of the layer
         // stays readable.
         return UpdateSetup{craft_kra(base_members({a_painted, tile_b(), tile_c()})), current, target,
                      others(repo, current, kLayer)};
       },
       copied_except({{std::string(kLayer), false, target_block_b}}),
       {}},
      {"an empty member, recorded with CRC-32 and size 0, is never copied",
       [=](Repository& repo) {
         const auto members = with_member(base_members(), "empty.txt", {});
         const auto id = snapshot_members(repo, members);
         // Current and target are the same id, so nothing differs between the versions. The key of
         // empty.txt must stay all the same, because that member is written anew and not copied.
         return UpdateSetup{craft_kra(members), id, id, others(repo, id, "empty.txt")};
       },
       [&] {
         auto expect = copied_except({});
         // with_member appended the empty member to the base list, so it comes last in the result.
         expect.push_back({"empty.txt", false, {}});
         return expect;
       }(),
       {}},
      {"members new to the target, missing from the working file, or dropped",
       [=](Repository& repo) {
         // ghost.txt is equal in both versions but absent from the working file, so agreement of
         // the two manifests alone is not enough for a copy.
         const auto current = snapshot_members(repo, with_member(base_members(), "ghost.txt", to_bytes("boo")));
         auto target_members = with_member(without_member(base_members(), "notes.txt"), "ghost.txt", to_bytes("boo"));
         target_members.push_back({"extra.txt", to_bytes("new")});
         const auto target = snapshot_members(repo, target_members);
         // The forgotten keys are those of the current version without ghost.txt. The key of
         // extra.txt is not among them, since only the target has that member, and notes.txt has
         // to vanish from the result.
         return UpdateSetup{craft_kra(base_members()), current, target, others(repo, current, "ghost.txt")};
       },
       {{"mimetype", true, {}},
        {"maindoc.xml", true, {}},
        {std::string(kLayer), true, {}},
        {std::string(kLayer) + ".defaultpixel", true, {}},
        {"ghost.txt", false, to_bytes("boo")},
        {"extra.txt", false, to_bytes("new")}},
       {}},
      {"reusable tiles in a member that is no tile-data block come from the store",
       [=](Repository& repo) { return other_bytes_at_the_layer(repo, to_bytes("PLAIN BYTES")); },
       copied_except({{std::string(kLayer), false, target_block_b}}),
       {}},
      {"reusable tiles in a member that starts like a block but does not parse fail the rewrite",
       [=](Repository& repo) { return other_bytes_at_the_layer(repo, to_bytes("VERSION 2\n")); },
       {},
       CoreError::MalformedTileBlock},
      // A layer added in front renumbers the members of the layers behind it.
      {"a layer renumbered by one added in front of it is copied from its old member",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         // The old name now holds an unrelated layer, while the former content moves to kLayer2.
         // Matching by name alone would find no reusable data for either.
         auto target_members = with_member(base_members(), std::string(kLayer), tile_block_bytes({tile_d()}));
         target_members.push_back({std::string(kLayer2), tile_block_bytes({tile_a(), tile_b(), tile_c()})});
         target_members.push_back({std::string(kLayer2) + ".defaultpixel", {0, 0, 0, 0}});
         const auto target = snapshot_members(repo, target_members);
         auto forget = others(repo, current, "");
         // Together the two sets cover every key of both versions except the one for tile d at
         // (128, 0) in kLayer, the one piece the working file does not hold.
         forget.merge(others(repo, target, kLayer));
         return UpdateSetup{craft_kra(base_members()), current, target, forget};
       },
       [&] {
         auto expect = copied_except({{std::string(kLayer), false, tile_block_bytes({tile_d()})}});
         // The fourth field names the working member the bytes must come from, as the result
         // carries them under a new name.
         expect.push_back({std::string(kLayer2), true, {}, std::string(kLayer)});
         expect.push_back({std::string(kLayer2) + ".defaultpixel", true, {}, std::string(kLayer) + ".defaultpixel"});
         return expect;
       }(),
       {}},
      {"a renumbered layer with one tile changed takes the other tiles from its old member",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         auto target_members = with_member(base_members(), std::string(kLayer), tile_block_bytes({tile_d()}));
         target_members.push_back({std::string(kLayer2), tile_block_bytes({tile_a(), tile_b_changed(), tile_c()})});
         const auto target = snapshot_members(repo, target_members);
         auto forget = others(repo, current, "");
         // Two tiles stay readable: tile d in kLayer and the changed tile at (64, 0) in kLayer2.
         // The payloads of a and c can be had only from the old member in the working file.
         forget.merge(tile_keys(manifest_of(repo, target), kLayer2, a_c));
         return UpdateSetup{craft_kra(base_members()), current, target, forget};
       },
       [&] {
         auto expect = copied_except({{std::string(kLayer), false, tile_block_bytes({tile_d()})}});
         expect.push_back({std::string(kLayer2), false, target_block_b});
         return expect;
       }(),
       {}},
      // After a switch the working file holds members as the version it came from recorded them: a
      // layer in that version's tile order, a note of its text.
      {"working members that the target records as they are, but the current version does not, are copied",
       [=](Repository& repo) {
         // The working file is built from the target's members and the current version from
         // others, so a comparison with the current version would reject both the layer and the
         // note.
         auto members = with_member(base_members({tile_c(), tile_a(), tile_b()}), "notes.txt", to_bytes("other notes"));
         const auto current = snapshot_members(repo, base_members());
         const auto target = snapshot_members(repo, members);
         auto forget = others(repo, current, "");
         // All keys of both versions are forgotten. The result can come about only if each working
         // member is compared with the target's record and copied.
         forget.merge(others(repo, target, ""));
         return UpdateSetup{craft_kra(members), current, target, forget};
       },
       copied_except({}),
       {}},
      {"a working file that is no archive",
       [=](Repository& repo) {
         const auto current = snapshot_members(repo, base_members());
         // Even with current and target equal the archive has to be opened for copying, so bytes
         // that are no archive must end in an error.
         return UpdateSetup{to_bytes("not a zip"), current, current, {}};
       },
       {},
       CoreError::CorruptKra},
  };
}

void check_update(const UpdateCase& c) {
  RepoDir dir;
  const UpdateSetup s = c.setup(dir.repo());
  // Has to come after the setup, which writes these keys while storing the versions, and before
  // the update, which must do without them.
  forget_keys(dir.repo(), s.forget);
  auto out = update(dir.repo(), s.target, s.current, s.working);
  if (c.error) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), *c.error) << core_error_message(out.error());
    return;
  }
  ASSERT_TRUE(out.ok()) << core_error_message(out.error());
  const auto got = archived_members(*out);
  const auto working = archived_members(s.working);
  std::vector<std::string> want_names;
  for (const auto& e : c.expect) want_names.push_back(e.name);
  // An ASSERT, since the loop below indexes c.expect by the position in `got` and relies on equal
  // lengths.
  ASSERT_EQ(member_names(got), want_names);
  for (size_t i = 0; i < got.size(); ++i) {
    const Expect& e = c.expect[i];
    if (e.copied) {
      const ArchivedMember* w = find_archived(working, e.from.empty() ? e.name : e.from);
      ASSERT_TRUE(w) << e.name;
      // Equal compressed bytes together with time and method are what tells a copy from a member
      // that was unpacked and packed again with the same content.
      EXPECT_TRUE(got[i].compressed == w->compressed) << e.name;
      EXPECT_EQ(got[i].time, w->time) << e.name;
      EXPECT_EQ(got[i].method, w->method) << e.name;
    } else {
      // old_time() is the time a copy would have brought along from the crafted archive, so
      // another time shows that the member was written anew.
      EXPECT_NE(got[i].time, old_time()) << e.name << " was copied";
      EXPECT_TRUE(got[i].content == e.content) << e.name;
    }
  }
}

TEST(UpdateKraBetweenVersions, CopiesWhatItCanProveAndRebuildsTheRest) {
  for (const auto& c : update_cases()) {
    SCOPED_TRACE(c.what);
    // A failed ASSERT leaves check_update only, so the remaining cases still run, and the trace
    // names the case that failed.
    check_update(c);
  }
}

// Two saves of one artwork: a 64 x 64 block painted on one layer in between.
TEST(UpdateKraBetweenVersions, StoryV1ToV2CopiesUnchangedMembersAndEqualsAWholeRebuild) {
  const Bytes v1 = read_all(fixture("sequence/story-v1.kra"));
  const Bytes v2 = read_all(fixture("sequence/story-v2.kra"));
  RepoDir dir;
  Repository& repo = dir.repo();
  const ContentHash id1 = snapshot_id(repo, v1);
  const KraManifest m1 = manifest_of(repo, id1);
  const ContentHash id2 = snapshot_id(repo, v2, &m1);
  const KraManifest m2 = manifest_of(repo, id2);
  // Taken before any key is forgotten, because a rebuild from the store reads every member and
  // tile of the second version.
  auto rebuilt = whole(repo, id2);
  ASSERT_TRUE(rebuilt.ok()) << core_error_message(rebuilt.error());

  // Whatever the working file provably holds must not be read from the store: members equal in both
  // versions, and the tiles of a changed layer stored unchanged at their position.
  std::map<std::string_view, const KraEntry*> old_entries;
  // The map keeps pointers into m1.entries, so m1 must not change while it is in use.
  for (const auto& e : m1.entries) old_entries[e.path()] = &e;
  std::set<std::string> forget;
  std::set<std::string> unchanged;
  size_t reused_tiles = 0;
  for (const auto& t : m2.entries) {
    const KraEntry* e = old_entries.count(t.path()) ? old_entries[t.path()] : nullptr;
    // A member the first version lacks cannot be in the working file, so its keys stay in the
    // store.
    if (!e) continue;
    if (const auto* raw = std::get_if<KraEntry::Raw>(&t.value)) {
      if (raw->blob == std::get<KraEntry::Raw>(e->value).blob) {
        unchanged.insert(raw->path);
        forget.insert(entry_key(kDoc, raw->path));
      }
    } else if (const auto* tiled = std::get_if<KraEntry::Tiled>(&t.value)) {
      // Expects a member to be of the same kind in both versions; std::get throws if a plain
      // member had become a tiled one.
      const auto& old = std::get<KraEntry::Tiled>(e->value);
      // Equal tiles in any order plus an equal header make the layer a whole copy. A layer that
      // fails this test can still lend single tiles, collected below.
      if (sorted_tile_list(old.tiles) == sorted_tile_list(tiled->tiles) && old.header == tiled->header) {
        unchanged.insert(tiled->path);
      }
      std::map<std::pair<int64_t, int64_t>, std::string> old_hash;
      for (const auto& tile : old.tiles) old_hash[{tile.x, tile.y}] = tile.hash;
      for (const auto& tile : tiled->tiles) {
        // A position new in the second version gets a default-constructed string here, which
        // equals no recorded hash, so its tile stays in the store.
        if (old_hash[{tile.x, tile.y}] != tile.hash) continue;
        forget.insert(tile_key(kDoc, tiled->path, tile.x, tile.y));
        ++reused_tiles;
      }
    }
  }
  // Without a single reused tile the fixtures would not exercise the reuse at all, and the checks
  // below would say little.
  ASSERT_GT(reused_tiles, 0u);
  forget_keys(repo, forget);

  // As the caller does it: the working file open for reading, read only in part. The copies go from
  // that file into an archive file in the kernel, or through reads into an archive in memory.
  UniqueFd working_fd(::open(fixture("sequence/story-v1.kra").c_str(), O_RDONLY | O_CLOEXEC));
  // One descriptor serves both rounds, so the update must leave it open and usable.
  ASSERT_TRUE(working_fd);
  TempDir tmp;
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "into a file" : "into memory");
    auto out = cpu_pool()->run([&]() -> Result<Bytes> {
      if (!to_file) {
        MemoryZipSink sink;
        if (auto st = update_kra_between_versions(repo, kDoc, id2, id1, working_fd.get(), sink); !st) {
          return std::move(st).error();
        }
        return sink.take();
      }
      UniqueFd file(::open((tmp / "sink.kra").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      FileZipSink sink(file.get());
      if (auto st = update_kra_between_versions(repo, kDoc, id2, id1, working_fd.get(), sink); !st) {
        return std::move(st).error();
      }
      // Read back by path while sink and descriptor are still alive, so the archive has to be
      // complete in the file when the update returns.
      return read_all(tmp / "sink.kra");
    });
    ASSERT_TRUE(out.ok()) << core_error_message(out.error());
    write_all(tmp / "out.kra", *out);
    // Has the archive judged by a tool other than the reader used in the checks below.
    EXPECT_TRUE(unzip_accepts(tmp / "out.kra"));

    const auto got = archived_members(*out);
    const auto want = archived_members(*rebuilt);
    const auto working = archived_members(v1);
    ASSERT_EQ(member_names(got), member_names(want));
    size_t copies = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].content == want[i].content) << got[i].name;
      // Content must agree for all members, but only those found unchanged above must also be
      // byte-for-byte copies of the working file's data.
      if (!unchanged.contains(got[i].name)) continue;
      const ArchivedMember* w = find_archived(working, got[i].name);
      ASSERT_TRUE(w);
      EXPECT_TRUE(got[i].compressed == w->compressed) << got[i].name;
      EXPECT_EQ(got[i].time, w->time) << got[i].name;
      ++copies;
    }
    // Guards against a run that rewrites nearly everything and still has the right content. With
    // 11 members, for example, at least 6 must be copies.
    EXPECT_GT(copies, got.size() / 2);
  }
}

TEST(SortedTileList, OrdersByPositionThenTextsAndIgnoresTheRawFlag) {
  // Three tiles share (0, 0): the hash puts the two with "a" before the one with "b", and the
  // compression then separates those two. As x counts before y, (0, 64) precedes (64, 0).
  const std::vector<TileRef> tiles = {
      {64, 0, "LZF", "b", false}, {0, 64, "LZF", "a", true}, {0, 0, "LZF", "b", false},
      {0, 0, "LZF", "a", false},  {0, 0, "", "a", false},    {-64, 0, "LZF", "z", false},
  };
  std::vector<std::tuple<int64_t, int64_t, std::string, std::string>> got;
  for (const auto& t : sorted_tile_list(tiles)) got.emplace_back(t.x, t.y, t.hash, t.compression);
  const std::vector<std::tuple<int64_t, int64_t, std::string, std::string>> want = {
      {-64, 0, "z", "LZF"}, {0, 0, "a", ""}, {0, 0, "a", "LZF"}, {0, 0, "b", "LZF"}, {0, 64, "a", "LZF"}, {64, 0, "b", "LZF"},
  };
  EXPECT_EQ(got, want);
  std::vector<TileRef> flipped = tiles;
  // Flipping each flag must change neither the order nor the equality of the lists, which is what
  // lets a layer stored as pixels count as equal to one stored encoded.
  for (auto& t : flipped) t.raw = !t.raw;
  EXPECT_EQ(sorted_tile_list(flipped), sorted_tile_list(tiles));
}

}  // namespace
}  // namespace ptm::test
