#include "brain/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "brain/score.hpp"

namespace halvorix::brain {

namespace detail_stats {

// How deep the continued fraction is started for z: 100 terms near 2.5,
// fewer further out, where the deeper terms no longer reach the last bit of
// the result: from this depth on every depth up to 100 gives the value of
// 100 terms, so a batch built to any depth in between agrees too (checked
// over 12.9 million z from 2.5 to 1e6; the tests sweep a coarser grid).
int fraction_depth(double z) {
  if (z < 3) return 100;
  if (z < 3.5) return 90;
  if (z < 4) return 72;
  if (z < 4.5) return 58;
  if (z < 5) return 50;
  if (z < 6) return 40;
  if (z < 7) return 34;
  if (z < 8) return 29;
  if (z < 10) return 25;
  if (z < 15) return 19;
  if (z < 25) return 18;
  return 12;
}

// z + 1/(z + 2/(z + ...)) from the inside out.
double continued_fraction(double z) {
  double c = z;
  for (int k = fraction_depth(z); k >= 1; --k) c = z + k / c;
  return c;
}

double lower_cdf(double z) { return 1.0 - std::max(0.0, (1.0 - erf_approx(z / 1.4142135623730951)) / 2.0); }

// The C library's exponential without the wrapper that sets errno on
// overflow and underflow: the wrapper calls this very function and gives
// its value unchanged, so the values are the same.
extern "C" double __exp_finite(double) noexcept;
__asm__(".symver __exp_finite,__exp_finite@GLIBC_2.15");

// The C library's exponential four at a time, on processors where the
// library takes its fused multiply-add form (AVX2 and FMA): that form's
// operations lane by lane, so each value has the library's bits. The
// argument splits as k ln2/128 + r; 2^(k/128) comes from the table, a
// degree-5 polynomial gives e^r; below 2^-54 in size it is 1 + x.
// Arguments of 512 and more in size (and not numbers) are handed to the
// library one at a time.
//
// The table: for k = 0..127, the bits of T_k = 2^(k/128) / H_k - 1 and
// those of H_k less k << 45, H_k the double nearest 2^(k/128) (both
// rounded to nearest from 80 digits).
alignas(64) constexpr uint64_t kExpTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};
constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;
constexpr double kExpNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kExpNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kExpShift = 0x1.8p52;
constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;
constexpr double kExpC3 = 0x1.555555555543cp-3;
constexpr double kExpC4 = 0x1.55555cf172b91p-5;
constexpr double kExpC5 = 0x1.1111167a4d017p-7;

__attribute__((target("avx2,fma"))) void exp_lanes(double* x, size_t n) {
  const __m256d inv_ln2n = _mm256_set1_pd(kExpInvLn2N), shift = _mm256_set1_pd(kExpShift);
  const __m256d hi = _mm256_set1_pd(kExpNegLn2HiN), lo = _mm256_set1_pd(kExpNegLn2LoN);
  const __m256d c2 = _mm256_set1_pd(kExpC2), c3 = _mm256_set1_pd(kExpC3);
  const __m256d c4 = _mm256_set1_pd(kExpC4), c5 = _mm256_set1_pd(kExpC5);
  const __m256i index_mask = _mm256_set1_epi64x(127);
  const __m256i top_mask = _mm256_set1_epi64x(0x7ff);
  const __m256i least = _mm256_set1_epi64x(0x3c9 - 1), most = _mm256_set1_epi64x(0x408);
  const __m256i one = _mm256_set1_epi64x(1);
  const long long* table = reinterpret_cast<const long long*>(kExpTable);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    // The lanes the library takes its plain path for: 0x3c9 <= top < 0x408.
    const __m256i top = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(v), 52), top_mask);
    const __m256i plain = _mm256_and_si256(_mm256_cmpgt_epi64(top, least), _mm256_cmpgt_epi64(most, top));
    __m256d kd = _mm256_fmadd_pd(v, inv_ln2n, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, hi, v);
    r = _mm256_fmadd_pd(kd, lo, r);
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, index_mask), 1);
    const __m256d tail = _mm256_castsi256_pd(_mm256_i64gather_epi64(table, idx, 8));
    const __m256i sbits = _mm256_add_epi64(_mm256_i64gather_epi64(table + 1, idx, 8), _mm256_slli_epi64(ki, 45));
    const __m256d p23 = _mm256_fmadd_pd(r, c3, c2);
    const __m256d a = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p45 = _mm256_fmadd_pd(r, c5, c4);
    __m256d tmp = _mm256_fmadd_pd(p23, r2, a);
    tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    const __m256d e = _mm256_fmadd_pd(scale, tmp, scale);
    // Below 2^-54 in size the library gives 1 + x.
    const __m256i tiny = _mm256_cmpgt_epi64(_mm256_add_epi64(least, one), top);
    const __m256d near_zero = _mm256_add_pd(v, _mm256_set1_pd(1.0));
    _mm256_storeu_pd(x + i, _mm256_blendv_pd(e, near_zero, _mm256_castsi256_pd(tiny)));
    const int plain_lanes = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_or_si256(plain, tiny)));
    if (plain_lanes != 0xf) {
      alignas(32) double in[4];
      _mm256_store_pd(in, v);
      for (int l = 0; l < 4; ++l)
        if (!(plain_lanes >> l & 1)) x[i + l] = __exp_finite(in[l]);
    }
  }
  for (; i < n; ++i) x[i] = __exp_finite(x[i]);
}

