#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <cstring>

#include "documents/kra_rebuild.h"
#include "documents/manifest_cache.h"
#include "documents/working_kra.h"
#include "kra/kra_archive.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "render/diff_mask.h"
#include "render/image_cache.h"
#include "render/layer_render.h"
#include "render/rgba_image.h"
#include "store/object_reader.h"
#include "documents/rebuild_test_support.h"
#include "versions/versions_test_support.h"
#include "views/composite_preview.h"
#include "views/document_diff.h"
#include "views/file_diff_test_support.h"

namespace ptm {
namespace {

using test::fixture;
using test::read_all;

// A saved version as the comparisons read it.
struct Version {
  std::string path;
  KraManifest manifest;
};

// A working file opened for comparison.
struct Working {
  ParsedKra kra;
  DocumentSource source() const { return DocumentSource::working(kra); }
};

Working open_working(const std::filesystem::path& file, bool low_memory = false) {
  const Bytes bytes = read_all(file);
  auto kra = cpu_pool()->run([&] { return open_working_kra(bytes, low_memory); });
  EXPECT_TRUE(kra) << core_error_message(kra.error());
  return Working{kra ? std::move(*kra) : ParsedKra{}};
}

// Opened as the desktop opens it: members read as the comparison asks for them.
Working open_working_lazily(const std::filesystem::path& file, bool low_memory = false) {
  auto kra = open_working_kra_lazily(read_all(file), low_memory);
  EXPECT_TRUE(kra) << core_error_message(kra.error());
  return Working{kra ? std::move(*kra) : ParsedKra{}};
}

const LayerChange* layer_named(const FileDiff& diff, std::string_view name, std::string_view change = "") {
  for (const LayerChange& l : diff.layers)
    if (l.name == name && (change.empty() || l.change == change)) return &l;
  return nullptr;
}

// One layer's pixels drawn onto the canvas straight from its tile block, transparent elsewhere:
// the oracle for where a layer changed.
std::vector<uint32_t> layer_canvas(const std::filesystem::path& kra, const std::string& member, int64_t w, int64_t h) {
  std::vector<uint32_t> canvas(static_cast<size_t>(w * h), 0);
  const Bytes bytes = read_all(kra);
  auto block_bytes = read_kra_member(bytes, member);
  if (!block_bytes) return canvas;
  auto block = parse_tile_block(*block_bytes);
  EXPECT_TRUE(block);
  const int64_t tw = header_value(block->header, "TILEWIDTH ");
  const int64_t th = header_value(block->header, "TILEHEIGHT ");
  for (const TileData& t : block->tiles) {
    auto rgba = decode_tile_rgba(t.data, tw, th, 4);
    EXPECT_TRUE(rgba);
    for (int64_t r = 0; r < th; ++r)
      for (int64_t c = 0; c < tw; ++c) {
        const int64_t x = t.x + c, y = t.y + r;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        std::memcpy(&canvas[static_cast<size_t>(y * w + x)], rgba->data() + (r * tw + c) * 4, 4);
      }
  }
  return canvas;
}

std::optional<ChangedBox> differing_box(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t w) {
  std::optional<ChangedBox> box;
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const int64_t x = static_cast<int64_t>(i) % w, y = static_cast<int64_t>(i) / w;
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  if (x1 < 0) return box;
  return ChangedBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

class DocumentDiffTest : public test::VersionsTest {
 protected:
  // Saves the document through the project's own commit path and loads that version's manifest.
  Version save_version(const std::filesystem::path& source) {
    const Commit commit = save(source, source.filename().string());
    EXPECT_EQ(commit.files.size(), 1u);
    Repository repo = load();
    const CommittedFile& file = commit.files.at(0);
    auto manifest = load_manifest(repo, file.path, *file.content);
    EXPECT_TRUE(manifest) << core_error_message(manifest.error());
    return Version{file.path, manifest ? **manifest : KraManifest{}};
  }

  Result<FileDiff> diff(const DocumentSource& later, const KraManifest* earlier, bool images = true,
                        const LayerCallback& callback = {}) {
    Repository repo = load();
    return cpu_pool()->run([&] { return diff_document(repo, "cat.kra", "M", later, earlier, images, callback); });
  }

  FileDiff diff_ok(const DocumentSource& later, const KraManifest* earlier, bool images = true) {
    auto made = diff(later, earlier, images);
    EXPECT_TRUE(made) << core_error_message(made.error());
    return made ? std::move(*made) : FileDiff{};
  }
};

// The six saves of the story, each compared with the one before, the later side both as the saved
// version and as the working file.
TEST_F(DocumentDiffTest, TheStorySequenceGivesEachEditItsKinds) {
  std::vector<Version> versions;
  for (int n = 1; n <= 6; ++n) versions.push_back(save_version(test::story(n)));

  const char* const sides[] = {"stored later side", "working later side", "working later side read lazily"};
  for (int side = 0; side < 3; ++side) {
    std::vector<Working> working;
    for (int n = 1; n <= 6; ++n)
      working.push_back(side == 2 ? open_working_lazily(test::story(n)) : open_working(test::story(n)));
    const auto later = [&](int n) {
      return side == 0 ? DocumentSource::stored(versions[n - 1].manifest) : working[n - 1].source();
    };
    const auto pair = [&](int n) { return diff_ok(later(n), &versions[n - 2].manifest); };
    SCOPED_TRACE(sides[side]);

    {  // v1 -> v2: one layer repainted, one region around the new paint, no prev
      const FileDiff d = pair(2);
      ASSERT_EQ(d.layers.size(), 4u);
      std::vector<const LayerChange*> modified;
      for (const LayerChange& l : d.layers)
        if (l.change == "modified") modified.push_back(&l);
        else EXPECT_EQ(l.change, "unchanged") << l.name;
      ASSERT_EQ(modified.size(), 1u);
      const LayerChange& m = *modified[0];
      EXPECT_EQ(m.changes, std::vector<std::string>{"pixels"});
      EXPECT_FALSE(m.prev);
      ASSERT_EQ(m.regions.size(), 1u);
      EXPECT_TRUE(m.before && m.after && m.diff_image && m.before != m.after);
      // The region is the padded box of the pixels that really differ.
      const MaindocLayer* layer = nullptr;
      const Working w2 = open_working(test::story(2));
      auto info = parse_maindoc_info(find_working_member(w2.kra, "maindoc.xml")->bytes());
      for (const MaindocLayer& l : info->layers)
        if (std::string(layer_identity(l)) == m.id) layer = &l;
      ASSERT_TRUE(layer);
      const std::string member = layer_member_path("story", layer->filename);
      const auto box = differing_box(layer_canvas(test::story(1), member, 512, 512),
                                     layer_canvas(test::story(2), member, 512, 512), 512);
      ASSERT_TRUE(box);
      EXPECT_EQ(m.regions[0], padded_region(box->x, box->y, box->w, box->h, 512, 512));
      ASSERT_EQ(d.regions.size(), 1u);
      EXPECT_EQ(d.regions[0], m.regions[0]);
      ASSERT_TRUE(m.bounds);
      EXPECT_LE(m.bounds->x, box->x);
      EXPECT_LE(m.bounds->y, box->y);
      EXPECT_GE(m.bounds->x + m.bounds->w, box->x + box->w);
      EXPECT_GE(m.bounds->y + m.bounds->h, box->y + box->h);
      EXPECT_TRUE(d.before_image && d.after_image && d.diff_image);
      // The change mask is that of the two layer pictures' PNGs, however the call had their pixels.
      Repository repo = load();
      ObjectMemo memo;
      const auto png_of = [&](const Version& v) {
        auto render = cpu_pool()->run([&] {
          return render_stored_layer(repo, v.path, v.manifest.entries, "story", layer->filename, 512, 512,
                                     layer->offset, memo);
        });
        EXPECT_TRUE(render && *render);
        if (!render || !*render) return Bytes{};
        if ((*render)->png) return *(*render)->png;
        return read_cached_png(image_cache_folder(repo.repo_dir()), (*render)->key).value_or(Bytes{});
      };
      const auto mask = cpu_pool()->run([&] { return make_diff_mask(png_of(versions[0]), png_of(versions[1]), 0); });
      ASSERT_TRUE(mask);
      EXPECT_EQ(m.diff_image, svg_image_fragment(512, 512, png_data_uri(mask->png)));
      EXPECT_EQ(m.diff_outline, mask->outline);
    }
    {  // v2 -> v3: a new layer on top, with a region around its paint and no kinds
      const FileDiff d = pair(3);
      const LayerChange* h = layer_named(d, "Highlights");
      ASSERT_TRUE(h);
      EXPECT_EQ(h->change, "added");
      EXPECT_TRUE(h->changes.empty());
      EXPECT_FALSE(h->before);
      EXPECT_TRUE(h->after);
      EXPECT_EQ(h->regions.size(), 1u);
      EXPECT_EQ(d.layers.back().name, "Highlights");  // the top of the stack comes last
    }
    {  // v3 -> v4: a layer removed, another renamed
      std::vector<std::string> order;
      std::mutex m;
      Repository repo = load();
      const DocumentSource l4 = later(4);
      auto made = cpu_pool()->run([&] {
        return diff_document(repo, "cat.kra", "M", l4, &versions[2].manifest, true, [&](LayerChange c) {
          std::lock_guard lock(m);
          order.push_back(c.name + ":" + c.change);
        });
      });
      ASSERT_TRUE(made) << core_error_message(made.error());
      const FileDiff& d = *made;
      ASSERT_EQ(d.layers.size(), 5u);
      EXPECT_EQ(d.layers.front().name, "Lineart");  // removed layers lead the bottom-first list
      EXPECT_EQ(d.layers.front().change, "removed");
      EXPECT_TRUE(d.layers.front().before);
      EXPECT_FALSE(d.layers.front().after);
      ASSERT_EQ(order.size(), 5u);
      EXPECT_EQ(order.back(), "Lineart:removed");  // and reach the callback last
      const LayerChange* flats = layer_named(d, "Flats");
      ASSERT_TRUE(flats);
      EXPECT_NE(std::find(flats->changes.begin(), flats->changes.end(), "renamed"), flats->changes.end());
      ASSERT_TRUE(flats->prev);
      EXPECT_EQ(flats->prev->name, "Colour");
    }
    {  // v4 -> v5: opacity and blend of one layer, visibility of another, each with prev
      const FileDiff d = pair(5);
      const LayerChange* h = layer_named(d, "Highlights");
      ASSERT_TRUE(h && h->prev);
      EXPECT_EQ(h->changes, (std::vector<std::string>{"opacity", "blend"}));
      EXPECT_EQ(h->opacity, 39);
      EXPECT_EQ(h->blend_mode, "overlay");
      EXPECT_EQ(h->prev->opacity, 100);
      EXPECT_EQ(h->prev->blend_op, "normal");
      int hidden = 0;
      for (const LayerChange& l : d.layers) {
        if (l.changes != std::vector<std::string>{"visibility"}) continue;
        ++hidden;
        ASSERT_TRUE(l.prev);
        EXPECT_TRUE(l.prev->visible);
        EXPECT_FALSE(l.visible);
        EXPECT_EQ(l.before, l.after);  // same picture on both sides
      }
      EXPECT_EQ(hidden, 1);
      EXPECT_TRUE(d.regions.empty());
    }
    {  // v5 -> v6: Flats raised above Highlights; the longest kept run leaves Highlights as the one moved
      const FileDiff d = pair(6);
      std::set<std::string> moved;
      for (const LayerChange& l : d.layers)
        if (std::find(l.changes.begin(), l.changes.end(), "moved") != l.changes.end()) moved.insert(l.name);
      EXPECT_EQ(moved, std::set<std::string>{"Highlights"});
    }
  }
}

TEST_F(DocumentDiffTest, SceneWorkingFileAgainstItsSavedVersion) {
  const Version saved = save_version(fixture("layers/scene-saved.kra"));
  const Working working = open_working(fixture("layers/scene-working.kra"));
  const FileDiff d = diff_ok(working.source(), &saved.manifest);
  std::map<std::string, std::string> states;
  for (const LayerChange& l : d.layers) {
    std::string kinds;
    for (const std::string& k : l.changes) kinds += "," + k;
    states[l.name] = l.change + kinds;
  }
  // Hill went to the top; the kept run Hill, Tree, Background is the longest, so Sky is the one
  // that changed place among its siblings.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"Background", "unchanged"},
                                                        {"Cloud", "removed"},
                                                        {"Hill", "unchanged"},
                                                        {"Sky", "modified,moved"},
                                                        {"Sun", "added"},
                                                        {"Tree", "modified,pixels"}}));
  const LayerChange* tree = layer_named(d, "Tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->regions.size(), 1u);
  EXPECT_TRUE(tree->diff_image);
}

// The whole-document pictures of a comparison are those of the stored PNGs: the saved version's
// composite as its rebuilt PNG made fit for preview, the highlight as the mask of the two PNGs;
// the same whether the cache starts empty, holds everything, or holds one side's picture only
// (the highlight then reads that side itself).
TEST_F(DocumentDiffTest, CompositePicturesAreThoseOfTheStoredPngs) {
  const Version v1 = save_version(test::story(1));
  const Version v2 = save_version(test::story(2));
  const Working w2 = open_working(test::story(2));
  Repository repo = load();
  const auto stored_png = [&](const Version& v) {
    auto png = cpu_pool()->run([&] { return read_stored_member(repo, v.path, v.manifest, "mergedimage.png"); });
    EXPECT_TRUE(png && *png);
    return png && *png ? **png : Bytes{};
  };
  const Bytes earlier = stored_png(v1);
  const Bytes working = *read_kra_member(read_all(test::story(2)), "mergedimage.png");
  const auto fragment = [](ByteView png) { return svg_image_fragment(512, 512, png_data_uri(png)); };
  const Bytes earlier_fit = cpu_pool()->run([&] { return normalize_composite_png(earlier); });
  for (const bool stored_later : {true, false}) {
    SCOPED_TRACE(stored_later ? "stored later side" : "working later side");
    const Bytes later = stored_later ? stored_png(v2) : working;
    const Bytes later_fit = cpu_pool()->run([&] { return normalize_composite_png(later); });
    const auto mask = cpu_pool()->run([&] { return make_diff_mask(earlier, later, 16); });
    ASSERT_TRUE(mask);
    const DocumentSource later_source = stored_later ? DocumentSource::stored(v2.manifest) : w2.source();
    const auto expect_pictures = [&] {
      const FileDiff d = diff_ok(later_source, &v1.manifest);
      EXPECT_EQ(d.before_image, fragment(earlier_fit));
      EXPECT_EQ(d.after_image, fragment(later_fit));
      EXPECT_EQ(d.diff_image, fragment(mask->png));
      EXPECT_EQ(d.diff_outline, mask->outline);
    };
    for (int run = 0; run < 2; ++run) {  // made, then found in the cache
      SCOPED_TRACE(run == 0 ? "made" : "cached");
      expect_pictures();
    }
    for (const bool earlier_cached : {true, false}) {
      SCOPED_TRACE(earlier_cached ? "only the earlier picture cached" : "only the later picture cached");
      std::filesystem::remove_all(image_cache_folder(repo.repo_dir()));
      const auto made = cpu_pool()->run([&] {
        return earlier_cached ? composite_preview(repo, v1.path, find_merged_image_entry(v1.manifest), v1.manifest)
                              : source_composite_preview(repo, v1.path, later_source);
      });
      ASSERT_TRUE(made && *made);
      expect_pictures();
    }
  }
}

TEST_F(DocumentDiffTest, AFirstVersionGivesEveryLayerAdded) {
  const Working w = open_working(test::story(3));
  std::mutex m;
  std::map<std::string, int> calls;
  std::set<std::thread::id> threads;
  bool all_on_workers = true;
  Repository repo = load();
  const DocumentSource source = w.source();
  auto made = cpu_pool()->run([&] {
    return diff_document(repo, "cat.kra", "A", source, nullptr, true, [&](LayerChange c) {
      std::lock_guard lock(m);
      ++calls[c.id];
      threads.insert(std::this_thread::get_id());
      all_on_workers = all_on_workers && on_cpu_pool_worker();
    });
  });
  ASSERT_TRUE(made) << core_error_message(made.error());
  ASSERT_EQ(made->layers.size(), 5u);
  for (const LayerChange& l : made->layers) {
    EXPECT_EQ(l.change, "added") << l.name;
    EXPECT_FALSE(l.before);
    EXPECT_TRUE(l.after);
    EXPECT_FALSE(l.diff_image);
    EXPECT_TRUE(l.regions.empty());
    EXPECT_EQ(calls[l.id], 1) << l.name;
  }
  EXPECT_EQ(calls.size(), 5u);
  EXPECT_TRUE(all_on_workers);
  EXPECT_FALSE(made->before_image);
  EXPECT_FALSE(made->diff_image);
  EXPECT_TRUE(made->after_image);
  EXPECT_TRUE(made->regions.empty());
}

// A tile object of the earlier version that cannot be read fails the render of the repainted layer,
// and with it the whole call; the records already sent stay with the receiver.
TEST_F(DocumentDiffTest, OneLayerFailureFailsTheCall) {
  const Version v1 = save_version(test::story(1));
  const Version v2 = save_version(test::story(2));
  // Point the first tile of every tiled member of the earlier version at content that was never stored.
  KraManifest broken = v1.manifest;
  for (KraEntry& e : broken.entries)
    if (auto* t = std::get_if<KraEntry::Tiled>(&e.value); t && !t->tiles.empty()) t->tiles[0].hash = std::string(64, '0');
  std::mutex m;
  std::vector<LayerChange> got;
  auto made = diff(DocumentSource::stored(v2.manifest), &broken, true, [&](LayerChange c) {
    std::lock_guard lock(m);
    got.push_back(std::move(c));
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), CoreError::ObjectMissing) << core_error_message(made.error());
  std::set<std::string> ids;
  for (const LayerChange& c : got) {
    EXPECT_TRUE(ids.insert(c.id).second);
    EXPECT_FALSE(c.change.empty());
  }
  EXPECT_LT(got.size(), 4u);
}

TEST_F(DocumentDiffTest, ASecondIdenticalComparisonIsAnsweredFromTheCache) {
  const Version v1 = save_version(test::story(1));
  const Version v2 = save_version(test::story(2));
  const DocumentSource later = DocumentSource::stored(v2.manifest);
  const FileDiff first = diff_ok(later, &v1.manifest);
  const uint64_t renders = layer_renders_made(), reads = memo_store_reads();
  const FileDiff second = diff_ok(later, &v1.manifest);
  EXPECT_EQ(layer_renders_made() - renders, 0u);
  // Only the tile comparison reads again: the candidate tiles of the repainted layer, nothing for pictures.
  const uint64_t second_reads = memo_store_reads() - reads;
  Repository repo = load();
  ObjectMemo memo;
  const uint64_t before_tiles = memo_store_reads();
  LayerPathMap paths;
  cpu_pool()->run([&] {
    return compare_layer_tiles(repo, "cat.kra", DocumentSource::stored(v1.manifest), later, paths, 512, 512, memo);
  });
  EXPECT_EQ(second_reads, memo_store_reads() - before_tiles);
  ASSERT_EQ(first.layers.size(), second.layers.size());
  for (size_t i = 0; i < first.layers.size(); ++i) EXPECT_EQ(first.layers[i], second.layers[i]);

  // A pair whose tiles are all equal reads no tile object at all the second time.
  const Version v4 = save_version(test::story(4));
  const Version v5 = save_version(test::story(5));
  diff_ok(DocumentSource::stored(v5.manifest), &v4.manifest);
  const uint64_t renders5 = layer_renders_made(), reads5 = memo_store_reads();
  diff_ok(DocumentSource::stored(v5.manifest), &v4.manifest);
  EXPECT_EQ(layer_renders_made() - renders5, 0u);
  EXPECT_EQ(memo_store_reads() - reads5, 0u);
}

// Members compared as the layers ask for them, from many threads at once and some twice: each is
// compared once, and the whole equals the comparison made in one go.
TEST_F(DocumentDiffTest, TilesComparedMemberByMemberEqualTheWholeComparison) {
  const Version saved = save_version(fixture("layers/scene-saved.kra"));
  const Working working = open_working(fixture("layers/scene-working.kra"));
  const DocumentSource earlier = DocumentSource::stored(saved.manifest);
  Repository repo = load();
  LayerPathMap paths;
  std::vector<std::string> members;
  for (const auto& [path, table] : source_tile_index(working.source())) members.emplace_back(path);
  ASSERT_GT(members.size(), 2u);
  members.push_back("no/such/member");
  auto info = parse_maindoc_info(find_working_member(working.kra, "maindoc.xml")->bytes());
  ASSERT_TRUE(info);
  const int64_t w = info->width, h = info->height;

  ObjectMemo whole_memo;
  const TileComparison whole = cpu_pool()->run([&] {
    return compare_layer_tiles(repo, "cat.kra", earlier, working.source(), paths, w, h, whole_memo);
  });
  ASSERT_FALSE(whole.changed_layers.empty());

  ObjectMemo memo;
  const uint64_t before_run = memo_store_reads();
  TileComparisonRun run(repo, "cat.kra", earlier, working.source(), paths, w, h, memo);
  std::vector<std::optional<ChangedBox>> asked(members.size() * 4);
  cpu_pool()->run([&] {
    tbb::parallel_for(size_t{0}, asked.size(), [&](size_t i) { asked[i] = run.changed_box(members[i % members.size()]); });
  });
  const TileComparison finished = cpu_pool()->run([&] { return run.finish(); });
  // Nothing read that the whole comparison did not read. (Counting reads would not do: two members
  // that share a tile object may both miss it in the memo at the same moment and both read it.)
  EXPECT_LE(memo.size(), whole_memo.size());
  EXPECT_GT(memo_store_reads() - before_run, 0u);
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& member = members[i % members.size()];
    const auto it = whole.changed_boxes.find(member);
    EXPECT_EQ(asked[i], it == whole.changed_boxes.end() ? std::nullopt : std::optional<ChangedBox>(it->second))
        << member;
  }
  EXPECT_EQ(finished.changed_layers, whole.changed_layers);
  EXPECT_EQ(finished.changed_boxes, whole.changed_boxes);
  ASSERT_TRUE(finished.region && whole.region);
  EXPECT_EQ(*finished.region, *whole.region);
}

