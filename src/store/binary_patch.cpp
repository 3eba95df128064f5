#include "store/binary_patch.h"

#include <bzlib.h>
#include <sys/mman.h>
#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/io_error.h"

namespace ptm {
namespace {

static_assert(std::endian::native == std::endian::little, "the word-wise byte comparisons assume little-endian");

constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr size_t kHeaderSize = 32;
constexpr int kBzBlockSize = 6;
// How long bzip2's main sort works on a block before it gives up and sorts it again with its fallback,
// which needs four bytes per byte of the block where the main sort needs two. The output is the same
// either way. The difference streams of changed tiles used to exhaust the default effort and be
// sorted twice; at the largest effort the save that hides a layer of the Krita-made 2400 x 2400
// painting peaked at 34.7 MiB instead of 35.4 MiB, in 0.29 s instead of 0.31 s (medians of seven
// alternating runs, 8 processors, quiet machine). A periodic input of 4 MB, the main sort's worst
// case, took 785 ms instead of 497 ms.
constexpr int kBzWorkFactor = 250;
// The largest block bzip2 asks for at this block size, and exactly what both a compressor (its
// block-sorting pointers) and a decompressor (its block) ask for.
constexpr size_t kBzWorkBlockBytes = size_t{kBzBlockSize} * 100000 * sizeof(uint32_t);
// What a compressor asks for its frequency table, whatever the block size.
constexpr size_t kBzTableBlockBytes = 65537 * sizeof(uint32_t);

// bzip2 counts its buffers in unsigned int; larger spans are fed in pieces of this size.
constexpr size_t kBzChunk = size_t{1} << 30;

constexpr const char* kDamaged = "damaged binary patch: ";

CoreError damaged(const std::string& what) { return CoreError::io(IoError::other(kDamaged + what)); }

CoreError bz_failed(const char* step, int rc) {
  return CoreError(CoreError::Message, std::string("bzip2 ") + step + " failed (error " + std::to_string(rc) + ")");
}

// Sign-magnitude: the low 63 bits hold the magnitude, bit 63 the sign.
void put_offset(uint8_t* out, int64_t value) {
  uint64_t word = value < 0 ? (uint64_t{0} - static_cast<uint64_t>(value)) | (uint64_t{1} << 63)
                            : static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

int64_t get_offset(const uint8_t* in) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= uint64_t{in[i]} << (8 * i);
  const auto magnitude = static_cast<int64_t>(word & ~(uint64_t{1} << 63));
  return (word >> 63) ? -magnitude : magnitude;
}

// Number of leading bytes on which a and b agree, at most n.
size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y) >> 3);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Number of positions among the first n where a and b hold the same byte.
size_t equal_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  size_t differing = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t v = x ^ y;
    differing += static_cast<size_t>(std::popcount((((v & kLow7) + kLow7) | v) & ~kLow7));
  }
  for (; i < n; ++i) differing += a[i] != b[i];
  return n - differing;
}

// ---------------------------------------------------------------------------------------------
// bzip2 streams

// Hands bzip2's working memory (a few MiB per stream at block size 6) back to the next stream on the
// same thread instead of to the system, so that the many small patches of one save (a changed tile
// each) do not map, fault in and unmap fresh pages for every stream. One per thread (thread_arena);
// it keeps at most its slots' blocks, about 20 MiB, each in a mapping of its own, until the thread
// ends or the blocks not in use are let go of (release_idle_patch_memory), which gives their pages
// back at once. Every arena is listed, so that another thread can ask for that; only the arena's own
// thread takes and gives back, and its lock keeps that apart from such a call.
class BzArena {
 public:
  BzArena() {
    std::lock_guard lock(all_mutex());
    all().push_back(this);
  }
  BzArena(const BzArena&) = delete;
  BzArena& operator=(const BzArena&) = delete;
  ~BzArena() {
    {
      std::lock_guard lock(all_mutex());
      std::erase(all(), this);
    }
    for (const Block& b : blocks_)
      if (b.ptr) ::munmap(b.ptr, b.size);
  }

  // Lets go of the blocks of every thread's arena that no stream or lease holds now.
  static void release_idle_everywhere() {
    std::lock_guard lock(all_mutex());
    for (BzArena* arena : all()) arena->release_idle();
  }

  void attach(bz_stream& stream) {
    stream.bzalloc = [](void* arena, int items, int size) { return static_cast<BzArena*>(arena)->take(items, size); };
    stream.bzfree = [](void* arena, void* ptr) { static_cast<BzArena*>(arena)->give_back(ptr); };
    stream.opaque = this;
  }

  // A block of exactly `bytes` for this thread's own use until take_back. Lent out of the same slots
  // as bzip2's blocks: one of a size bzip2 asks for serves the next stream once it is back.
  void* lend(size_t bytes) { return take_bytes(bytes); }
  void take_back(void* ptr) { give_back(ptr); }

 private:
  struct Block {
    void* ptr = nullptr;
    size_t size = 0;
    bool in_use = false;
  };

  void* take(int items, int size) { return take_bytes(static_cast<size_t>(items) * static_cast<size_t>(size)); }

