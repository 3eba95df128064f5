// Damaged and hostile documents saved through the real ptm program: each one is refused with a
// clear message and exit status 1, and the repository stays byte for byte as it was, or, where the
// damage is only unusual content, it is kept and rebuilds to exactly what was given.

#include <zlib.h>

#include <cstring>

#include "documents/snapshot_test_support.h"
#include "kra/zip_writer.h"
#include "reliability/reliability_support.h"
#include "support/deflated_zeros.h"

namespace ptm::test {
namespace {

using Members = std::vector<std::pair<std::string, Bytes>>;

// The members of a fixture in archive order, uncompressed.
Members raw_members(const std::filesystem::path& path) {
  // Works on the archive in index order and keeps one entry per member, so positions in the list
  // match positions in the archive.
  Members out;
  const Bytes data = read_all(path);
  auto archive = open_kra_archive(data);
  EXPECT_TRUE(archive);
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the loop
  // from using an archive that did not open.
  if (!archive) return out;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    auto bytes = read_entry_capped(*member);
    EXPECT_TRUE(bytes);
    // A member that cannot be read keeps its place with empty bytes; the failure is already
    // recorded above.
    out.emplace_back(member->info().name, bytes ? std::move(*bytes) : Bytes());
  }
  return out;
}

// A document that shares no member with the saved version, so that every member is read.
std::filesystem::path base_document() { return fixture("basic-rgba8.kra"); }

// Read on first use and then shared by the cases, which is why it is handed out const and edited()
// works on a copy.
const Members& base_members() {
  static const Members members = raw_members(base_document());
  return members;
}

// The fixture with every member passed through `change` (which may also add or drop members).
Bytes edited(const std::function<void(Members&)>& change) {
  Members members = base_members();
  change(members);
  // The archive is written anew from the edited list. Cases that need a broken container cut or
  // flip the fixture's raw bytes instead.
  return crafted_zip(members);
}

// Recognises a block by its content, not its member name. The size test comes first so that memcmp
// never reads past a shorter member.
bool is_tile_block(const Bytes& bytes) { return bytes.size() >= 8 && std::memcmp(bytes.data(), "VERSION ", 8) == 0; }

// Replaces the first tile-data block of the document.
Bytes with_tile_block(const std::string& block) {
  return edited([&](Members& members) {
    for (auto& [name, bytes] : members)
      if (is_tile_block(bytes)) {
        // The whole member is replaced, header lines included, so `block` must bring its own
        // VERSION and TILE lines.
        bytes = Bytes(block.begin(), block.end());
        return;
      }
  });
}

// Changes every member of that name; if there is none, the document keeps its content.
Bytes with_member(const std::string& wanted, const std::function<void(Bytes&)>& change) {
  return edited([&](Members& members) {
    for (auto& [name, bytes] : members)
      if (name == wanted) change(bytes);
  });
}

// Overwrites four existing bytes, most significant first, so the caller must have made room up to
// at + 3. For example, 65536 becomes 00 01 00 00.
void put_u32be(Bytes& out, size_t at, uint32_t v) {
  out[at] = uint8_t(v >> 24), out[at + 1] = uint8_t(v >> 16), out[at + 2] = uint8_t(v >> 8), out[at + 3] = uint8_t(v);
}

// A PNG whose header claims this size, with its chunk checksum made right, over a tiny image body.
Bytes png_claiming(uint32_t width, uint32_t height) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes out(signature, signature + 8);
  // Appends length, type, data and checksum. `at` is an index and not a pointer because the buffer
  // may move each time it grows.
  auto chunk = [&](const char* type, const Bytes& data) {
    const size_t at = out.size();
    out.resize(at + 8);
    put_u32be(out, at, static_cast<uint32_t>(data.size()));
    std::memcpy(out.data() + at + 4, type, 4);
    out.insert(out.end(), data.begin(), data.end());
    // The checksum covers type and data but not the length field, hence the start at + 4. For
    // IHDR, with 13 data bytes, that is 17 bytes.
    uLong crc = ::crc32(0, out.data() + at + 4, static_cast<uInt>(4 + data.size()));
    out.resize(out.size() + 4);
    put_u32be(out, out.size() - 4, static_cast<uint32_t>(crc));
  };
  // The bytes left at zero select the standard compression and filter methods and no interlacing.
  Bytes header(13, 0);
  put_u32be(header, 0, width);
  put_u32be(header, 4, height);
  header[8] = 8, header[9] = 6;  // 8 bits, RGBA
  chunk("IHDR", header);
  // The body stays at 64 bytes whatever the header claims. At 65536 by 65536 RGBA the claim is 16
  // GiB of pixels, so a reader that allocates from the header alone is caught out.
  Bytes raw(64, 0), body(128);
  // Goes in as the room available in `body` and comes back as the number of bytes written, which
  // the resize then trims to.
  uLongf size = body.size();
  ::compress(body.data(), &size, raw.data(), raw.size());
  body.resize(size);
  chunk("IDAT", body);
  chunk("IEND", {});
  return out;
}