TEST_F(DocumentDiffTest, WithoutImagesNoLayerIsRendered) {
  const Version v1 = save_version(test::story(1));
  const Working w2 = open_working(test::story(2));
  const uint64_t renders = layer_renders_made();
  const FileDiff d = diff_ok(w2.source(), &v1.manifest, false);
  EXPECT_EQ(layer_renders_made() - renders, 0u);
  int modified = 0;
  for (const LayerChange& l : d.layers) {
    EXPECT_FALSE(l.before || l.after || l.before_thumb || l.after_thumb || l.diff_image || l.diff_outline) << l.name;
    if (l.change != "modified") continue;
    ++modified;
    EXPECT_EQ(l.changes, std::vector<std::string>{"pixels"});
    EXPECT_EQ(l.regions.size(), 1u);
    EXPECT_TRUE(l.bounds);
  }
  EXPECT_EQ(modified, 1);
  EXPECT_EQ(d.regions.size(), 1u);
  EXPECT_TRUE(d.after_image);  // composites are made in both modes
}

TEST_F(DocumentDiffTest, LowMemoryWorkingFileGivesTheSameRecords) {
  const Version v1 = save_version(test::story(1));
  const Working normal = open_working(test::story(2));
  const Working low = open_working(test::story(2), true);
  const uint64_t before_cold = low.kra.member_reads();
  const FileDiff b = diff_ok(low.source(), &v1.manifest);
  const uint64_t cold_reads = low.kra.member_reads() - before_cold;
  // Then found in the cache: a layer's picture is found without reading its member again.
  const FileDiff again = diff_ok(low.source(), &v1.manifest);
  const uint64_t warm_reads = low.kra.member_reads() - before_cold - cold_reads;
  const FileDiff a = diff_ok(normal.source(), &v1.manifest);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  ASSERT_EQ(a.layers.size(), again.layers.size());
  size_t pictured = 0;
  for (size_t i = 0; i < a.layers.size(); ++i) {
    EXPECT_EQ(a.layers[i], b.layers[i]) << a.layers[i].name;
    EXPECT_EQ(a.layers[i], again.layers[i]) << a.layers[i].name;
    pictured += a.layers[i].after.has_value();
  }
  ASSERT_GT(pictured, 0u);
  EXPECT_GE(cold_reads - warm_reads, pictured);
}