  void* take_bytes(size_t bytes) {
    std::lock_guard lock(mutex_);
    for (Block& b : blocks_)
      if (b.ptr && !b.in_use && b.size == bytes) {
        b.in_use = true;
        return b.ptr;
      }
    for (Block& b : blocks_)
      if (!b.ptr) {
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        b = {mapped, bytes, true};
        return mapped;
      }
    return std::malloc(bytes);  // untracked when every slot is taken: it goes straight back to the system
  }

  void give_back(void* ptr) {
    std::lock_guard lock(mutex_);
    for (Block& b : blocks_)
      if (b.ptr == ptr) {
        b.in_use = false;
        return;
      }
    std::free(ptr);
  }

  void release_idle() {
    std::lock_guard lock(mutex_);
    for (Block& b : blocks_)
      if (b.ptr && !b.in_use) {
        ::munmap(b.ptr, b.size);
        b = {};
      }
  }

  // Never destroyed: the pool's threads end their arenas as they end, which can be after the
  // process has begun to destroy its statics.
  static std::mutex& all_mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<BzArena*>& all() {
    static auto* arenas = new std::vector<BzArena*>;
    return *arenas;
  }

  std::mutex mutex_;
  // bzip2 asks for four blocks per compressor and three per decompressor; three of either may be
  // open at once.
  std::array<Block, 24> blocks_{};
};

BzArena& thread_arena() {
  thread_local BzArena arena;
  return arena;
}

// A block lent by this thread's arena, handed back when the lease ends.
class ArenaLease {
 public:
  explicit ArenaLease(size_t bytes) : ptr_(thread_arena().lend(bytes)) {}
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  ~ArenaLease() {
    if (ptr_) thread_arena().take_back(ptr_);
  }

  void* get() const { return ptr_; }

 private:
  void* ptr_;
};

class BzWriter {
 public:
  explicit BzWriter(BzArena& arena) : arena_(arena) {}
  BzWriter(const BzWriter&) = delete;
  BzWriter& operator=(const BzWriter&) = delete;
  ~BzWriter() { close(); }

  bool is_open() const { return live_; }

  Status open() {
    arena_.attach(stream_);
    const int rc = BZ2_bzCompressInit(&stream_, kBzBlockSize, 0, kBzWorkFactor);
    if (rc != BZ_OK) return bz_failed("compression setup", rc);
    live_ = true;
    return {};
  }

  Status write(const uint8_t* data, size_t size) {
    while (size > 0) {
      const size_t piece = std::min(size, kBzChunk);
      // bzip2 never writes through next_in; the field is just not const.
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
      stream_.avail_in = static_cast<unsigned>(piece);
      if (auto st = pump(BZ_RUN); !st) return st;
      data += piece;
      size -= piece;
    }
    return {};
  }

  // Ends the stream, releases the compressor and hands over the stream's bytes.
  Result<Bytes> finish() {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    if (auto st = pump(BZ_FINISH); !st) return st.error();
    close();
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  void close() {
    if (live_) BZ2_bzCompressEnd(&stream_);
    live_ = false;
  }

  Status pump(int action) {
    for (;;) {
      if (out_.size() - used_ < 1024) out_.resize(std::max<size_t>(out_.size() * 2, 4096));
      const size_t room = std::min(out_.size() - used_, kBzChunk);
      stream_.next_out = reinterpret_cast<char*>(out_.data() + used_);
      stream_.avail_out = static_cast<unsigned>(room);
      const int rc = BZ2_bzCompress(&stream_, action);
      used_ += room - stream_.avail_out;
      if (action == BZ_RUN) {
        if (rc != BZ_RUN_OK) return bz_failed("compression", rc);
        if (stream_.avail_in == 0) return {};
      } else {
        if (rc == BZ_STREAM_END) return {};
        if (rc != BZ_FINISH_OK) return bz_failed("compression", rc);
      }
    }
  }

  BzArena& arena_;
  bz_stream stream_{};
  bool live_ = false;
  Bytes out_;
  size_t used_ = 0;
};

// Reads one bzip2 stream that must fill its block exactly: running out early, or bytes left after
// the stream's end, is a damaged patch.
class BzReader {
 public:
  BzReader(const char* name, ByteView block) : name_(name), block_(block) {}
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;
  ~BzReader() {
    if (live_) BZ2_bzDecompressEnd(&stream_);
  }

  Status open() {
    thread_arena().attach(stream_);
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) return bz_failed("decompression setup", rc);
    live_ = true;
    return {};
  }

  // Exactly size bytes into out.
  Status read(uint8_t* out, size_t size) {
    while (size > 0) {
      if (ended_) return damaged(std::string(name_) + " block is shorter than its control triples say");
      const size_t piece = std::min(size, kBzChunk);
      auto produced = step(out, piece);
      if (!produced) return produced.error();
      out += *produced;
      size -= *produced;
    }
    return {};
  }

  size_t compressed_size() const { return block_.size(); }

