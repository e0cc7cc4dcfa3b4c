/*
 * A SHA-256 hash kept as eight state words, a 64-byte buffer of bytes not yet hashed and a byte
 * count. update hands whole 64-byte blocks to blocks(), which runs either the SHA-extension rounds
 * or the portable ones, as chosen once in the constructor. hexSoFar pads and finishes a copy, so
 * the running state is never ended and update can go on after it.
 */
#include "transfer/running_sha256.h"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Defined only for x86 built with GCC or Clang; elsewhere blocks() always takes the portable
// rounds and hasShaInstructions() is false.
#define KESTRAVA_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kestrava {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1..31, since a shift by 32 is undefined; every caller passes a constant from 2 to
// 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void portableBlock(std::array<std::uint32_t, 8>& h_, const std::uint8_t* p) {
  std::uint32_t w[64];
  // Words are built most significant byte first, so the result does not depend on the host's byte
  // order.
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) | (std::uint32_t{p[4 * i + 2]} << 8) |
           std::uint32_t{p[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the working words back into h_ chains each block onto the state left by the one before.
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

#ifdef KESTRAVA_SHA_NI
// The rounds on the SHA extensions: four rounds per step, two per instruction, the message
// schedule kept in four registers. The state lives as ABEF/CDGH word pairs while it runs.
__attribute__((target("sha,sse4.1,ssse3"))) void shaNiBlocks(std::array<std::uint32_t, 8>& state,
                                                           const std::uint8_t* p, std::size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);      // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  // With count 0 the loop is skipped and the state is only rearranged and stored back unchanged.
  for (; count > 0; --count, p += 64) {
    const __m128i abefSaved = abef, cdghSaved = cdgh;
    __m128i w[4];
    // Unrolled, the schedule stays in registers.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // w is a ring of four groups: before this overwrite, w[g % 4] holds words 4g-16..4g-13,
      // w[(g+1) % 4] the next four, w[(g+2) % 4] words 4g-8..4g-5 and w[(g+3) % 4] words
      // 4g-4..4g-1.
      __m128i& cur = w[g % 4];
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
        const __m128i prev = w[(g + 3) % 4], prev2 = w[(g + 2) % 4];
        __m128i x = _mm_sha256msg1_epu32(cur, w[(g + 1) % 4]);
        // The alignr takes words 4g-7..4g-4 across the two newest groups, the W[t-7] term for t =
        // 4g..4g+3.
        x = _mm_add_epi32(x, _mm_alignr_epi8(prev, prev2, 4));
        cur = _mm_sha256msg2_epu32(x, prev);
      }
      // The four round constants that go with these four message words are added before the
      // rounds.
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      // Moves the upper two sums into the low half, the place the second two-round instruction
      // reads them from.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  tmp = _mm_shuffle_epi32(abef, 0x1B);       // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);      // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(tmp, cdgh, 0xF0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(cdgh, tmp, 8));     // HGFE
}
#endif

}  // namespace

bool RunningSha256::hasShaInstructions() {
#ifdef KESTRAVA_SHA_NI
  // A function-local static, so the CPUID queries run once per process, thread-safely, and later
  // calls return the cached answer.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    // SSSE3 and SSE4.1 come from leaf 1's ECX and SHA from leaf 7's EBX; all three must be
    // present, matching the target attribute of shaNiBlocks.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
  }();
  return has;
#else
  return false;
#endif
}

RunningSha256::RunningSha256(Engine engine)
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      fast_(engine == Engine::Best && hasShaInstructions()) {}

void RunningSha256::blocks(const std::uint8_t* p, std::size_t count) {
#ifdef KESTRAVA_SHA_NI
  if (fast_) return shaNiBlocks(h_, p, count);
#endif
  for (; count > 0; --count, p += 64) portableBlock(h_, p);
}

// Example: with 10 bytes buffered, 100 new bytes fill the buffer with 54, hash it as one block,
// and the other 46 start a new buffer, leaving used_ at 46 and total_ grown by 100.
void RunningSha256::update(std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  total_ += n;
  if (used_ > 0) {
    const std::size_t take = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take, p += take, n -= take;
    if (used_ < buf_.size()) return;
    blocks(buf_.data(), 1);
    used_ = 0;
  }
  blocks(p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  if (n > 0) std::memcpy(buf_.data(), p, n);
  used_ = n;
}

std::string RunningSha256::hexSoFar() const {
  RunningSha256 end = *this;
  const std::uint64_t bits = total_ * 8;
  static const std::uint8_t kPad[64] = {0x80};
  // The pad is 0x80 then zeros, long enough that used_ + pad + 8 is a multiple of 64: used_ 0
  // gives 56 bytes, 55 gives 1, 56 gives 64; kPad's 64 bytes cover the largest case.
  end.update(std::string_view(reinterpret_cast<const char*>(kPad), 1 + (119 - used_) % 64));
  std::uint8_t len[8];
  // The bit count is taken from total_ before any padding and written most significant byte first.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  end.update(std::string_view(reinterpret_cast<const char*>(len), 8));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint32_t word : end.h_)
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
  return out;
}

}  // namespace kestrava