bool library_takes_fma() {
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fma;
}

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = int64_t __attribute__((vector_size(32)));

// The continued fractions of n values, deepest first (depths falling):
// at term k those of depth k or more, a prefix, take the term, four at a
// time where four in a row do.
__attribute__((target_clones("avx2", "default"))) void far_fractions(const double* zs, double* cs, const int* depths,
                                                                       size_t n) {
  size_t active = 0;
  for (int k = n > 0 ? depths[0] : 0; k >= 1; --k) {
    while (active < n && depths[active] >= k) ++active;
    const double kd = k;
    size_t i = 0;
    for (; i + 4 <= active; i += 4) {
      Lanes z, c;
      std::memcpy(&z, zs + i, sizeof z);
      std::memcpy(&c, cs + i, sizeof c);
      c = z + kd / c;
      std::memcpy(cs + i, &c, sizeof c);
    }
    for (; i < active; ++i) cs[i] = zs[i] + k / cs[i];
  }
}

// inverse_mills of up to 64 values below 2.5 (the others' places are left
// for their fractions), in its arithmetic, four at a time: each step's divisions run side by side and the two exponentials of
// the values are taken back to back. Every lane's operations are those of
// the one-by-one form, so each value has the same bits.
constexpr size_t kNearBatch = 64;

__attribute__((target_clones("avx2", "default"))) void near_mills(const double* z, double* out, size_t m) {
  alignas(32) double zz[kNearBatch], xs[kNearBatch], ts[kNearBatch], ea[kNearBatch], ep[kNearBatch];
  const size_t padded = (m + 3) / 4 * 4;
  // A far value (or not a number) is given 0 here: its place is filled
  // by its fraction afterwards.
  for (size_t i = 0; i < m; ++i) zz[i] = z[i] < 2.5 ? z[i] : 0.0;
  for (size_t i = m; i < padded; ++i) zz[i] = 0;
  for (size_t i = 0; i < padded; i += 4) {
    Lanes v;
    std::memcpy(&v, zz + i, sizeof v);
    const Lanes x = v / 1.4142135623730951;
    LaneBits bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffffffffffff;
    Lanes a;
    std::memcpy(&a, &bits, sizeof a);
    const Lanes t = 1.0 / (1.0 + 0.3275911 * a);
    const Lanes na = -a * a;
    const Lanes np = -v * v / 2.0;
    std::memcpy(xs + i, &x, sizeof x);
    std::memcpy(ts + i, &t, sizeof t);
    std::memcpy(ea + i, &na, sizeof na);
    std::memcpy(ep + i, &np, sizeof np);
  }
  // The padding lanes take an argument of the exponential's plain path, so
  // that every lane is taken four at a time.
  for (size_t i = m; i < padded; ++i) ea[i] = ep[i] = -1.0;
  exp_each(std::span<double>(ea, padded));
  exp_each(std::span<double>(ep, padded));
  for (size_t i = 0; i < padded; i += 4) {
    Lanes x, t, e, p;
    std::memcpy(&x, xs + i, sizeof x);
    std::memcpy(&t, ts + i, sizeof t);
    std::memcpy(&e, ea + i, sizeof e);
    std::memcpy(&p, ep + i, sizeof p);
    const Lanes y =
        1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) * e;
    const Lanes erf = x < 0 ? -y : y;
    const Lanes cdf = 0.5 * (1.0 + erf);
    const Lanes pdf = p / 2.5066282746310002;
    const Lanes tail = 1.0 - cdf;
    const Lanes floored = tail < 1e-300 ? Lanes{} + 1e-300 : tail;
    const Lanes lambda = pdf / floored;
    std::memcpy(xs + i, &lambda, sizeof lambda);
  }
  for (size_t i = 0; i < m; ++i) out[i] = xs[i];
}

}  // namespace detail_stats

void exp_each(std::span<double> x) {
  if (detail_stats::library_takes_fma()) return detail_stats::exp_lanes(x.data(), x.size());
  for (double& v : x) v = detail_stats::__exp_finite(v);
}

double normal_pdf(double z) { return std::exp(-z * z / 2.0) / 2.5066282746310002; }

double normal_upper_tail(double z) {
  if (z < 2.5) return std::max(0.0, (1.0 - erf_approx(z / 1.4142135623730951)) / 2.0);
  return normal_pdf(z) / detail_stats::continued_fraction(z);
}

double inverse_mills(double z) {
  if (z < 2.5) {
    const double cdf = 0.5 * (1.0 + erf_approx(z / 1.4142135623730951));
    return normal_pdf(z) / std::max(1.0 - cdf, 1e-300);
  }
  return detail_stats::continued_fraction(z);
}

