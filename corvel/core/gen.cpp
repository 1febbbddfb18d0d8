/*
 * Builds and runs one source's sample generator. create checks the source and fills a single
 * source_gen_t with its oscillator, PN register, noise generator, loaded bits, symbol list or DSSS
 * state, and pulse shaper, in a fixed order because later steps read what earlier ones set.
 * gen_step then serves any request in blocks of at most GEN_BLOCK samples: signal_block draws and
 * shapes the block's symbols (or makes the tone or chirp), mixes them with the oscillator, and the
 * noise is added last. Every counter and phase lives in the record, so the output does not depend
 * on how a request is split.
 */
#include "corvel/core/gen.h"

#include <cmath>
#include <memory>
#include <vector>

#include "common/core/guard.h"
#include "common/core/owned.h"
#include "corvel/core/codes.h"
#include "corvel/core/framing.h"
#include "corvel/core/levels.h"
#include "corvel/core/nco.h"
#include "corvel/core/noise.h"
#include "corvel/core/pulse.h"

namespace {

// Multiplied by the instance index (cut to 32 bits) and XORed into the noise seed, so instance 1
// reseeds with seed ^ 0x9E3779B9 and instance 0 keeps the plain seed.
constexpr std::uint32_t kInstanceMix = 0x9E3779B9u;
// Per-component QPSK amplitude: two components of this size give |sym|^2 = 2 * 0.5, about 1,
// matching the unit power of BPSK.
constexpr float kQpsk = 0.70710677f;

}  // namespace

// The whole state of one generator, allocated by create and freed by gen_destroy; only the fields
// of the source's type are in use.
struct source_gen_t {
  std::int32_t type = SRC_TONE;
  std::uint32_t sps = 1;
  // Counts samples within the symbol period; shaped_block loads a new symbol each time it is 0.
  std::uint32_t pos = 0;         // position within the current symbol, 0 ... sps - 1
  cf32_t held{0.0f, 0.0f};       // the symbol of the current period (rect pulses)

  // Chirp: normalised start frequency, rate per sample, phase in cycles, sample
  // counter, span.
  double f0 = 0.0, f1 = 0.0, chirp_rate = 0.0, chirp_phase = 0.0;
  // chirp_n is clamped at chirp_span when the frequency step is computed, so the sweep stops at f1
  // after span samples and then holds that frequency.
  std::uint64_t chirp_n = 0, chirp_span = 0;

  // Bit stream (bits, DSSS burst chips) read cyclically, m bits per symbol.
  std::vector<std::uint8_t> bits;
  std::uint64_t bit_pos = 0;
  // 0 means on-off keying (MOD_NONE), 1 or 2 select the PSK constellation.
  std::uint32_t bits_per_symbol = 1;
  // Indexed by the value of m bits read most significant first, so it must only receive values
  // below 2^m.
  cf32_t constellation[4]{};     // Gray-mapped PSK points for m = 1, 2

  // Symbol list read cyclically.
  std::vector<cf32_t> symbols;
  std::uint64_t sym_pos = 0;

  // Continuous DSSS.
  bool dsss_continuous = false;
  // May be fractional; a chip belongs to data symbol floor(chip / chips_per_symbol).
  double chips_per_symbol = 1.0;
  std::vector<std::uint8_t> code;
  std::int32_t data_mode = DSSS_DATA_PRBS;
  std::vector<std::uint8_t> data_bits;  // payload bits, or empty for PN data
  // Running chip counter, the data symbol it falls in, and that symbol's bit.
  std::uint64_t chip = 0;
  std::uint64_t data_index = 0;
  std::uint8_t data_bit = 0;

  // Pulse shaper: at most one of them.
  kv::owned<pulse_fir_t, pulse_fir_destroy> fir;
  // create sets poly when sps is a power of two and fir otherwise; with neither, symbols are held
  // for sps samples.
  kv::owned<polyphase_t, polyphase_destroy> poly;

  bool has_nco = false;
  nco_t nco{0, 0};
  bool has_noise = false;
  noise_rng_t rng{};
  bool has_lfsr = false;
  lfsr_t lfsr{};

  // Per-block scratch: symbols starting in the block, PN bits, oscillator phasors.
  std::vector<cf32_t> sym_buf;
  std::vector<std::uint8_t> bit_buf;
  std::vector<cf32_t> osc_buf;
};