  // Decodes the first block of the stream now, without output, so that it takes its working memory
  // (up to four bytes per byte the block decodes to) at this point rather than at its first read.
  Status prime() {
    for (;;) {
      feed();
      uint8_t unused;
      stream_.next_out = reinterpret_cast<char*>(&unused);
      stream_.avail_out = 0;
      const int rc = BZ2_bzDecompress(&stream_);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return {};
      }
      if (rc != BZ_OK) return invalid(rc);
      // Input left over means the block is decoded and waits for room; none left and none to feed
      // means the reads will tell what is missing.
      if (stream_.avail_in != 0 || fed_ == block_.size()) return {};
    }
  }

  // The stream must end here, with nothing after it.
  Status finish() {
    while (!ended_) {
      uint8_t extra;
      auto produced = step(&extra, 1);
      if (!produced) return produced.error();
      if (*produced) return damaged(std::string(name_) + " block holds more data than its control triples use");
    }
    if (stream_.avail_in != 0 || fed_ < block_.size())
      return damaged(std::string(name_) + " block has bytes after the end of its bzip2 stream");
    return {};
  }

 private:
  // The next piece of the block, once bzip2 has taken the last.
  void feed() {
    if (stream_.avail_in != 0 || fed_ >= block_.size()) return;
    const size_t piece = std::min(block_.size() - fed_, kBzChunk);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(block_.data() + fed_));
    stream_.avail_in = static_cast<unsigned>(piece);
    fed_ += piece;
  }

  CoreError invalid(int rc) const {
    return damaged(std::string(name_) + " block is not a valid bzip2 stream (error " + std::to_string(rc) + ")");
  }

  // One decompression call into out (at most kBzChunk bytes); the number of bytes it produced.
  Result<size_t> step(uint8_t* out, size_t room) {
    for (;;) {
      feed();
      const bool input_left = stream_.avail_in != 0 || fed_ < block_.size();
      stream_.next_out = reinterpret_cast<char*>(out);
      stream_.avail_out = static_cast<unsigned>(room);
      const int rc = BZ2_bzDecompress(&stream_);
      const size_t produced = room - stream_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc != BZ_OK) return invalid(rc);
      if (produced > 0) return produced;
      if (!input_left) return damaged(std::string(name_) + " block ends in the middle of its bzip2 stream");
    }
  }

  const char* name_;
  ByteView block_;
  bz_stream stream_{};
  bool live_ = false;
  bool ended_ = false;
  size_t fed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Finding matches in the old content

struct Match {
  int64_t pos = 0;
  int64_t len = 0;
};

// A match must explain this many more new bytes than the alignment in use before the builder
// switches to it; a control triple costs more than a few stray bytes.
constexpr int64_t kMinGain = 8;
// The 8-byte window filter below may rule a position out only because no shorter match can win.
static_assert(kMinGain >= 8);

// Between two runs of agreeing bytes, the spacing of the positions searched. Every match of
// kMinGain + kSearchStride - 1 bytes or more is still found.
constexpr int64_t kSearchStride = 8;

// Longest match looked for at one position. Longer matches are taken up to here and then followed
// byte by byte as the current alignment, so this only bounds the cost of one search.
constexpr size_t kMaxMatch = size_t{1} << 20;

class OldIndex {
 public:
  // Where the index keeps its tables: room of its own, or blocks `lent` by this thread's arena when
  // they fit; such an index is built, used and released on one thread.
  enum class Room { Own, Lent };

  OldIndex(ByteView old, Room room) : old_(old), room_(room) {}

  Status build() {
    const size_t n = old_.size();
    if (n == 0) return {};
    // Suffixes grouped by their first byte, or first two bytes once the content is large enough for
    // the bigger table to pay; a suffix shorter than the key sorts first in its group.
    key_bytes_ = n >= (size_t{1} << 20) ? 2 : 1;
    // Membership filter of every 8-byte window: a position whose next 8 bytes occur nowhere in the
    // old content cannot start a match worth switching to, so it needs no search.
    int bits = 10;
    while (bits < 40 && (uint64_t{1} << bits) < uint64_t{4} * n) ++bits;
    filter_shift_ = 64 - bits;
    set_aside(n, (size_t{1} << (8 * key_bytes_)) + 1, (size_t{1} << bits) / 64);

    if (divsufsort(old_.data(), suffixes_, static_cast<saidx_t>(n)) != 0)
      return CoreError(CoreError::Message, "suffix sorting of the patch base failed");
    for (size_t s = 0; s < n; ++s) ++bucket_[key_of(old_.data() + s, n - s) + 1];
    for (size_t k = 1; k < bucket_size_; ++k) bucket_[k] += bucket_[k - 1];
    for (size_t i = 0; i + 8 <= n; ++i) {
      const uint64_t h = gram_hash(old_.data() + i);
      filter_[h >> 6] |= uint64_t{1} << (h & 63);
    }
    return {};
  }

  // Hands the tables back; the index answers nothing afterwards. A patch's own index goes before its
  // streams are compressed, so that its lent block becomes the compressor's.
  void release() {
    table_lease_.reset();
    lease_.reset();
    own_.reset();
    filter_words_ = 0;
  }

