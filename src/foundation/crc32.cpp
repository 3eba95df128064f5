#include "foundation/crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>

namespace ptm {

// Checking a backup computes the CRC-32 of every byte twice (while copying, and reading back), and
// zlib's table method does 2.4 to 4.5 GB/s on one core here. Folding 16-byte lanes with carry-less
// multiplication does 7.5 to 10.8 GB/s, and four 64-byte lanes at a time 21 to 41 GB/s (1 MiB in
// cache, rounds alternated, load average 14 to 15 on 8 cores). A backup export of a 500 MB history
// fell from 0.96 s to 0.90 s of CPU time, and from 1.34 s to 1.30 s (medians of 10 rounds whose
// order was reversed every other round, load average 22 to 27).

namespace {

// The CRC's generator x^32 + x^26 + ... + 1, with its x^32 term.
constexpr uint64_t kGenerator = 0x104C11DB7;

// x^e modulo the generator, in the register's reflected bit order and shifted left by one bit, as
// a carry-less product of two reflected operands comes out one bit short. Moving a 128-bit lane n
// bits towards the end of the input multiplies its first half by x^(n+32) and its second half by
// x^(n-32), taken from here.
constexpr uint64_t reflected_power(unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kGenerator;
  }
  uint64_t out = 0;
  for (int i = 0; i < 32; ++i)
    if (r & (uint64_t{1} << i)) out |= uint64_t{1} << (31 - i);
  return out << 1;
}

constexpr uint64_t reflect33(uint64_t v) {
  uint64_t out = 0;
  for (int i = 0; i < 33; ++i)
    if (v & (uint64_t{1} << i)) out |= uint64_t{1} << (32 - i);
  return out;
}

// floor(x^64 / generator), the Barrett factor that takes the last 64 bits to the 32-bit remainder.
constexpr uint64_t barrett_quotient() {
  unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
  uint64_t q = 0;
  for (int s = 32; s >= 0; --s) {
    if (rest & (static_cast<unsigned __int128>(1) << (32 + s))) {
      q |= uint64_t{1} << s;
      rest ^= static_cast<unsigned __int128>(kGenerator) << s;
    }
  }
  return q;
}

constexpr uint64_t kFold512First = reflected_power(512 + 32);
constexpr uint64_t kFold512Second = reflected_power(512 - 32);
constexpr uint64_t kFold128First = reflected_power(128 + 32);
constexpr uint64_t kFold128Second = reflected_power(128 - 32);
constexpr uint64_t kFold64 = reflected_power(64);
constexpr uint64_t kBarrettQuotient = reflect33(barrett_quotient());
constexpr uint64_t kBarrettGenerator = reflect33(kGenerator);

constexpr uint64_t kZlibMaxFeed = uint64_t{1} << 30;  // zlib counts in 32-bit units

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, uint64_t length) {
  uLong c = crc;
  for (uint64_t done = 0; done < length;) {
    const uInt n = static_cast<uInt>(std::min(length - done, kZlibMaxFeed));
    c = ::crc32(c, p + done, n);
    done += n;
  }
  return static_cast<uint32_t>(c);
}

#define PTM_CLMUL __attribute__((target("pclmul,sse4.1")))
#define PTM_CLMUL512 __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

PTM_CLMUL inline __m128i fold128(__m128i lane, __m128i next, __m128i factors) {
  const __m128i first = _mm_clmulepi64_si128(lane, factors, 0x00);
  const __m128i second = _mm_clmulepi64_si128(lane, factors, 0x11);
  return _mm_xor_si128(_mm_xor_si128(first, second), next);
}

PTM_CLMUL inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Folds the 16-byte blocks left at `p` into `lane`, then reduces it to the register's value.
PTM_CLMUL uint32_t finish_lane(__m128i lane, const uint8_t* p, uint64_t length) {
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128Second), static_cast<long long>(kFold128First));
  for (; length >= 16; p += 16, length -= 16) lane = fold128(lane, load128(p), by128);
  // 128 bits to 64: the first half moves 64 bits on, then the first 32 of the result 32 more.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  lane = _mm_xor_si128(_mm_srli_si128(lane, 8), _mm_clmulepi64_si128(lane, by128, 0x10));
  const __m128i rest = _mm_srli_si128(lane, 4);
  const __m128i by64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
  lane = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(lane, low32), by64, 0x00), rest);
  // Barrett reduction of the 64 bits left to the 32-bit remainder.
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kBarrettQuotient), static_cast<long long>(kBarrettGenerator));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(lane, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(lane, t), 1));
}