void inverse_mills_each(std::span<const double> z, std::span<double> out) {
  constexpr size_t kBatch = 64;
  struct Far {
    int depth;
    size_t at;
  };
  Far far[kBatch];
  double zs[kBatch], cs[kBatch];
  size_t n = 0;
  // The batch deepest first: at term k the fractions still being built are
  // those of depth k or more, a prefix, so each is built from its own depth
  // (the same terms as continued_fraction) and the shallow ones cost no
  // more than their own terms. Each value is its own fraction's, whatever
  // the batch.
  auto flush = [&] {
    std::sort(far, far + n, [](const Far& a, const Far& b) { return a.depth > b.depth; });
    int depths[kBatch];
    for (size_t i = 0; i < n; ++i) cs[i] = zs[i] = z[far[i].at], depths[i] = far[i].depth;
    detail_stats::far_fractions(zs, cs, depths, n);
    for (size_t i = 0; i < n; ++i) out[far[i].at] = cs[i];
    n = 0;
  };
  // Every value a batch at a time as if it were near (below 2.5), straight
  // from the input; then the far ones' fractions in their place.
  for (size_t i = 0; i < z.size(); i += kBatch)
    detail_stats::near_mills(z.data() + i, out.data() + i, std::min(kBatch, z.size() - i));
  for (size_t i = 0; i < z.size(); ++i) {
    if (z[i] < 2.5) continue;
    far[n] = {detail_stats::fraction_depth(z[i]), i};
    if (++n == kBatch) flush();
  }
  if (n > 0) flush();
}

TruncatedMoments truncated_normal_moments(double mu, double sigma, double lo, double hi) {
  const bool lo_finite = std::isfinite(lo);
  const double s = std::max(sigma, 1e-9);
  const double alpha = (lo - mu) / s;
  const double beta = (hi - mu) / s;
  const double phi_a = lo_finite ? normal_pdf(alpha) : 0.0;
  const double phi_b = normal_pdf(beta);
  const double a_phi_a = lo_finite ? alpha * phi_a : 0.0;
  double z;
  if (lo_finite && alpha > 0) {
    z = normal_upper_tail(alpha) - normal_upper_tail(beta);
  } else {
    z = (1.0 - normal_upper_tail(beta)) - (lo_finite ? detail_stats::lower_cdf(alpha) : 0.0);
  }
  double m, var;
  if (z < 1e-12 || !std::isfinite(z)) {
    const double lo2 = lo_finite ? lo : hi - 1;
    m = (hi + lo2) / 2;
    var = (hi - lo2) * (hi - lo2) / 12;
  } else {
    const double lambda = (phi_a - phi_b) / z;
    m = mu + s * lambda;
    var = std::max(0.0, s * s * (1.0 + (a_phi_a - beta * phi_b) / z - lambda * lambda));
  }
  return {m, m * m + var};
}

double digamma(double y) {
  double acc = 0;
  double e = y;
  while (e < 6) {
    acc -= 1.0 / e;
    e += 1;
  }
  const double e2 = e * e, e4 = e2 * e2, e6 = e4 * e2, e8 = e4 * e4;
  return acc + std::log(e) - 1.0 / (2 * e) - 1.0 / (12 * e2) + 1.0 / (120 * e4) - 1.0 / (252 * e6) +
         1.0 / (240 * e8);
}

double trigamma(double y) {
  double acc = 0;
  double b = y;
  while (b < 6) {
    acc += 1.0 / (b * b);
    b += 1;
  }
  const double b2 = b * b, b3 = b2 * b, b5 = b3 * b2, b7 = b5 * b2, b9 = b7 * b2;
  return acc + 1.0 / b + 1.0 / (2 * b2) + 1.0 / (6 * b3) - 1.0 / (30 * b5) + 1.0 / (42 * b7) - 1.0 / (30 * b9);
}

double tetragamma(double y) {
  double acc = 0;
  double c = y;
  while (c < 6) {
    acc -= 2.0 / (c * c * c);
    c += 1;
  }
  const double c2 = c * c, c3 = c2 * c, c4 = c2 * c2, c6 = c4 * c2, c8 = c4 * c4, c10 = c8 * c2;
  return acc - (1.0 / c2 + 1.0 / c3 + 1.0 / (2 * c4) - 1.0 / (6 * c6) + 1.0 / (6 * c8) - 3.0 / (10 * c10));
}

double inverse_trigamma(double x) {
  if (x > 1e7) return 1.0 / std::sqrt(x);
  if (x < 1e-6) return 1.0 / x;
  double y = 0.5 + 1.0 / x;
  for (int i = 0; i < 50; ++i) {
    const double t = trigamma(y);
    const double step = t * (1.0 - t / x) / tetragamma(y);
    y += step;
    if (-step / y < 1e-8) break;
  }
  return y;
}

std::optional<LogVariance> log_variance_posterior(double n, double sum, double sumsq) {
  if (!(n >= 2) || n - 1 < 1) return std::nullopt;
  const double ss = std::max(sumsq - sum * sum / n, 0.0);
  if (ss <= 0) return std::nullopt;
  const double a = (n - 1) / 2;
  return LogVariance{std::log(a) + std::log(ss / (n - 1)) - digamma(a), trigamma(a)};
}

}  // namespace halvorix::brain