  // Whether the 8 bytes at p may occur in the old content (no false negatives).
  bool may_occur(const uint8_t* p) const {
    if (filter_words_ == 0) return false;
    const uint64_t h = gram_hash(p);
    return (filter_[h >> 6] >> (h & 63)) & 1;
  }

  // The longest prefix of pattern (at least 2 bytes long) that occurs in the old content, and where.
  Match longest_match(const uint8_t* pattern, size_t m) const {
    const size_t key = key_of(pattern, m);
    const int64_t lo = bucket_[key], hi = bucket_[key + 1];
    // Bounds lie outside the range; every suffix strictly between them shares min(l_lcp, r_lcp)
    // bytes with the pattern, so comparisons start there.
    int64_t l = lo - 1, r = hi;
    size_t l_lcp = 0, r_lcp = 0;
    const size_t n = old_.size();
    while (r - l > 1) {
      const int64_t mid = l + (r - l) / 2;
      const size_t s = static_cast<size_t>(suffixes_[mid]);
      size_t k = std::min(l_lcp, r_lcp);
      const size_t limit = std::min(m, n - s);
      k += common_prefix(pattern + k, old_.data() + s + k, limit - k);
      if (k == m) return {static_cast<int64_t>(s), static_cast<int64_t>(m)};
      if (k == n - s || old_[s + k] < pattern[k]) {
        l = mid;
        l_lcp = k;
      } else {
        r = mid;
        r_lcp = k;
      }
    }
    Match best;
    if (l >= lo) best = {suffixes_[l], static_cast<int64_t>(l_lcp)};
    if (r < hi && static_cast<int64_t>(r_lcp) > best.len) best = {suffixes_[r], static_cast<int64_t>(r_lcp)};
    return best;
  }

 private:
  size_t key_of(const uint8_t* p, size_t available) const {
    if (key_bytes_ == 1) return p[0];
    return (size_t{p[0]} << 8) | (available > 1 ? p[1] : 0);
  }

  uint64_t gram_hash(const uint8_t* p) const {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w * 0x9E3779B97F4A7C15ULL) >> filter_shift_;
  }

  // The filter, the suffixes and the bucket bounds: in two lent blocks, else in one block of the
  // index's own in that order.
  void set_aside(size_t suffixes, size_t buckets, size_t filter_words) {
    if (room_ == Room::Lent && lend_apart(suffixes, buckets, filter_words)) return;
    own_ = std::make_unique_for_overwrite<uint64_t[]>(filter_words + (suffixes + buckets + 1) / 2);
    auto* sorted = reinterpret_cast<saidx_t*>(own_.get() + filter_words);
    place(own_.get(), filter_words, sorted, sorted + suffixes, buckets);
  }

  // The suffixes in a block of the size of bzip2's largest, and the filter with the bucket bounds in
  // one of the size of its frequency table, whose pages the compressor touches whole: a patch of a
  // 256 KiB tile then touches 128 KiB less of the largest block. The save that hides a layer of the
  // Krita-made 2400 x 2400 painting peaked at 35.8 MiB instead of 36.6 MiB, in the same time (medians
  // of 11 alternating runs, twice). False when they do not fit or no block is to be had.
  bool lend_apart(size_t suffixes, size_t buckets, size_t filter_words) {
    if (suffixes * sizeof(saidx_t) > kBzWorkBlockBytes ||
        filter_words * sizeof(uint64_t) + buckets * sizeof(saidx_t) > kBzTableBlockBytes)
      return false;
    lease_.emplace(kBzWorkBlockBytes);
    table_lease_.emplace(kBzTableBlockBytes);
    if (!lease_->get() || !table_lease_->get()) {
      lease_.reset();
      table_lease_.reset();
      return false;
    }
    auto* filter = static_cast<uint64_t*>(table_lease_->get());
    place(filter, filter_words, static_cast<saidx_t*>(lease_->get()), reinterpret_cast<saidx_t*>(filter + filter_words),
          buckets);
    return true;
  }

  // The tables where they were set aside; the filter and the bounds start zeroed.
  void place(uint64_t* filter, size_t filter_words, saidx_t* sorted, saidx_t* bucket, size_t buckets) {
    filter_ = filter;
    filter_words_ = filter_words;
    suffixes_ = sorted;
    bucket_ = bucket;
    bucket_size_ = buckets;
    std::fill_n(filter_, filter_words, uint64_t{0});
    std::fill_n(bucket_, buckets, saidx_t{0});
  }

  ByteView old_;
  Room room_;
  std::optional<ArenaLease> lease_;
  std::optional<ArenaLease> table_lease_;
  std::unique_ptr<uint64_t[]> own_;
  uint64_t* filter_ = nullptr;
  size_t filter_words_ = 0;
  saidx_t* suffixes_ = nullptr;
  saidx_t* bucket_ = nullptr;
  size_t bucket_size_ = 0;
  int key_bytes_ = 1;
  int filter_shift_ = 63;
};

// ---------------------------------------------------------------------------------------------
// Building

struct Triple {
  int64_t add;   // difference bytes added to old bytes
  int64_t copy;  // extra bytes copied
  int64_t seek;  // move of the old position afterwards
};

