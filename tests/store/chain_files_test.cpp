/*
 * Covers the two halves of rewriting a chain folder: scan_chain_files merges the shard files and
 * the cache into one map, and rewrite_shards writes such a map back and removes files no longer
 * needed. The scan also returns the set of files it decoded, and the tests pass that set on to the
 * rewrite, so a scan has to come first. Files that appear between the two steps, or that could not
 * be read, must survive in some form. Failing writes are forced by putting a directory or a plain
 * file where the code needs the path.
 */
#include "store/chain_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "foundation/files.h"
#include "records/chain_shard_file.h"
#include "store/object_key.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::write_all;

const std::string kManifest = "kra:art.kra:manifest";
const std::string kMaindoc = "kra:art.kra:entry:maindoc.xml";
const std::string kMerged = "kra:art.kra:entry:mergedimage.png";
const std::string kTile1 = "kra:art.kra:tile:layers/layer1:0,0";
const std::string kTile2 = "kra:art.kra:tile:layers/layer2:0,64";
// Both the manifest and the entry keys belong to this shard, while each layer's tiles have their
// own.
const std::string kDocShard = "art.kra";
const std::string kLayer1 = "kra:art.kra:tile:layers/layer1";
const std::string kLayer2 = "kra:art.kra:tile:layers/layer2";

ObjectVersion full(char c) { return {std::string(64, c), std::nullopt, 0}; }
// The depth is fixed at 1, so a base in these tests is meant to be a full version.
ObjectVersion patch(char c, char base) { return {std::string(64, c), std::string(64, base), 1}; }

class ChainFiles : public ::testing::Test {
 protected:
  // Creates the folder after the cache has its path. Members are constructed in declaration order,
  // so dir_ and chains_ have to stay above cache_.
  ChainFiles() : chains_(dir_ / "chains"), cache_(chains_) { fs::create_directory(chains_); }

  fs::path path_of(const std::string& shard_key) const { return shard_file_path(chains_, shard_key); }
  void write(const std::string& shard_key, const ChainShard& shard) {
    ASSERT_TRUE(write_shard(path_of(shard_key), shard));
  }
  // Lists every entry by name, temporary files and directories included, so tests notice leftovers
  // as well as shards.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(chains_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string name_of(const std::string& shard_key) const { return path_of(shard_key).filename().string(); }

  test::TempDir dir_;
  fs::path chains_;
  ChainCache cache_;
};

TEST_F(ChainFiles, AnEmptyOrMissingFolderScansToTheCacheAlone) {
  EXPECT_TRUE(scan_chain_files(cache_).chains.empty());
  // A missing folder is treated like an empty one: the scan gives just what the cache holds and
  // reports no decoded file.
  fs::remove(chains_);
  cache_.record_version(kTile1, full('a'));
  const ChainScan scan = scan_chain_files(cache_);
  EXPECT_EQ(scan.chains, (ChainShard{{kTile1, {full('a')}}}));
  EXPECT_TRUE(scan.decoded_files.empty());
}

TEST_F(ChainFiles, AKeysOwnFileComesFirstAndOlderLayoutFilesAddWhatItLacks) {
  // The document-level file of the earlier layout still holds tile chains.
  write(kDocShard, {{kManifest, {full('m')}}, {kTile1, {full('a'), full('x')}}, {kTile2, {full('p'), full('p')}}});
  // For kTile1 this file gives a, b and the document file then adds only x, since a is already
  // there. kTile2 has no file of its own, and its doubled p from the document file is reduced to
  // one.
  write(kLayer1, {{kTile1, {full('a'), full('b')}}});
  write_all(chains_ / "cafe.bin.corrupt-2024-01-01T00-00-00Z", "old damage");
  write_all(chains_ / "beef.tmp", "half written");
  write_all(chains_ / "dead.bin", "not a shard");
  const ChainScan scan = scan_chain_files(cache_);
  EXPECT_EQ(scan.chains, (ChainShard{{kManifest, {full('m')}},
                                      {kTile1, {full('a'), full('b'), full('x')}},
                                      {kTile2, {full('p')}}}));
  // The damaged, temporary and set-aside files are left out, which matters because a rewrite
  // removes files on the strength of this set.
  EXPECT_EQ(scan.decoded_files, (std::set<fs::path>{path_of(kDocShard), path_of(kLayer1)}));
}

TEST_F(ChainFiles, TheCachesChainWinsOverTheFiles) {
  write(kLayer1, {{kTile1, {full('a'), full('b'), full('c')}}});
  write(kDocShard, {{kManifest, {full('m')}}});
  ASSERT_TRUE(cache_.versions_of(kTile1));
  // Recording loads the file's chain first and appends to it, so the cache holds m, n while the
  // file still has only m.
  cache_.record_version(kManifest, full('n'));
  const ChainScan scan = scan_chain_files(cache_);
  EXPECT_EQ(scan.chains.at(kTile1), (Chain{full('a'), full('b'), full('c')}));
  EXPECT_EQ(scan.chains.at(kManifest), (Chain{full('m'), full('n')}));

  // A chain only the cache knows (shorter than the file's) replaces the file's.
  ChainCache other(chains_);
  // The replaced shard holds a single version and the file three. Getting only z back shows that a
  // cached chain is not merged with the file's, so a version dropped from the cache does not
  // return.
  other.replace_shards({{kLayer1, {{kTile1, {full('z')}}}}});
  EXPECT_EQ(scan_chain_files(other).chains.at(kTile1), (Chain{full('z')}));
}