namespace {

// The types whose samples pass through shaped_block; tone, noise and chirp do not.
bool is_symbol_type(std::int32_t t) {
  return t == SRC_PN || t == SRC_BPSK || t == SRC_QPSK || t == SRC_BITS || t == SRC_SYMBOLS ||
         t == SRC_DSSS;
}

// The code's bits, or false when it cannot be generated.
bool generate(const code_spec_t& spec, std::vector<std::uint8_t>& out) {
  // Assigned first, so a zero-length code leaves out empty and returns false.
  out.assign(spec.len, 0);
  return spec.len > 0 && code_generate(&spec, out.data(), spec.len) == spec.len;
}

// The emitted frame bits of a source's frame (explicit or implied by its keys);
// an empty vector when the frame emits nothing. False when it cannot be laid out
// or built.
bool build_frame(const scene_source_t* src, std::vector<std::uint8_t>& out) {
  frame_desc_t desc;
  frame_layout_t lay;
  // desc borrows src's arrays, which is fine because it is used only within this call.
  if (frame_from_options(src, &desc) != 0 || frame_layout(&desc, &lay) != 0) return false;
  out.clear();
  // A frame that emits nothing succeeds with an empty vector; setup_bits rejects that case, while
  // a DSSS burst accepts it.
  if (lay.emit_bits == 0) return true;
  out.assign(lay.emit_bits, 0);
  return frame_build(&desc, frame_registry(), out.data(), out.size()) == lay.emit_bits;
}

bool setup_bits(source_gen_t* g, const scene_source_t* src) {
  // Framing takes precedence over the payload; if the source has neither, bits stays empty and
  // draw_symbols outputs zeros.
  if (source_framing_active(src)) {
    if (!build_frame(src, g->bits) || g->bits.empty()) return false;
  } else if (src->payload.len > 0) {
    if (!generate(src->payload, g->bits)) return false;
  }
  // Reduced to 0 or 1 so the values shifted into v stay within the constellation's 2^m entries.
  for (auto& b : g->bits) b = b != 0;
  const std::int32_t m = src->modulation;
  g->bits_per_symbol = m == MOD_NONE ? 0u : m == MOD_QPSK ? 2u : 1u;
  return true;
}

// Gray-coded PSK: value g decodes to v = g ^ g >> 1 ^ ..., angle 2 pi v / 2^m (plus
// pi / 4 for m = 2), the point computed in double and rounded to single.
void make_constellation(source_gen_t* g) {
  // Example for m = 2 and c = 2: v = 2 ^ 1 = 3, so th = 3 pi / 2 + pi / 4 = 7 pi / 4, giving the
  // point (0.7071, -0.7071); for m = 1, c = 0 maps to +1 and c = 1 to -1.
  const std::uint32_t m = g->bits_per_symbol;
  if (m == 0) return;
  const double pi = 3.14159265358979323846;
  for (std::uint32_t c = 0; c < (1u << m); ++c) {
    std::uint32_t v = c;
    for (std::uint32_t s = c >> 1; s != 0; s >>= 1) v ^= s;
    double th = 2.0 * pi * v / static_cast<double>(1u << m);
    if (m == 2) th += pi / 4.0;
    g->constellation[c] = {static_cast<float>(std::cos(th)), static_cast<float>(std::sin(th))};
  }
}

// A positive symbol rate selects continuous spreading; otherwise a burst is precomputed into bits.
bool setup_dsss(source_gen_t* g, const scene_source_t* src, double fs) {
  if (src->symbol_rate > 0.0) {
    if (src->data_code.len == 0 || !generate(src->data_code, g->code)) return false;
    for (auto& b : g->code) b = b != 0;
    // Chips per data symbol, counted in symbol periods of sps samples: fs 1e6, rate 1e3 and sps 4
    // give 250.
    const double x = fs / (src->symbol_rate * g->sps);
    // The negated test also rejects NaN.
    if (!(x >= 1.0) || !std::isfinite(x)) return false;
    g->chips_per_symbol = x;
    g->data_mode = src->data == DSSS_DATA_NONE ? DSSS_DATA_NONE : DSSS_DATA_PRBS;
    if (g->data_mode == DSSS_DATA_PRBS) {
      if (src->payload.len > 0) {
        if (!generate(src->payload, g->data_bits)) return false;
        for (auto& b : g->data_bits) b = b != 0;
      } else if (!g->has_lfsr) {
        return false;
      }
    }
    g->dsss_continuous = true;
    return true;
  }
  // Burst: the acquisition code acq_reps times, then each frame bit spread by the
  // data code (its chips XOR the bit); mapped like bits with one bit per symbol.
  std::vector<std::uint8_t> frame, acq, data;
  if (!build_frame(src, frame)) return false;
  if (!frame.empty() && src->data_code.len == 0) return false;
  if (src->acq_code.len > 0 && src->acq_reps > 0 && !generate(src->acq_code, acq)) return false;
  if (!frame.empty() && !generate(src->data_code, data)) return false;
  std::uint64_t acq_chips = 0, data_chips = 0, total = 0;
  // Overflow of the chip counts fails the setup, as does a total of 0 (no acquisition and no
  // frame).
  if (!acq.empty() && __builtin_mul_overflow(std::uint64_t(acq.size()), src->acq_reps, &acq_chips))
    return false;
  if (__builtin_mul_overflow(std::uint64_t(frame.size()), std::uint64_t(data.size()), &data_chips) ||
      __builtin_add_overflow(acq_chips, data_chips, &total) || total == 0)
    return false;
  g->bits.resize(total);
  std::uint8_t* w = g->bits.data();
  // Writes the acquisition code acq_reps times, because acq_chips is its size times acq_reps.
  for (std::uint64_t r = 0; r < acq_chips; r += acq.size())
    for (std::uint8_t c : acq) *w++ = c != 0;
  for (std::uint8_t b : frame)
    for (std::uint8_t c : data) *w++ = (c != 0) ^ (b != 0);
  // One chip per symbol whatever the modulation key, so chip 0 maps to +1 and chip 1 to -1.
  g->bits_per_symbol = 1;
  return true;
}

// The next symbols of a symbol type.
void draw_symbols(source_gen_t* g, cf32_t* sym, std::uint64_t count) {
  switch (g->type) {
    case SRC_PN:
    case SRC_BPSK: {
      std::uint8_t* b = g->bit_buf.data();
      // count never exceeds GEN_BLOCK, because the block has at most that many samples, so 2 *
      // count fits bit_buf.
      lfsr_fill(&g->lfsr, b, count);
      for (std::uint64_t i = 0; i < count; ++i) sym[i] = {b[i] ? -1.0f : 1.0f, 0.0f};
      return;
    }
    case SRC_QPSK: {
      std::uint8_t* b = g->bit_buf.data();
      lfsr_fill(&g->lfsr, b, 2 * count);
      for (std::uint64_t i = 0; i < count; ++i)
        sym[i] = {b[2 * i] ? -kQpsk : kQpsk, b[2 * i + 1] ? -kQpsk : kQpsk};
      return;
    }
    case SRC_SYMBOLS: {
      const std::uint64_t n = g->symbols.size();
      for (std::uint64_t i = 0; i < count; ++i) {
        if (n == 0) {
          sym[i] = {0.0f, 0.0f};
          continue;
        }
        sym[i] = g->symbols[g->sym_pos];
        if (++g->sym_pos == n) g->sym_pos = 0;
      }
      return;
    }
    default:
      break;
  }
  // Burst DSSS and the bits type skip this branch and read the bit stream below.
  if (g->dsss_continuous) {
    const std::uint64_t L = g->code.size();
    for (std::uint64_t i = 0; i < count; ++i, ++g->chip) {
      // Example with 2.5 chips per symbol: chips 0 to 2 fall in symbol 0, chips 3 and 4 in symbol
      // 1, and chip 5 in symbol 2.
      const double s = std::floor(static_cast<double>(g->chip) / g->chips_per_symbol);
      const std::uint64_t si = static_cast<std::uint64_t>(s);
      // chip == 0 forces the first bit to load, since data_index starts at 0 and would otherwise
      // match.
      if (g->chip == 0 || si != g->data_index) {
        g->data_index = si;
        if (g->data_mode == DSSS_DATA_NONE)
          g->data_bit = 0;
        else if (!g->data_bits.empty())
          g->data_bit = g->data_bits[si % g->data_bits.size()];
        else
          g->data_bit = lfsr_next(&g->lfsr);
      }
      // The code cycles on the chip count independently of data boundaries; L is at least 1
      // because generate refuses an empty code.
      const std::uint8_t k = g->code[g->chip % L];
      // A chip equal to the data bit (XOR 0) gives +1.
      sym[i] = {g->data_bit == k ? 1.0f : -1.0f, 0.0f};
    }
    return;
  }
  // The bit stream (bits, DSSS burst).
  const std::uint64_t n = g->bits.size();
  const std::uint32_t m = g->bits_per_symbol;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (n == 0) {
      sym[i] = {0.0f, 0.0f};
      continue;
    }
    // On-off keying: bit 1 gives 1 + 0j and bit 0 gives silence.
    if (m == 0) {
      sym[i] = {g->bits[g->bit_pos] ? 1.0f : 0.0f, 0.0f};
      if (++g->bit_pos == n) g->bit_pos = 0;
      continue;
    }
    // Bits are read most significant first and may wrap past the end in the middle of a symbol;
    // bits 1 then 0 give v = 2.
    std::uint32_t v = 0;
    for (std::uint32_t j = 0; j < m; ++j) {
      v = (v << 1) | g->bits[g->bit_pos];
      if (++g->bit_pos == n) g->bit_pos = 0;
    }
    sym[i] = g->constellation[v];
  }
}