// The register after `length` bytes (at least 64, a multiple of 16), four 16-byte lanes at a time.
PTM_CLMUL uint32_t clmul128_register(uint32_t reg, const uint8_t* p, uint64_t length) {
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512Second), static_cast<long long>(kFold512First));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128Second), static_cast<long long>(kFold128First));
  __m128i x[4];
  for (int i = 0; i < 4; ++i) x[i] = load128(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(reg)));
  // Unrolled so that the lanes stay in registers: without it g++ -O2 kept them in memory, and this
  // fold ran at about two thirds of the speed.
  for (p += 64, length -= 64; length >= 64; p += 64, length -= 64)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) x[i] = fold128(x[i], load128(p + 16 * i), by512);
  for (int i = 1; i < 4; ++i) x[0] = fold128(x[0], x[i], by128);
  return finish_lane(x[0], p, length);
}

PTM_CLMUL512 inline __m512i fold512(__m512i lanes, __m512i next, __m512i factors) {
  const __m512i first = _mm512_clmulepi64_epi128(lanes, factors, 0x00);
  const __m512i second = _mm512_clmulepi64_epi128(lanes, factors, 0x11);
  return _mm512_ternarylogic_epi64(first, second, next, 0x96);  // three-way exclusive or
}

PTM_CLMUL512 inline __m512i factors512(uint64_t first, uint64_t second) {
  const auto a = static_cast<long long>(first), b = static_cast<long long>(second);
  return _mm512_set_epi64(b, a, b, a, b, a, b, a);
}

// The same with four 64-byte lanes (at least 256 bytes, a multiple of 16).
PTM_CLMUL512 uint32_t clmul512_register(uint32_t reg, const uint8_t* p, uint64_t length) {
  const __m512i by2048 = factors512(reflected_power(2048 + 32), reflected_power(2048 - 32));
  const __m512i by512 = factors512(kFold512First, kFold512Second);
  __m512i x[4];
  for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(p + 64 * i);
  x[0] = _mm512_xor_si512(x[0], _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  for (p += 256, length -= 256; length >= 256; p += 256, length -= 256)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) x[i] = fold512(x[i], _mm512_loadu_si512(p + 64 * i), by2048);
  for (int i = 1; i < 4; ++i) x[0] = fold512(x[0], x[i], by512);
  for (; length >= 64; p += 64, length -= 64) x[0] = fold512(x[0], _mm512_loadu_si512(p), by512);
  const __m512i last = x[0];
  // The four 16-byte lanes into the last: lane i moves (3 - i) * 128 bits on.
  const __m512i by_lane = _mm512_set_epi64(0, 0, static_cast<long long>(kFold128Second),
                                           static_cast<long long>(kFold128First),
                                           static_cast<long long>(reflected_power(256 - 32)),
                                           static_cast<long long>(reflected_power(256 + 32)),
                                           static_cast<long long>(reflected_power(384 - 32)),
                                           static_cast<long long>(reflected_power(384 + 32)));
  const __m512i moved =
      _mm512_xor_si512(_mm512_clmulepi64_epi128(last, by_lane, 0x00), _mm512_clmulepi64_epi128(last, by_lane, 0x11));
  // The zero-masked form: the plain extraction leaves a value undefined that g++ 12 warns about.
  const __mmask8 all = 0xF;
  const __m128i lane = _mm_xor_si128(
      _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(all, moved, 0), _mm512_maskz_extracti32x4_epi32(all, moved, 1)),
      _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(all, moved, 2), _mm512_maskz_extracti32x4_epi32(all, last, 3)));
  return finish_lane(lane, p, length);
}

// The folds take whole 16-byte blocks; zlib takes what is left, and inputs too short to fold.
uint32_t by_clmul(bool wide, uint32_t crc, const uint8_t* p, uint64_t length) {
  const uint64_t body = length & ~uint64_t{15};
  if (body < 64) return zlib_crc(crc, p, length);
  const uint32_t reg = wide && body >= 256 ? clmul512_register(~crc, p, body) : clmul128_register(~crc, p, body);
  return zlib_crc(~reg, p + body, length - body);
}

struct Methods {
  Crc32Method list[3] = {Crc32Method::Zlib};
  size_t count = 1;
};

const Methods& methods() {
  static const Methods found = [] {
    Methods m;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
      m.list[m.count++] = Crc32Method::Clmul128;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq")) {
        m.list[m.count++] = Crc32Method::Clmul512;
      }
    }
    return m;
  }();
  return found;
}

}  // namespace

std::span<const Crc32Method> crc32_methods() {
  const Methods& m = methods();
  return std::span<const Crc32Method>(m.list, m.count);
}

uint32_t crc32_update_by(Crc32Method method, uint32_t crc, ByteView bytes) {
  switch (method) {
    case Crc32Method::Clmul128:
      return by_clmul(false, crc, bytes.data(), bytes.size());
    case Crc32Method::Clmul512:
      return by_clmul(true, crc, bytes.data(), bytes.size());
    case Crc32Method::Zlib:
      break;
  }
  return zlib_crc(crc, bytes.data(), bytes.size());
}

uint32_t crc32_update(uint32_t crc, ByteView bytes) {
  static const Crc32Method best = crc32_methods().back();
  return crc32_update_by(best, crc, bytes);
}

}  // namespace ptm
