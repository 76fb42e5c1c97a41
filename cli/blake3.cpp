#include "cli/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvorix::cli {

namespace detail_blake3 {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024, kBlockLen = 64;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Words8& cv, Words16 m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s{cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],  cv[6],  cv[7], kIv[0], kIv[1], kIv[2], kIv[3],
            static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    if (r == 6) break;
    Words16 p;
    for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words8 first8(const Words16& s) {
  Words8 out;
  std::copy(s.begin(), s.begin() + 8, out.begin());
  return out;
}

Words16 words_of(const uint8_t* block) {
  Words16 m;
  for (size_t i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  return m;
}

struct Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

Output parent(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  Words8 iv;
  std::copy(std::begin(kIv), std::end(kIv), iv.begin());
  return Output{iv, block, 0, static_cast<uint32_t>(kBlockLen), kParent};
}

// One chunk of up to 1024 bytes, as its last block's output.
Output chunk_output(std::string_view chunk, uint64_t counter) {
  Words8 cv;
  std::copy(std::begin(kIv), std::end(kIv), cv.begin());
  size_t blocks = 0;
  while (chunk.size() > kBlockLen) {
    const uint32_t flags = blocks == 0 ? kChunkStart : 0;
    cv = first8(compress(cv, words_of(reinterpret_cast<const uint8_t*>(chunk.data())), counter,
                         static_cast<uint32_t>(kBlockLen), flags));
    chunk.remove_prefix(kBlockLen);
    ++blocks;
  }
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, chunk.data(), chunk.size());
  const uint32_t flags = (blocks == 0 ? kChunkStart : 0) | kChunkEnd;
  return Output{cv, words_of(last), counter, static_cast<uint32_t>(chunk.size()), flags};
}

}  // namespace detail_blake3

std::array<uint8_t, 32> blake3(std::string_view bytes) {
  namespace d = detail_blake3;
  std::vector<d::Words8> stack;
  uint64_t chunks = 0;
  // Every full chunk but the last goes onto the stack, merged as the
  // count of chunks so far has trailing zero bits.
  while (bytes.size() > d::kChunkLen) {
    d::Words8 cv = d::chunk_output(bytes.substr(0, d::kChunkLen), chunks).chaining_value();
    ++chunks;
    for (uint64_t total = chunks; (total & 1) == 0; total >>= 1) {
      cv = d::parent(stack.back(), cv).chaining_value();
      stack.pop_back();
    }
    stack.push_back(cv);
    bytes.remove_prefix(d::kChunkLen);
  }
  d::Output out = d::chunk_output(bytes, chunks);
  while (!stack.empty()) {
    out = d::parent(stack.back(), out.chaining_value());
    stack.pop_back();
  }
  const d::Words16 root = d::compress(out.cv, out.block, 0, out.block_len, out.flags | d::kRoot);
  std::array<uint8_t, 32> digest{};
  for (size_t i = 0; i < 8; ++i)
    for (size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<uint8_t>(root[i] >> (8 * b));
  return digest;
}

std::string blake3_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : blake3(bytes)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace halvorix::cli
