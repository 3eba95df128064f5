/*
 * Builds the names of cached images by hashing a text that begins with the kind of image and goes
 * on with its inputs. KeyHasher takes the bytes piece by piece; fields_key feeds it short lists of
 * fields, while layer_render_key lays out its own text because it also covers raw pixel bytes and
 * a sorted run of tiles. A change to a constant, separator or field order here gives the images
 * new names, and those already cached are no longer found.
 */
#include "render/cache_key.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "blake3.h"

namespace ptm {

namespace {

constexpr std::string_view kLongestSide = "2048";
constexpr std::string_view kThumbnailSide = "128";

class KeyHasher {
 public:
  KeyHasher() { blake3_hasher_init(&hasher_); }
  // Where one call ends and the next begins leaves no trace in the digest, so callers must supply
  // the separators.
  void add(std::string_view bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }
  CacheKey finish() {
    static constexpr char kHex[] = "0123456789abcdef";
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher_, digest, BLAKE3_OUT_LEN);
    CacheKey out(BLAKE3_OUT_LEN * 2, '0');
    for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  blake3_hasher hasher_;
};

// The fields joined by single zero bytes.
CacheKey fields_key(std::initializer_list<std::string_view> fields) {
  KeyHasher hasher;
  bool first = true;
  for (const std::string_view field : fields) {
    // Without the separator "ab", "c" and "a", "bc" would share a key; the explicit length keeps
    // the zero byte from ending the literal.
    if (!first) hasher.add(std::string_view("\0", 1));
    hasher.add(field);
    first = false;
  }
  return hasher.finish();
}

}  // namespace

CacheKey layer_render_key(std::string_view member, int64_t width, int64_t height, std::span<const KeyTile> tiles,
                          const std::optional<std::array<uint8_t, 4>>& default_pixel) {
  KeyHasher hasher;
  std::string head = "layer";
  head += '\0';
  head += member;
  head += '\0';
  head += std::to_string(width) + "x" + std::to_string(height);
  head += '\0';
  head += kLongestSide;
  head += '\0';
  head += kFilterVersion;
  hasher.add(head);
  const std::array<uint8_t, 4> pixel = default_pixel.value_or(std::array<uint8_t, 4>{0, 0, 0, 0});
  hasher.add(std::string_view(reinterpret_cast<const char*>(pixel.data()), pixel.size()));
  // The stored order of tiles is not part of the image: they are hashed sorted.
  std::vector<const KeyTile*> sorted;
  sorted.reserve(tiles.size());
  for (const KeyTile& t : tiles) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](const KeyTile* a, const KeyTile* b) {
    if (a->x != b->x) return a->x < b->x;
    if (a->y != b->y) return a->y < b->y;
    // Decides between tiles at the same position, so that their order cannot reach the key either.
    return a->hash < b->hash;
  });
  std::string piece;
  for (const KeyTile* t : sorted) {
    piece.assign(1, '\0');
    piece += std::to_string(t->x);
    piece += ',';
    piece += std::to_string(t->y);
    piece += ',';
    piece += t->hash;
    hasher.add(piece);
  }
  return hasher.finish();
}

CacheKey thumb_key(std::string_view image_key) { return fields_key({"thumb", image_key, kThumbnailSide}); }

CacheKey composite_key(std::string_view composite_hash) {
  return fields_key({"composite", composite_hash, kLongestSide, kFilterVersion});
}

CacheKey diffmask_key(std::string_view earlier_hash, std::string_view later_hash) {
  return fields_key({"diffmask", earlier_hash, later_hash, kLongestSide, kFilterVersion});
}

CacheKey stack_key(std::string_view fingerprint) {
  return fields_key({"stack", fingerprint, kLongestSide, kFilterVersion});
}

// Adds neither the size nor the filter version itself: they count only as far as the two given
// keys cover them, as those of layer_render_key do.
CacheKey layerdiff_key(std::string_view earlier_key, std::string_view later_key) {
  return fields_key({"layerdiff", "t0", earlier_key, later_key});
}

}  // namespace ptm