// Writes the control, difference and extra streams and puts the patch together. The triples of a
// small patch are held back and its streams compressed one after another, so that one compressor's
// memory serves all three; a patch with many triples opens all three streams at once and writes
// them as the triples come, so that nothing grows with the input but the compressed output.
class StreamWriter {
 public:
  StreamWriter(ByteView old_content, ByteView new_content)
      : old_(old_content), new_(new_content), control_(thread_arena()), diff_(thread_arena()), extra_(thread_arena()) {}

  Status add(const Triple& t) {
    if (!streaming_) {
      held_.push_back(t);
      if (held_.size() < kHeldTriples) return {};
      streaming_ = true;
      for (BzWriter* w : {&control_, &diff_, &extra_})
        if (auto st = w->open(); !st) return st;
      const auto replay = std::move(held_);
      held_ = {};
      for (const Triple& h : replay)
        if (auto st = write(h, true, true, true); !st) return st;
      return {};
    }
    return write(t, true, true, true);
  }

  Result<Bytes> finish() {
    Bytes blocks[3];
    BzWriter* writers[3] = {&control_, &diff_, &extra_};
    for (int i = 0; i < 3; ++i) {
      if (!streaming_) {
        if (auto st = writers[i]->open(); !st) return st.error();
        new_at_ = old_at_ = 0;
        for (const Triple& h : held_)
          if (auto st = write(h, i == 0, i == 1, i == 2); !st) return st.error();
      }
      auto block = writers[i]->finish();
      if (!block) return block.error();
      blocks[i] = std::move(*block);
    }

    Bytes patch(kHeaderSize + blocks[0].size() + blocks[1].size() + blocks[2].size());
    std::memcpy(patch.data(), kMagic, 8);
    put_offset(patch.data() + 8, static_cast<int64_t>(blocks[0].size()));
    put_offset(patch.data() + 16, static_cast<int64_t>(blocks[1].size()));
    put_offset(patch.data() + 24, static_cast<int64_t>(new_.size()));
    uint8_t* at = patch.data() + kHeaderSize;
    for (const Bytes& block : blocks) {
      if (!block.empty()) std::memcpy(at, block.data(), block.size());
      at += block.size();
    }
    return patch;
  }

 private:
  static constexpr size_t kHeldTriples = 65536;

  // One triple into the chosen streams; the positions follow the triples exactly as an applier's do.
  Status write(const Triple& t, bool control, bool diff, bool extra) {
    if (control) {
      uint8_t raw[24];
      put_offset(raw, t.add);
      put_offset(raw + 8, t.copy);
      put_offset(raw + 16, t.seek);
      if (auto st = control_.write(raw, sizeof raw); !st) return st;
    }
    if (diff)
      if (auto st = write_diff(t.add); !st) return st;
    if (extra)
      if (auto st = extra_.write(new_.data() + new_at_ + t.add, static_cast<size_t>(t.copy)); !st) return st;
    new_at_ += t.add + t.copy;
    old_at_ += t.add + t.seek;
    return {};
  }

  Status write_diff(int64_t len) {
    if (len == 0) return {};
    uint8_t buf[65536];
    const uint8_t* n = new_.data() + new_at_;
    const uint8_t* o = old_.data() + old_at_;
    for (int64_t done = 0; done < len;) {
      const size_t piece = static_cast<size_t>(std::min<int64_t>(len - done, sizeof buf));
      for (size_t i = 0; i < piece; ++i) buf[i] = static_cast<uint8_t>(n[done + i] - o[done + i]);
      if (auto st = diff_.write(buf, piece); !st) return st;
      done += static_cast<int64_t>(piece);
    }
    return {};
  }

  ByteView old_;
  ByteView new_;
  BzWriter control_, diff_, extra_;
  std::vector<Triple> held_;
  bool streaming_ = false;
  int64_t new_at_ = 0;
  int64_t old_at_ = 0;
};

// Walks the new content once. It follows the current alignment (old = new + offset) while bytes
// agree; only where they disagree does it search the old content, and it switches to the match it
// finds when that match explains kMinGain more bytes than the alignment would. Between two
// alignments the gap is split: the earlier one extends forward and the later one backward as far
// as they agree more often than not, and what neither covers becomes extra bytes. Every byte is
// passed over a bounded number of times (a found match is skipped whole, not searched again at
// each of its bytes), so long runs and repeated blocks cost no more than other content.
class PatchBuilder {
 public:
  // The index is the old content's, built.
  PatchBuilder(const OldIndex& index, ByteView old_content, ByteView new_content)
      : old_(old_content), new_(new_content), index_(index), out_(old_content, new_content) {}

  Result<Bytes> run() {
    if (auto st = walk(); !st) return st.error();
    return finish();
  }