// The shaped symbol stream of one block of m samples.
void shaped_block(source_gen_t* g, cf32_t* out, std::uint64_t m) {
  const std::uint64_t sps = g->sps;
  // Number of symbol starts among this block's samples. Example with sps 4, pos 3 and m 6: (3 + 6
  // + 3) / 4 - (3 + 3) / 4 = 3 - 1 = 2, the starts at offsets 4 and 8.
  const std::uint64_t count = (g->pos + m + sps - 1) / sps - (g->pos + sps - 1) / sps;
  cf32_t* sym = g->sym_buf.data();
  draw_symbols(g, sym, count);
  if (g->poly) {
    polyphase_run(g->poly.get(), sym, out, m);
  } else if (g->fir) {
    pulse_fir_run(g->fir.get(), sym, g->pos, out, m);
  } else {
    // Rectangular hold: held carries over, so a symbol begun in the previous block continues into
    // this one.
    std::uint64_t used = 0;
    std::uint32_t pos = g->pos;
    cf32_t held = g->held;
    for (std::uint64_t i = 0; i < m; ++i) {
      if (pos == 0) held = sym[used++];
      out[i] = held;
      if (++pos == sps) pos = 0;
    }
    g->held = held;
  }
  // pos advances by m modulo sps, ready for the next block's count.
  g->pos = static_cast<std::uint32_t>((g->pos + m) % sps);
}