// A working file read member by member fails a comparison as opening it whole would have failed:
// with the file's first failure in archive order, whether a layer names the bad member or not.
TEST_F(DocumentDiffTest, AWorkingFileReadLazilyFailsAsOpeningItWhole) {
  const Version v1 = save_version(test::story(1));
  const auto members = test::members_of(test::story(2));
  std::string layer_member;
  for (const auto& [name, bytes] : members.bytes)
    if (layer_member.empty() && name.find("/layers/") != std::string::npos && is_tile_data_block(bytes))
      layer_member = name;
  ASSERT_FALSE(layer_member.empty());
  auto info = parse_maindoc_info(members.bytes.at("maindoc.xml"));
  ASSERT_TRUE(info);
  std::string bad_layer;
  for (const MaindocLayer& l : info->layers)
    if (layer_member_path(info->name, l.filename) == layer_member) bad_layer = l.name;
  ASSERT_FALSE(bad_layer.empty());
  const Bytes bad_block = to_bytes("VERSION 2\nA\nB\nC\nD\n");
  struct Case {
    const char* what;
    std::vector<test::CraftedMember> added;
    std::string without;
  };
  const Case cases[] = {
      {"a layer's own member", {{layer_member, bad_block}}, layer_member},
      {"a member no layer names", {{"story/layers/stray", bad_block}}, ""},
      {"both: the layer's, first in the archive",
       {{layer_member, to_bytes("VERSION ")}, {"story/layers/stray", bad_block}},
       layer_member},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes kra = test::with_members(test::story(2), c.added, c.without);
    auto whole = cpu_pool()->run([&] { return open_working_kra(kra, false); });
    ASSERT_FALSE(whole);
    for (bool low : {false, true}) {
      auto lazy = open_working_kra_lazily(Bytes(kra), low);
      ASSERT_TRUE(lazy);
      std::mutex m;
      std::set<std::string> sent;
      auto made = diff(DocumentSource::working(*lazy), &v1.manifest, true, [&](LayerChange r) {
        std::lock_guard lock(m);
        sent.insert(r.name);
      });
      ASSERT_FALSE(made);
      // No record is made of a layer whose member could not be read.
      if (!c.without.empty()) {
        EXPECT_FALSE(sent.contains(bad_layer));
      }
      EXPECT_EQ(made.error().kind(), whole.error().kind());
      EXPECT_EQ(core_error_message(made.error()), core_error_message(whole.error()));
    }
  }
}