  // The walk alone: every triple is found, and only a large patch's streams are written yet.
  Status walk() {
    const int64_t n_new = static_cast<int64_t>(new_.size());
    int64_t scan = 0;
    bool run_ended = true;  // scan is the first byte after an alignment's run (or the start)
    while (scan < n_new) {
      if (const int64_t run = aligned_run(scan); run > 0) {
        scan += run;
        run_ended = true;
        continue;
      }
      // Where nothing lines up, only every kSearchStride-th position is searched: a match that
      // starts in between is found a few bytes late and the backward extension takes back the
      // bytes it skipped. That keeps unrelated content from costing a search per byte.
      if (run_ended || scan % kSearchStride == 0) {
        const Match m = search(scan);
        if (m.len >= kMinGain && m.len >= agreeing(scan, m.len) + kMinGain) {
          if (auto st = close_segment(scan, m.pos); !st) return st;
          offset_ = m.pos - scan;
          scan += m.len;
          run_ended = true;
          continue;
        }
      }
      run_ended = false;
      ++scan;
    }
    return close_segment(n_new, -1);
  }

  // The patch, once walk has run; the index is no longer looked at.
  Result<Bytes> finish() { return out_.finish(); }

 private:
  // Bytes from scan on that agree under the current alignment.
  int64_t aligned_run(int64_t scan) const {
    const int64_t o = scan + offset_;
    if (o < 0 || o >= static_cast<int64_t>(old_.size())) return 0;
    if (new_[static_cast<size_t>(scan)] != old_[static_cast<size_t>(o)]) return 0;
    const size_t n = std::min(new_.size() - static_cast<size_t>(scan), old_.size() - static_cast<size_t>(o));
    return static_cast<int64_t>(common_prefix(new_.data() + scan, old_.data() + o, n));
  }

  // Bytes among len from scan on that agree under the current alignment.
  int64_t agreeing(int64_t scan, int64_t len) const {
    int64_t from = scan, to = scan + len;
    from = std::max(from, -offset_);
    to = std::min(to, static_cast<int64_t>(old_.size()) - offset_);
    if (from >= to) return 0;
    return static_cast<int64_t>(
        equal_bytes(new_.data() + from, old_.data() + from + offset_, static_cast<size_t>(to - from)));
  }

  Match search(int64_t scan) const {
    const size_t left = new_.size() - static_cast<size_t>(scan);
    if (left < static_cast<size_t>(kMinGain) || !index_.may_occur(new_.data() + scan)) return {};
    return index_.longest_match(new_.data() + scan, std::min(left, kMaxMatch));
  }

  bool agrees(int64_t n, int64_t o) const { return new_[static_cast<size_t>(n)] == old_[static_cast<size_t>(o)]; }

  // Ends the open segment where the next alignment takes over at new position seed_new (old
  // position seed_old), or at the end of the new content when seed_old is negative.
  Status close_segment(int64_t seed_new, int64_t seed_old) {
    const int64_t span = seed_new - seg_new_;
    const int64_t n_old = static_cast<int64_t>(old_.size());

    // Forward: the prefix of the gap with the best balance of agreeing over disagreeing bytes.
    int64_t lenf = 0;
    {
      const int64_t limit = std::min(span, n_old - seg_old_);
      int64_t score = 0, best = 0;
      for (int64_t i = 0; i < limit; ++i) {
        score += agrees(seg_new_ + i, seg_old_ + i) ? 1 : -1;
        if (score >= best) {
          best = score;
          lenf = i + 1;
        } else if (best - score > limit - i - 1) {
          break;  // the rest cannot make up the loss
        }
      }
    }

    // Backward from the next alignment, the same way.
    int64_t lenb = 0;
    if (seed_old >= 0) {
      const int64_t limit = std::min(span, seed_old);
      int64_t score = 0, best = 0;
      for (int64_t i = 1; i <= limit; ++i) {
        score += agrees(seed_new - i, seed_old - i) ? 1 : -1;
        if (score >= best) {
          best = score;
          lenb = i;
        } else if (best - score > limit - i) {
          break;
        }
      }
    }

    // Where both reach over the same bytes, split them where the two alignments together agree most.
    if (lenf + lenb > span) {
      const int64_t first = seed_new - lenb, end = seg_new_ + lenf;
      int64_t gain = 0, best_gain = 0, split = first;
      for (int64_t t = first; t < end; ++t) {
        gain += (agrees(t, t - seg_new_ + seg_old_) ? 1 : 0) - (agrees(t, t - seed_new + seed_old) ? 1 : 0);
        if (gain > best_gain) {
          best_gain = gain;
          split = t + 1;
        }
      }
      lenf = split - seg_new_;
      lenb = seed_new - split;
    }

    const int64_t extra_len = span - lenf - lenb;
    const int64_t next_old = seed_old >= 0 ? seed_old - lenb : seg_old_ + lenf;
    const int64_t seek = next_old - (seg_old_ + lenf);
    // A triple that produces nothing still has to move the old position for the next one.
    if (lenf + extra_len > 0 || seek != 0)
      if (auto st = out_.add({lenf, extra_len, seek}); !st) return st;
    seg_new_ = seed_new - lenb;
    seg_old_ = next_old;
    return {};
  }