void chirp_block(source_gen_t* g, cf32_t* out, std::uint64_t m) {
  const double two_pi = 2.0 * 3.14159265358979323846;
  // Phase is in cycles and each sample uses the phase before its step, so the first sample of a
  // chirp is 1 + 0j.
  double phi = g->chirp_phase;
  std::uint64_t n = g->chirp_n;
  const std::uint64_t S = g->chirp_span;
  for (std::uint64_t i = 0; i < m; ++i, ++n) {
    const float a = static_cast<float>(two_pi * phi);
    out[i] = {std::cos(a), std::sin(a)};
    const double x = phi + g->f0 + static_cast<double>(n < S ? n : S) * g->chirp_rate;
    // Wrapped into [0, 1) so the phase keeps its precision over long runs.
    phi = x - std::floor(x);
  }
  g->chirp_phase = phi;
  g->chirp_n = n;
}

void signal_block(source_gen_t* g, cf32_t* out, std::uint64_t m) {
  if (g->type == SRC_NOISE) {
    // Zeros here; a noise source's samples come from the noise gen_step adds afterwards.
    for (std::uint64_t i = 0; i < m; ++i) out[i] = {0.0f, 0.0f};
    return;
  }
  if (g->type == SRC_CHIRP) {
    chirp_block(g, out, m);
    return;
  }
  if (g->type == SRC_TONE) {
    // 1 + 0j times the oscillator is the oscillator exactly.
    if (g->has_nco)
      nco_fill(&g->nco, out, m);
    else
      for (std::uint64_t i = 0; i < m; ++i) out[i] = {1.0f, 0.0f};
    return;
  }
  shaped_block(g, out, m);
  if (g->has_nco) {
    cf32_t* o = g->osc_buf.data();
    nco_fill(&g->nco, o, m);
    for (std::uint64_t i = 0; i < m; ++i) {
      const float a = out[i].re, b = out[i].im;
      // Complex product of the shaped symbol and the oscillator phasor.
      out[i] = {a * o[i].re - b * o[i].im, a * o[i].im + b * o[i].re};
    }
  }
}