TEST_F(ChainFiles, ARewriteWritesEachShardAndRemovesOnlyWhatTheScanRead) {
  write(kDocShard, {{kManifest, {full('m')}}, {kTile1, {full('a')}}});
  write("kra:gone.kra:manifest", {{"kra:gone.kra:manifest", {full('g')}}});
  fs::create_directory(chains_ / "0123456789abcdef.bin");  // cannot be read: never scanned
  // Taken before the next files are written, so the set contains the document file and gone.kra's
  // but neither late.kra's nor the garbage.
  const ChainScan scan = scan_chain_files(cache_);
  // Written after the scan: its chains never reached the map.
  write("kra:late.kra:manifest", {{"kra:late.kra:manifest", {full('l')}}});
  write_all(chains_ / "feedfeedfeedfeed.bin", "garbage");
  write_all(chains_ / "x.tmp", "temp");
  // Leaves the cache with an unwritten change, so the dirty count of 0 after the rewrite means
  // something.
  cache_.record_version(kMaindoc, full('d'));

  // Covers three shards: three keys go to the document's file and one tile to each layer's,
  // although only the document file existed before.
  ChainShard keep{{kManifest, {full('m')}}, {kMaindoc, {full('d')}}, {kMerged, {full('e')}},
                  {kTile1, {full('a'), patch('b', 'a')}}, {kTile2, {full('t')}}};
  ASSERT_TRUE(rewrite_shards(cache_, keep, scan.decoded_files));

  EXPECT_EQ(decode_shard_file(path_of(kDocShard)),
            (ChainShard{{kManifest, {full('m')}}, {kMaindoc, {full('d')}}, {kMerged, {full('e')}}}));
  EXPECT_EQ(decode_shard_file(path_of(kLayer1)), (ChainShard{{kTile1, {full('a'), patch('b', 'a')}}}));
  EXPECT_EQ(decode_shard_file(path_of(kLayer2)), (ChainShard{{kTile2, {full('t')}}}));
  const auto left = names();
  EXPECT_FALSE(left.contains(name_of("kra:gone.kra:manifest")));  // scanned and not kept
  EXPECT_TRUE(left.contains(name_of("kra:late.kra:manifest")));
  EXPECT_TRUE(left.contains("0123456789abcdef.bin"));
  EXPECT_TRUE(left.contains("x.tmp"));
  // Garbage that came after the scan is renamed, not deleted: the loop below finds it under its
  // old name with a suffix and a time.
  EXPECT_FALSE(left.contains("feedfeedfeedfeed.bin"));
  size_t set_aside = 0;
  for (const auto& name : left)
    if (std::regex_match(name, std::regex(R"(feedfeedfeedfeed\.bin\.corrupt-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)"))) ++set_aside;
  EXPECT_EQ(set_aside, 1u);
  // Three written shards, late.kra's file, the unreadable directory, x.tmp and the renamed garbage
  // make seven.
  EXPECT_EQ(left.size(), 7u);

  EXPECT_EQ(cache_.dirty_shard_count(), 0u);
  EXPECT_EQ(cache_.versions_of(kTile1), (Chain{full('a'), patch('b', 'a')}));
  // The file the scan never read still holds its chains.
  ChainShard now = keep;
  // The kept map alone would not match, because a new scan reads late.kra's file as well.
  now["kra:late.kra:manifest"] = {full('l')};
  EXPECT_EQ(scan_chain_files(cache_).chains, now);
}

TEST_F(ChainFiles, RewritingAnEmptyMapRemovesEveryScannedFile) {
  write(kDocShard, {{kManifest, {full('m')}}});
  write(kLayer1, {{kTile1, {full('a')}}});
  // Loads a shard into the cache on purpose. If the rewrite did not replace the cache's content,
  // the last scan would bring this chain back although its file is gone.
  ASSERT_TRUE(cache_.versions_of(kTile1));
  const ChainScan scan = scan_chain_files(cache_);
  ASSERT_TRUE(rewrite_shards(cache_, {}, scan.decoded_files));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(scan_chain_files(cache_).chains.empty());
}

// Tile shards go first: a failing document-level write leaves them written, removes nothing and
// leaves the cache as it was.
TEST_F(ChainFiles, AFailedWriteRemovesNothingAndKeepsTheCache) {
  write("kra:gone.kra:manifest", {{"kra:gone.kra:manifest", {full('g')}}});
  cache_.record_version(kManifest, full('m'));
  // The scan decodes gone.kra's file and keep does not contain it, so a rewrite that succeeded
  // would remove it.
  const ChainScan scan = scan_chain_files(cache_);
  // A directory at the temporary path makes the atomic write of the document shard fail, while the
  // two layer files can still be written.
  fs::create_directory(atomic_temp_path(path_of(kDocShard)));
  const ChainShard keep{{kManifest, {full('m')}}, {kTile1, {full('a')}}, {kTile2, {full('b')}}};
  const Status st = rewrite_shards(cache_, keep, scan.decoded_files);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  EXPECT_EQ(decode_shard_file(path_of(kLayer1)), (ChainShard{{kTile1, {full('a')}}}));
  EXPECT_EQ(decode_shard_file(path_of(kLayer2)), (ChainShard{{kTile2, {full('b')}}}));
  EXPECT_TRUE(names().contains(name_of("kra:gone.kra:manifest")));
  // The recorded manifest is still waiting to be written, so a later attempt has what it needs.
  EXPECT_EQ(cache_.dirty_shard_count(), 1u);

  fs::remove(chains_ / atomic_temp_path(path_of(kDocShard)).filename());
  fs::remove_all(dir_ / "chains");
  // With a plain file at the folder's path no shard can be written, and the error has to name the
  // folder and not one of the files in it.
  write_all(dir_ / "chains", "a file where the folder goes");
  const Status folder = rewrite_shards(cache_, keep, scan.decoded_files);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().path(), chains_);
}

}  // namespace
}  // namespace ptm