  ByteView old_;
  ByteView new_;
  const OldIndex& index_;
  StreamWriter out_;
  int64_t offset_ = 0;   // old position minus new position of the alignment in use
  int64_t seg_new_ = 0;  // where the open segment starts, in the new content
  int64_t seg_old_ = 0;  // and in the old content
};

Status check_base_size(size_t size) {
  if (size <= kMaxPatchBaseSize) return {};
  return CoreError::io(IoError::other("patch base of " + std::to_string(size) + " bytes is too large to patch against"));
}

}  // namespace

struct PatchBase::Index {
  explicit Index(Bytes bytes) : content(std::move(bytes)), old(content, OldIndex::Room::Own) {}
  Bytes content;
  OldIndex old;
};

PatchBase::PatchBase(std::unique_ptr<Index> index) : index_(std::move(index)) {}
PatchBase::PatchBase(PatchBase&&) noexcept = default;
PatchBase& PatchBase::operator=(PatchBase&&) noexcept = default;
PatchBase::~PatchBase() = default;

Result<PatchBase> PatchBase::index(Bytes old_content) {
  if (auto st = check_base_size(old_content.size()); !st) return st.error();
  auto index = std::make_unique<Index>(std::move(old_content));
  if (auto st = index->old.build(); !st) return st.error();
  return PatchBase(std::move(index));
}

ByteView PatchBase::content() const { return index_->content; }

Result<Bytes> build_patch(const PatchBase& base, ByteView new_content) {
  return PatchBuilder(base.index_->old, base.content(), new_content).run();
}

Result<Bytes> build_patch(ByteView old_content, ByteView new_content) {
  if (auto st = check_base_size(old_content.size()); !st) return st.error();
  // The index goes before the streams are compressed, and its lent block becomes the compressor's, so
  // a patch holds either, not both. The save that hides a layer of the Krita-made 2400 x 2400 painting
  // (every composite tile patched, eight workers) peaked at 39.1 MiB instead of 41.4 MiB, in the same
  // time (medians of seven alternating runs).
  OldIndex index(old_content, OldIndex::Room::Lent);
  if (auto st = index.build(); !st) return st.error();
  PatchBuilder builder(index, old_content, new_content);
  if (auto st = builder.walk(); !st) return st.error();
  index.release();
  return builder.finish();
}

namespace {

// Reads a patch's header and three streams and decodes its new content in order, run by run, into
// a sink: `sink.add(pos, old, n, diff)` takes n bytes of the difference stream for the new content at
// pos, each to be added to the old byte below it, and `sink.extra(pos, n, extra)` n bytes of the
// extra stream as they are. A sink that returns false stops the decoding: the content is not the one
// it wanted.
class PatchDecoder {
 public:
  PatchDecoder(ByteView old_content, ByteView patch) : old_(old_content), patch_(patch) {}

  // Checks the header and the lengths and opens the streams; new_size() is then known.
  Status open(uint64_t max_new_size) {
    if (patch_.size() < kHeaderSize) return damaged("shorter than its header");
    if (std::memcmp(patch_.data(), kMagic, 8) != 0) return damaged("it does not begin with \"BSDIFF40\"");
    const int64_t control_len = get_offset(patch_.data() + 8);
    const int64_t diff_len = get_offset(patch_.data() + 16);
    new_len_ = get_offset(patch_.data() + 24);
    if (control_len < 0 || diff_len < 0 || new_len_ < 0) return damaged("negative length in its header");
    const uint64_t body = patch_.size() - kHeaderSize;
    if (static_cast<uint64_t>(control_len) > body ||
        static_cast<uint64_t>(diff_len) > body - static_cast<uint64_t>(control_len))
      return damaged("its blocks run past its end");
    if (new_size() > max_new_size)
      return damaged("it claims " + std::to_string(new_size()) + " bytes of content, more than the " +
                     std::to_string(max_new_size) + " expected");

    const auto control_end = kHeaderSize + static_cast<size_t>(control_len);
    const auto diff_end = control_end + static_cast<size_t>(diff_len);
    control_.emplace("control", patch_.subspan(kHeaderSize, static_cast<size_t>(control_len)));
    diff_.emplace("difference", patch_.subspan(control_end, static_cast<size_t>(diff_len)));
    extra_.emplace("extra", patch_.subspan(diff_end));
    for (BzReader* r : streams())
      if (auto st = r->open(); !st) return st;
    // The stream that decodes to the most takes its memory first: this thread's arena then hands it
    // the block its last compressor (or decoder) has already touched, and the smaller streams touch
    // fresh blocks only as far as they reach. Checking the patches of the save that hides a layer of
    // the Krita-made 2400 x 2400 painting (on the pool's six workers), the save peaked at 36.3 MiB
    // instead of 39.1 MiB, in the same time (medians of seven alternating runs).
    std::array<BzReader*, 3> largest_first = streams();
    std::stable_sort(largest_first.begin(), largest_first.end(),
                     [](const BzReader* a, const BzReader* b) { return a->compressed_size() > b->compressed_size(); });
    for (BzReader* r : largest_first)
      if (auto st = r->prime(); !st) return st;
    return {};
  }

  uint64_t new_size() const { return static_cast<uint64_t>(new_len_); }