source_gen_t* create(const scene_source_t* src, double fs, std::uint64_t n_samples, double freq,
                     double snr, double f_end, std::uint32_t seed_offset, std::int32_t seed_advance,
                     std::uint64_t instance) {
  // Owned by unique_ptr, so every early null return frees the partial record.
  auto g = std::make_unique<source_gen_t>();
  const std::int32_t type = src->type;
  if (type < SRC_TONE || type > SRC_DSSS) return nullptr;
  g->type = type;
  // sps of 0, 1 or below counts as 1.
  g->sps = src->sps < 2 ? 1u : static_cast<std::uint32_t>(src->sps);
  g->held = (type == SRC_TONE || type == SRC_CHIRP) ? cf32_t{1.0f, 0.0f} : cf32_t{0.0f, 0.0f};
  // The pass number joins the seed of the register and noise only under SEED_ADVANCE_ALL; the sum
  // wraps modulo 2^32.
  const std::uint32_t seed = static_cast<std::uint32_t>(src->seed) +
                             (seed_advance == SEED_ADVANCE_ALL ? seed_offset : 0u);

  // The SNR as a per-sample SNR against the unit-power signal.
  const bool noisy = type == SRC_NOISE || snr < SNR_NOISELESS;
  float sigma = NOISE_UNIT_SIGMA;
  // A noise source keeps the unit deviation; other sources derive it from the per-sample SNR.
  if (type != SRC_NOISE && noisy)
    sigma = noise_sigma(snr_to_fs_db(snr, src->snr_mode, type, src->sps, src->data_code.len, fs,
                                     src->symbol_rate));

  // Oscillator, PN register, noise generator.
  g->f0 = fs != 0.0 ? freq / fs : 0.0;
  g->f1 = fs != 0.0 ? f_end / fs : 0.0;
  // The chirp makes its own phase, so it gets no oscillator, and a frequency of 0 needs none.
  if (type != SRC_NOISE && type != SRC_CHIRP && freq != 0.0) {
    g->has_nco = true;
    g->nco = nco_make(g->f0);
  }
  if (type == SRC_PN || type == SRC_BPSK || type == SRC_QPSK || type == SRC_DSSS) {
    const std::int32_t n = src->pn_length;
    // An explicit polynomial allows lengths 1 to 64, the default polynomial needs 2 to 64.
    const bool ok_len = src->pn_poly != 0 ? (n >= 1 && n <= 64) : (n >= 2 && n <= 64);
    if (ok_len) {
      const std::uint64_t p = src->pn_poly != 0 ? src->pn_poly : pn_default_poly(static_cast<std::uint32_t>(n));
      const std::uint32_t form = src->lfsr == LFSR_FIBONACCI ? LFSR_FIBONACCI : LFSR_GALOIS;
      // A seed of 0 is passed to the register as 1.
      g->has_lfsr = lfsr_create(&g->lfsr, p, seed == 0 ? 1u : seed, static_cast<std::uint32_t>(n), form) == 0;
    }
    // DSSS may go on without a register; setup_dsss refuses only when PN data needs one.
    if (!g->has_lfsr && type != SRC_DSSS) return nullptr;
  }
  if (noisy) {
    // Fails for a negative or non-finite sigma, such as one from an extremely low SNR.
    if (noise_rng_init(&g->rng, seed, sigma) != 0) return nullptr;
    g->has_noise = true;
  }

  // Chirp span, loaded bits, symbol list, DSSS.
  g->chirp_span = src->span != 0 ? src->span : n_samples;
  if (g->chirp_span > 0) g->chirp_rate = (g->f1 - g->f0) / static_cast<double>(g->chirp_span);
  if (type == SRC_BITS && !setup_bits(g.get(), src)) return nullptr;
  if (type == SRC_SYMBOLS && src->symbols != nullptr) {
    g->symbols.resize(src->n_symbols);
    for (std::uint64_t i = 0; i < src->n_symbols; ++i)
      g->symbols[i] = {src->symbols[2 * i], src->symbols[2 * i + 1]};
  }
  if (type == SRC_DSSS && !setup_dsss(g.get(), src, fs)) return nullptr;
  // Runs after setup_bits and setup_dsss because it reads their final bits_per_symbol.
  make_constellation(g.get());

  // Pulse shaping.
  if (is_symbol_type(type) && src->pulse == PULSE_RRC && src->sps > 0 && src->rrc_span > 0) {
    const std::uint32_t span = static_cast<std::uint32_t>(src->rrc_span);
    std::vector<float> h(rrc_num_taps(g->sps, span));
    if (rrc_design(src->rrc_beta, g->sps, span, h.data(), h.size()) != h.size()) return nullptr;
    // Taps are scaled by sqrt(sps), for example by 2 at sps 4.
    const float root = static_cast<float>(std::sqrt(static_cast<double>(g->sps)));
    for (float& v : h) v = root * v;
    // Power-of-two test: sps 8 (and 1) takes the polyphase path, sps 6 the direct form.
    if ((g->sps & (g->sps - 1)) == 0) {
      g->poly.reset(polyphase_create(h.data(), h.size(), g->sps));
      if (!g->poly) return nullptr;
    } else {
      g->fir.reset(pulse_fir_create(h.data(), h.size(), g->sps));
      if (!g->fir) return nullptr;
    }
  }

  // Instance seeding of the noise.
  if (g->has_noise) {
    const std::uint32_t mix = static_cast<std::uint32_t>(instance) * kInstanceMix;
    // Under SEED_ADVANCE_NOISE the noise alone takes the pass offset, while the register seed
    // above stays without it; with offset and instance both 0 the noise keeps its initial seed.
    if (seed_advance == SEED_ADVANCE_NOISE && (seed_offset != 0 || instance != 0))
      noise_rng_reseed(&g->rng, (static_cast<std::uint32_t>(src->seed) + seed_offset) ^ mix);
    else if (instance != 0)
      noise_rng_reseed(&g->rng, seed ^ mix);
  }

  if (is_symbol_type(type)) {
    // Sized to the largest block gen_step passes, so draw_symbols and the mixer never allocate.
    g->sym_buf.resize(GEN_BLOCK);
    g->bit_buf.resize(2 * GEN_BLOCK);
    if (g->has_nco) g->osc_buf.resize(GEN_BLOCK);
  }
  return g.release();
}

}  // namespace

