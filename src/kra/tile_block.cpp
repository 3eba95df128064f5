/*
 * Splits a tile-data block into its header lines and tiles, turns such a block back into bytes,
 * and reads numbers out of the header. One cursor runs over the block: it passes the header, then
 * alternates between a descriptor line and the payload whose length that line gives. The copying
 * parse is built on the in-place one, so both accept and reject the same input. The writer and the
 * write-back check build descriptor lines with the same helper, which keeps their idea of the
 * written form identical.
 */
#include "kra/tile_block.h"

#include <algorithm>
#include <charconv>

#include "foundation/core_error.h"
#include "foundation/utf8.h"

namespace ptm {

namespace {

constexpr std::string_view kTruncatedHeader = "truncated header";
constexpr std::string_view kNonUtf8Header = "non-utf8 header";
constexpr std::string_view kBadDataCount = "bad DATA count";
constexpr std::string_view kMissingDataCount = "missing DATA count";
constexpr std::string_view kTruncatedTileHeader = "truncated tile header";
constexpr std::string_view kNonUtf8TileHeader = "non-utf8 tile header";
constexpr std::string_view kMalformedDescriptor = "malformed tile descriptor";
constexpr std::string_view kBadTileX = "bad tile x";
constexpr std::string_view kBadTileY = "bad tile y";
constexpr std::string_view kBadTileLen = "bad tile len";
constexpr std::string_view kTilePastEnd = "tile data past end of block";

constexpr size_t kHeaderLines = 5;
// The shortest tile: "0,0,,0" and its line feed, with no payload.
constexpr size_t kMinTileRecord = 7;
constexpr std::string_view kDataPrefix = "DATA ";
constexpr std::string_view kBlockMagic = "VERSION ";

// Length of the Unicode white-space character that ends (or starts) `s`, 0 when there is none.
size_t white_space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // The first two entries take 2 bytes in UTF-8 and the rest 3, the lengths white_space_at_back
  // relies on when it tries tails.
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t white_space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s.back());
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // A byte below 0x80 is a whole character in UTF-8, so it can't be the tail of a multi-byte
  // blank.
  if (b < 0x80) return 0;
  // Multi-byte white space is 2 or 3 bytes long; try both tails.
  for (size_t len : {size_t{2}, size_t{3}}) {
    // The match must fill the whole tail: a 3-byte tail that merely starts with a 2-byte blank
    // returns 2 and is turned down.
    if (s.size() >= len && white_space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_space_at_front(s)) s.remove_prefix(n);
  while (size_t n = white_space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Optional "+" (or "-" when signed), at least one ASCII digit, nothing else, within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Read before the plus is removed: for "+-5" this stays false, so the minus left in front is
  // checked as a digit and fails. For an unsigned type it is false throughout, which rejects "-5"
  // the same way.
  const bool negative = std::is_signed_v<T> && s[0] == '-';
  // from_chars accepts no leading plus, so it has to go first.
  if (s[0] == '+') s.remove_prefix(1);
  // from_chars reads the minus itself; a leading "+-" or "--" must still fail.
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone don't prove the value fits: 18446744073709551616 passes the check above, but
  // from_chars reports it as out of range for uint64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The line starting at `pos` up to and including its line feed, or nothing when no line feed follows.
std::optional<std::string_view> line_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  // The line feed is part of the result, so callers advance by the line's size and land on the
  // next byte to read.
  return text.substr(pos, lf - pos + 1);
}

struct Descriptor {
  int64_t x;
  int64_t y;
  std::string_view compression;
  uint64_t len;
};

// Splits on commas into exactly four fields; the compression field may be empty and stays a view
// into `line`. Only line feeds are stripped and no field is trimmed, so "0,0,LZF,12\r\n" fails on
// its length field "12\r", whereas the DATA line tolerates a carriage return.
Result<Descriptor> parse_descriptor(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string_view fields[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    const std::string_view field = line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
    // Checked before the store, so a fifth field is refused instead of written past the array.
    if (count == 4) return tile_block_error(kMalformedDescriptor);
    fields[count++] = field;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != 4) return tile_block_error(kMalformedDescriptor);
  const auto x = parse_decimal<int64_t>(fields[0]);
  if (!x) return tile_block_error(kBadTileX);
  const auto y = parse_decimal<int64_t>(fields[1]);
  if (!y) return tile_block_error(kBadTileY);
  const auto len = parse_decimal<uint64_t>(fields[3]);
  if (!len) return tile_block_error(kBadTileLen);
  return Descriptor{*x, *y, fields[2], *len};
}

// A tile's descriptor line as the writer writes it.
template <class Tile>
std::string descriptor_line(const Tile& t) {
  std::string line = std::to_string(t.x);
  line += ',';
  line += std::to_string(t.y);
  line += ',';
  line += t.compression;
  line += ',';
  // The length is taken from the payload itself, so a tile whose data was replaced gets a matching
  // descriptor.
  line += std::to_string(t.data.size());
  line += '\n';
  return line;
}

}  // namespace

CoreError tile_block_error(std::string_view message) {
  return CoreError(CoreError::MalformedTileBlock, std::string(message));
}

bool is_tile_data_block(ByteView member) { return as_text(member).starts_with(kBlockMagic); }

Result<TileBlockView> parse_tile_block_view(ByteView block) {
  const std::string_view text = as_text(block);
  TileBlockView out;
  size_t pos = 0;
  std::optional<uint64_t> count;
  for (size_t i = 0; i < kHeaderLines; ++i) {
    const auto line = line_at(text, pos);
    if (!line) return tile_block_error(kTruncatedHeader);
    if (!is_valid_utf8(*line)) return tile_block_error(kNonUtf8Header);
    if (line->starts_with(kDataPrefix)) {
      // Trimming also removes the line end, so "DATA 12\r\n" gives 12. If several header lines
      // start with the prefix, the last one sets the count.
      count = parse_decimal<uint64_t>(trim_unicode(line->substr(kDataPrefix.size())));
      if (!count) return tile_block_error(kBadDataCount);
    }
    pos += line->size();
  }
  if (!count) return tile_block_error(kMissingDataCount);
  out.header = text.substr(0, pos);

  // The count comes from the file; the bytes left bound how many tiles the block can really hold.
  out.tiles.reserve(static_cast<size_t>(std::min<uint64_t>(*count, (block.size() - pos) / kMinTileRecord)));
  for (uint64_t i = 0; i < *count; ++i) {
    // A count larger than the tiles present ends here, once no further line feed is found.
    const auto line = line_at(text, pos);
    if (!line) return tile_block_error(kTruncatedTileHeader);
    if (!is_valid_utf8(*line)) return tile_block_error(kNonUtf8TileHeader);
    auto d = parse_descriptor(*line);
    if (!d) return std::move(d).error();
    const size_t start = pos + line->size();
    // `start` is at most the block size, so the subtraction can't wrap, while start + len could
    // for a huge length. With 100 bytes and start 90, a length of 10 passes and 11 fails.
    if (d->len > block.size() - start) return tile_block_error(kTilePastEnd);
    out.tiles.push_back(TileView{d->x, d->y, d->compression, block.subspan(start, static_cast<size_t>(d->len))});
    // The next descriptor follows the payload directly. Payloads are skipped by length and never
    // searched, so they may contain line feeds.
    pos = start + static_cast<size_t>(d->len);
  }
  return out;
}

Result<TileBlock> parse_tile_block(ByteView block) {
  auto view = parse_tile_block_view(block);
  if (!view) return std::move(view).error();
  TileBlock out;
  out.header = std::string(view->header);
  out.tiles.reserve(view->tiles.size());
  for (const TileView& t : view->tiles) {
    out.tiles.push_back(TileData{t.x, t.y, std::string(t.compression), Bytes(t.data.begin(), t.data.end())});
  }
  return out;
}

Bytes write_tile_block(const TileBlock& block) {
  size_t total = block.header.size();
  // Besides the compression text, a descriptor line needs at most 20 characters for each of its
  // three numbers plus three commas and a line feed: 64 bytes. The reservation therefore covers
  // the whole output.
  for (const auto& t : block.tiles) total += t.compression.size() + t.data.size() + 64;
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), block.header.begin(), block.header.end());
  for (const auto& t : block.tiles) {
    const std::string line = descriptor_line(t);
    out.insert(out.end(), line.begin(), line.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

namespace {

template <class Block>
bool writes_back_as(const Block& block, ByteView bytes) {
  const std::string_view text = as_text(bytes);
  if (!text.starts_with(block.header)) return false;
  size_t pos = block.header.size();
  for (const auto& t : block.tiles) {
    const std::string line = descriptor_line(t);
    // `pos` never exceeds the text's size here, because every advance follows a successful match
    // or bounds check; substr would throw beyond it.
    if (!text.substr(pos).starts_with(line)) return false;
    pos += line.size();
    // A payload parsed in place is where it must be by now, and so holds what it must.
    const bool in_place = as_text(t.data).data() == text.data() + pos && t.data.size() <= text.size() - pos;
    if (!in_place && !text.substr(pos).starts_with(as_text(t.data))) return false;
    pos += t.data.size();
  }
  // Leftover bytes after the last tile leave `pos` short of the end and make the answer false.
  return pos == bytes.size();
}

}  // namespace

bool writes_back_exactly(const TileBlock& block, ByteView bytes) { return writes_back_as(block, bytes); }

bool writes_back_exactly(const TileBlockView& block, ByteView bytes) { return writes_back_as(block, bytes); }

int64_t header_value(std::string_view header, std::string_view key) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t lf = header.find('\n', pos);
    if (lf == std::string_view::npos) lf = header.size();
    std::string_view line = header.substr(pos, lf - pos);
    if (lf < header.size() && line.ends_with('\r')) line.remove_suffix(1);
    // The first line with the key decides, even if its number is unreadable and a later line holds
    // a good one. A stored 0 and a failure look the same to the caller.
    if (line.starts_with(key)) return parse_decimal<int64_t>(trim_unicode(line.substr(key.size()))).value_or(0);
    // For a last line without a line feed this moves past the end and stops the loop.
    pos = lf + 1;
  }
  return 0;
}

std::optional<uint64_t> tile_pixel_byte_count(std::string_view header) {
  const int64_t w = header_value(header, "TILEWIDTH ");
  const int64_t h = header_value(header, "TILEHEIGHT ");
  const int64_t p = header_value(header, "PIXELSIZE ");
  // This also catches missing or unreadable fields, which header_value reports as 0.
  if (w <= 0 || h <= 0 || p <= 0) return std::nullopt;
  int64_t wh = 0;
  int64_t n = 0;
  // Each product is checked in turn, and the second runs only if the first fitted. Sides of 64 and
  // a pixel size of 4 give 4096, then 16384.
  if (__builtin_mul_overflow(w, h, &wh) || __builtin_mul_overflow(wh, p, &n)) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace ptm