TEST_F(DocumentDiffTest, ALaterStateWithoutMaindocFails) {
  const Bytes kra = test::craft_kra({{"mergedimage.png", to_bytes("x")}});
  auto parsed = cpu_pool()->run([&] { return open_working_kra(kra, false); });
  ASSERT_TRUE(parsed);
  auto made = diff(DocumentSource::working(*parsed), nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(core_error_message(made.error()), "corrupted or unreadable .kra archive: no maindoc.xml");
}

}  // namespace
}  // namespace ptm

namespace ptm {
namespace {

// Once one layer of a parallel run failed, the renders still running stop at their next tile.
TEST_F(DocumentDiffTest, ARaisedStopEndsARenderBeforeItsNextTile) {
  const Version v1 = save_version(test::story(1));
  Repository repo = load();
  ObjectMemo memo;
  std::atomic<bool> stop{true};
  const uint64_t reads = memo_store_reads(), renders = layer_renders_made();
  auto made = cpu_pool()->run([&] {
    return render_stored_layer(repo, v1.path, v1.manifest.entries, "story", "layer2", 512, 512, LayerOffset{}, memo, &stop);
  });
  EXPECT_FALSE(made);
  EXPECT_EQ(memo_store_reads() - reads, 0u);
  EXPECT_EQ(layer_renders_made() - renders, 1u);  // begun, then stopped
  stop = false;
  auto again = cpu_pool()->run([&] {
    return render_stored_layer(repo, v1.path, v1.manifest.entries, "story", "layer2", 512, 512, LayerOffset{}, memo, &stop);
  });
  ASSERT_TRUE(again) << core_error_message(again.error());
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace ptm

namespace ptm {
namespace {

// Story v1 with the Colour layer's offset in maindoc.xml changed, as Krita writes a dragged layer:
// its tiles stay as they were.
Bytes story_with_colour_at(int64_t x, int64_t y) {
  const test::Members members = test::members_of(test::story(1));
  std::vector<test::CraftedMember> crafted;
  for (const std::string& name : members.order) {
    Bytes bytes = members.bytes.at(name);
    if (name == "maindoc.xml") {
      std::string text(bytes.begin(), bytes.end());
      const size_t start = text.rfind("<layer ", text.find("name=\"Colour\""));
      for (const auto& [axis, value] : {std::pair{std::string("x"), x}, std::pair{std::string("y"), y}}) {
        const std::string zero = " " + axis + "=\"0\"";
        const size_t at = text.find(zero, start);
        EXPECT_LT(at, text.find('>', start));
        text.replace(at, zero.size(), " " + axis + "=\"" + std::to_string(value) + "\"");
      }
      bytes = to_bytes(text);
    }
    crafted.push_back({name, std::move(bytes)});
  }
  return test::craft_kra(crafted);
}

// The layer's pixels as they show on the canvas: its tiles moved by its offset.
std::vector<uint32_t> shown_at(const std::vector<uint32_t>& at_origin, int64_t dx, int64_t dy, int64_t w, int64_t h) {
  std::vector<uint32_t> out(at_origin.size(), 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const int64_t sx = x - dx, sy = y - dy;
      if (sx >= 0 && sy >= 0 && sx < w && sy < h) out[static_cast<size_t>(y * w + x)] = at_origin[static_cast<size_t>(sy * w + sx)];
    }
  return out;
}

// A dragged layer is compared where it shows: its region holds its old and its new place, and so
// does the document's, whether it moved by whole tiles or not, or lay moved already before.
TEST_F(DocumentDiffTest, ALayerDraggedAcrossTheCanvasIsComparedWhereItShows) {
  const Version v1 = save_version(test::story(1));
  const std::vector<uint32_t> colour = layer_canvas(test::story(1), "story/layers/layer2", 512, 512);
  struct Case {
    const char* what;
    int64_t before_x, before_y, x, y;
  };
  const Case cases[] = {
      {"by 40 pixels to the right", 0, 0, 40, 0},
      {"by whole tiles, up and to the right", 0, 0, 64, -128},
      {"by an odd amount both ways", 0, 0, -37, 23},
      {"back from an earlier drag", 40, 0, 0, 0},
      {"between two drags", 40, 0, 40, 7},
      {"not at all, drawn moved in both", 40, 0, 40, 0},
  };
  const std::filesystem::path file = app_.path() / "story-moved.kra";
  test::write_all(file, story_with_colour_at(40, 0));
  const Version moved_before = save_version(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.before_y == 0 && (c.before_x == 0 || c.before_x == 40));
    const KraManifest* earlier = c.before_x == 0 ? &v1.manifest : &moved_before.manifest;
    auto parsed = cpu_pool()->run([&] { return open_working_kra(story_with_colour_at(c.x, c.y), false); });
    ASSERT_TRUE(parsed);
    const auto want = differing_box(shown_at(colour, c.before_x, c.before_y, 512, 512),
                                    shown_at(colour, c.x, c.y, 512, 512), 512);
    for (const bool images : {true, false}) {
      const FileDiff d = diff_ok(DocumentSource::working(*parsed), earlier, images);
      for (const LayerChange& l : d.layers) {
        if (l.name != "Colour") {
          EXPECT_EQ(l.change, "unchanged") << l.name;
          continue;
        }
        if (!want) {
          EXPECT_EQ(l.change, "unchanged");
          EXPECT_TRUE(l.regions.empty());
          continue;
        }
        EXPECT_EQ(l.changes, std::vector<std::string>{"pixels"});
        const Region region = padded_region(want->x, want->y, want->w, want->h, 512, 512);
        EXPECT_EQ(l.regions, std::vector<Region>{region});
        EXPECT_EQ(d.regions, std::vector<Region>{region});
        if (images) {
          EXPECT_TRUE(l.before && l.after && l.before != l.after);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ptm