source_gen_t* gen_create(const scene_source_t* src, double fs, std::uint64_t n_samples, double freq,
                         double snr, double f_end, std::uint32_t seed_offset,
                         std::int32_t seed_advance, std::uint64_t instance) {
  if (src == nullptr) return nullptr;
  return kv::guard<source_gen_t*>(nullptr, [&] {
    return create(src, fs, n_samples, freq, snr, f_end, seed_offset, seed_advance, instance);
  });
}

void gen_destroy(source_gen_t* gen) { delete gen; }

std::uint64_t gen_step(source_gen_t* gen, cf32_t* out, std::uint64_t n) {
  // Null arguments produce nothing and return 0.
  if (gen == nullptr || out == nullptr) return 0;
  for (std::uint64_t at = 0; at < n;) {
    const std::uint64_t m = n - at < GEN_BLOCK ? n - at : GEN_BLOCK;
    signal_block(gen, out + at, m);
    // The noise is added after the signal at gain 1, drawing from the same stream that gen_noise
    // reads, so either call advances it.
    if (gen->has_noise) noise_rng_add(&gen->rng, out + at, m, 1.0f);
    at += m;
  }
  return n;
}

std::uint64_t gen_noise(source_gen_t* gen, cf32_t* out, std::uint64_t n) {
  if (gen == nullptr || out == nullptr) return 0;
  if (gen->has_noise) {
    // Any sample taken here is no longer added by a later gen_step.
    noise_rng_fill(&gen->rng, out, n);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = {0.0f, 0.0f};
  }
  return n;
}

int gen_has_noise(const source_gen_t* gen) { return gen != nullptr && gen->has_noise ? 1 : 0; }

float gen_noise_sigma(const source_gen_t* gen) {
  return gen != nullptr && gen->has_noise ? gen->rng.sigma : 0.0f;
}