// A member that inflates to more than 2 GiB from a few megabytes.
Bytes with_bomb() {
  MemoryZipSink sink;
  ZipWriter zip(sink);
  for (const auto& [name, bytes] : base_members()) EXPECT_TRUE(zip.add_member(name, bytes, false, 1));
  // The 64-bit operand is needed: 33 << 26 is 2214592512, more than a 32-bit int can hold.
  const test::DeflatedZeros zeros(uint64_t{33} << 26);  // 2 GiB and 64 MiB
  EXPECT_TRUE(zip.add_encoded("bomb.bin", zeros.member()));
  EXPECT_TRUE(zip.finish());
  return sink.take();
}

// `bytes` is a function so that a document is built only when its test runs; listing the cases, or
// skipping a slow one, builds nothing.
struct HostileDocument {
  std::string name;
  std::function<Bytes()> bytes;
  bool refused = true;  // false: the content is odd but a document; it is kept as given
  bool slow = false;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name as the parameter's
// value.
void PrintTo(const HostileDocument& c, std::ostream* out) { *out << c.name; }

const std::vector<HostileDocument>& hostile_documents() {
  // A well-formed start for 64 by 64 tiles of 4 bytes per pixel; the cases append a DATA line and
  // the tiles. Being static, it can be used in the lambdas without a capture.
  static const std::string header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n";
  static const std::vector<HostileDocument> cases = {
      {"empty_file", [] { return Bytes(); }},
      {"not_an_archive", [] { return Bytes(4096, 'k'); }},
      {"truncated_half",
       [] {
         Bytes b = read_all(base_document());
         b.resize(b.size() / 2);
         return b;
       }},
      {"truncated_directory",
       [] {
         Bytes b = read_all(base_document());
         b.resize(b.size() - 30);
         return b;
       }},
      {"damaged_member_data",
       [] {
         Bytes b = read_all(base_document());
         // XOR with a nonzero value changes each of the 64 bytes while the file keeps its length.
         for (size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] ^= 0x5a;
         return b;
       }},
      {"tile_count_huge", [] { return with_tile_block(header + "DATA 4294967295\n"); }},
      {"tile_count_negative", [] { return with_tile_block(header + "DATA -5\n0,0,LZF,4\nabcd"); }},
      {"tile_width_huge",
       [] { return with_tile_block("VERSION 2\nTILEWIDTH 1000000000\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 0\n"); },
       false},
      {"tile_pixel_size_zero",
       [] { return with_tile_block("VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 0\nDATA 1\n0,0,LZF,5\n\x01zzzz"); },
       false},
      {"tile_payload_past_end", [] { return with_tile_block(header + "DATA 1\n0,0,LZF,100000\n\x01zzzzzzzz"); }},
      {"tile_payload_bad_lzf", [] { return with_tile_block(header + "DATA 1\n0,0,LZF,9\n\x01\xff\xff\xff\xff\xff\xff\xff\xff"); },
       false},
      {"tile_position_huge", [] { return with_tile_block(header + "DATA 1\n99999999999999999999,0,LZF,5\n\x01zzzz"); }},
      {"maindoc_not_utf8",
       [] {
         return with_member("maindoc.xml", [](Bytes& b) {
           const std::string text(b.begin(), b.end());
           const size_t at = text.find("name=\"");
           // The offset 6 is the length of name=", so the bytes land just inside the attribute
           // value. 0xff and 0xfe never occur in UTF-8.
           b.insert(b.begin() + static_cast<ptrdiff_t>(at + 6), {0xff, 0xfe, 0xc3});
         });
       },
       false},
      {"maindoc_not_xml", [] { return with_member("maindoc.xml", [](Bytes& b) { b.resize(b.size() / 2); }); },
       false},
      {"maindoc_huge",
       [] {
         return with_member("maindoc.xml", [](Bytes& b) {
           const std::string text(b.begin(), b.end());
           const size_t at = text.find("<DOC");
           // An 8 MiB comment ahead of the root element makes the member large without changing
           // what the XML says.
           std::string comment = "<!--" + std::string(8 << 20, 'x') + "-->\n";
           b.insert(b.begin() + static_cast<ptrdiff_t>(at), comment.begin(), comment.end());
         });
       },
       false},
      {"duplicate_maindoc",
       [] {
         return edited([](Members& m) {
           const std::string_view text = "<?xml version=\"1.0\"?><DOC><IMAGE/></DOC>";
           const Bytes other(text.begin(), text.end());
           m.insert(m.begin() + 2, {"maindoc.xml", other});
         });
       }},
      {"duplicate_layer_member",
       [] {
         return edited([](Members& m) {
           for (size_t i = 0; i < m.size(); ++i)
             if (is_tile_block(m[i].second)) {
               auto copy = m[i];
               // The second member of the same name holds a valid block with no tiles, so the two
               // entries disagree about the layer.
               copy.second = Bytes(header.begin(), header.end());
               const std::string none = "DATA 0\n";
               copy.second.insert(copy.second.end(), none.begin(), none.end());
               m.push_back(copy);
               // Leaving here is essential: the appended copy is itself a tile block, so the loop
               // would reach it and go on appending.
               return;
             }
         });
       }},
      {"composite_png_huge", [] { return with_member("mergedimage.png", [](Bytes& b) { b = png_claiming(65536, 65536); }); },
       false},
      {"composite_png_zero_width", [] { return with_member("mergedimage.png", [](Bytes& b) { b = png_claiming(0, 512); }); },
       false},
      {"composite_png_truncated", [] { return with_member("mergedimage.png", [](Bytes& b) { b.resize(b.size() / 2); }); },
       false},
      {"decompression_bomb", with_bomb, true, true},
  };
  return cases;
}

class HostileDocumentTest : public ReliabilityTest, public ::testing::WithParamInterface<HostileDocument> {};

TEST_P(HostileDocumentTest, RefusedClearlyAndRepositoryUntouched) {
  const HostileDocument& c = GetParam();
  // Checked before c.bytes() is called, so a skipped case costs neither time nor memory.
  if (c.slow && !std::getenv("PTM_SLOW_TESTS")) GTEST_SKIP() << "needs PTM_SLOW_TESTS=1 (inflates 2 GiB)";
  Scene scene(root_.path() / "work");
  scene.create(story(1));
  const std::string first = scene.commit("first");
  const Bytes hostile = c.bytes();
  write_all(scene.art(), hostile);
  // Taken after the first commit and after the working file is replaced, so a later difference can
  // only come from the run below.
  const TreeDigest before = digest_tree(scene.repo_dir());

  const ChildResult run = run_ptm({"commit", "--repo", scene.art_text(), "--message", "odd", "--author", "Ada"});
  ASSERT_FALSE(run.killed);
  // A run ended by a signal has no exit status of its own, so this is settled before the exit code
  // is judged.
  ASSERT_EQ(run.signal, 0) << run.describe();
  if (c.refused) {
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    const std::string message = error_text(run);
    EXPECT_FALSE(message.empty()) << run.describe();
    // Exit status 1 with some text is not enough; the failure must be reported as something other
    // than an internal error.
    EXPECT_EQ(message.find("internal error"), std::string::npos) << message;
    EXPECT_EQ(tree_difference(before, digest_tree(scene.repo_dir())), "");
  } else {
    // Fatal, because the checks at the end take the newest commit to be the hostile document.
    ASSERT_EQ(run.exit_code, 0) << run.describe();
  }
  EXPECT_TRUE(read_all(scene.art()) == hostile) << "the working file was changed";

  SoundState want;
  // The first version must still be sound whether the second document was refused or kept; a kept
  // one is examined separately below.
  want.versions = {{first, document_of(story(1))}};
  const auto problems = soundness_problems(scene, want);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  if (!c.refused) {
    // Loaded from disk after the program has ended, so it shows what was really stored.
    auto repo = load_repository(scene.art());
    ASSERT_TRUE(repo);
    TempDir scratch;
    const std::string content = version_content(*repo, repo->commits().back().id, scene.doc_path());
    EXPECT_TRUE(rebuilt_document(*repo, scene.doc_path(), content, scratch / "kept.kra") == document_of_bytes(hostile));
  }
}

// Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Documents, HostileDocumentTest, ::testing::ValuesIn(hostile_documents()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ptm::test