  // Decodes the whole new content into sink; false when the sink stopped it.
  template <class Sink>
  Result<bool> run(Sink& sink) {
    const int64_t n_old = static_cast<int64_t>(old_.size());
    int64_t new_pos = 0, old_pos = 0;
    // Every triple of a sound patch starts at a distinct new position, so more than one per new
    // byte (plus one) only spins.
    uint64_t triples = 0;
    while (new_pos < new_len_) {
      if (++triples > new_size() + 1) return damaged("too many control triples");
      uint8_t raw[24];
      if (auto st = control_->read(raw, sizeof raw); !st) return st.error();
      const int64_t add = get_offset(raw), copy = get_offset(raw + 8), seek = get_offset(raw + 16);
      if (add < 0 || copy < 0) return damaged("negative length in a control triple");
      if (add > new_len_ - new_pos) return damaged("a control triple runs past the end of the new content");
      if (add > 0 && (old_pos < 0 || old_pos > n_old || add > n_old - old_pos))
        return damaged("a control triple reads outside the old content");

      if (add > 0) {
        auto taken = sink.add(static_cast<size_t>(new_pos), old_.data() + old_pos, static_cast<size_t>(add), *diff_);
        if (!taken || !*taken) return taken;
        new_pos += add;
        old_pos += add;
      }

      if (copy > new_len_ - new_pos) return damaged("a control triple runs past the end of the new content");
      if (copy > 0) {
        auto taken = sink.extra(static_cast<size_t>(new_pos), static_cast<size_t>(copy), *extra_);
        if (!taken || !*taken) return taken;
        new_pos += copy;
      }
      if (__builtin_add_overflow(old_pos, seek, &old_pos)) return damaged("a control triple seeks out of range");
    }
    for (BzReader* r : streams())
      if (auto st = r->finish(); !st) return st.error();
    return true;
  }

 private:
  std::array<BzReader*, 3> streams() { return {&*control_, &*diff_, &*extra_}; }

  ByteView old_;
  ByteView patch_;
  int64_t new_len_ = 0;
  std::optional<BzReader> control_, diff_, extra_;
};

// Writes the new content into a buffer of its size.
class ContentWriter {
 public:
  explicit ContentWriter(uint8_t* out) : out_(out) {}

  Result<bool> add(size_t pos, const uint8_t* old, size_t n, BzReader& diff) {
    uint8_t* dst = out_ + pos;
    if (auto st = diff.read(dst, n); !st) return st.error();
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(dst[i] + old[i]);
    return true;
  }

  Result<bool> extra(size_t pos, size_t n, BzReader& extra) {
    if (auto st = extra.read(out_ + pos, n); !st) return st.error();
    return true;
  }

 private:
  uint8_t* out_;
};

// Compares the new content, a piece at a time, with what it should be, holding no more of it than a
// piece. Checking each patch a save makes so, instead of building its content whole and comparing
// that, the save that hides a layer of the Krita-made 2400 x 2400 painting (every composite tile
// patched) peaked at 35.8 MiB instead of 36.2 MiB, in the same 0.30 s (medians of nine alternating
// runs, 8 processors, quiet machine).
class ContentChecker {
 public:
  explicit ContentChecker(ByteView expected) : expected_(expected) {}

  Result<bool> add(size_t pos, const uint8_t* old, size_t n, BzReader& diff) { return matches(pos, n, diff, old); }
  Result<bool> extra(size_t pos, size_t n, BzReader& extra) { return matches(pos, n, extra, nullptr); }

 private:
  // Whether n bytes of `stream`, each added to the byte of `old` below it when there is one, are the
  // expected content at pos.
  Result<bool> matches(size_t pos, size_t n, BzReader& stream, const uint8_t* old) {
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min(n - done, piece_.size());
      if (auto st = stream.read(piece_.data(), piece); !st) return st.error();
      if (old)
        for (size_t i = 0; i < piece; ++i) piece_[i] = static_cast<uint8_t>(piece_[i] + old[done + i]);
      if (std::memcmp(piece_.data(), expected_.data() + pos + done, piece) != 0) return false;
      done += piece;
    }
    return true;
  }

  ByteView expected_;
  std::array<uint8_t, 16384> piece_;
};

}  // namespace

void release_idle_patch_memory() { BzArena::release_idle_everywhere(); }

Result<Bytes> apply_patch(ByteView old_content, ByteView patch, uint64_t max_new_size) {
  PatchDecoder decoder(old_content, patch);
  if (auto st = decoder.open(max_new_size); !st) return st.error();
  Bytes out(static_cast<size_t>(decoder.new_size()));
  ContentWriter writer(out.data());
  if (auto ran = decoder.run(writer); !ran) return ran.error();
  return out;
}

Result<bool> patch_rebuilds(ByteView old_content, ByteView patch, ByteView expected) {
  PatchDecoder decoder(old_content, patch);
  if (auto st = decoder.open(expected.size()); !st) return st.error();
  if (decoder.new_size() != expected.size()) return false;
  ContentChecker checker(expected);
  return decoder.run(checker);
}

}  // namespace ptm
