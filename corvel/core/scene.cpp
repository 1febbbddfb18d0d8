/*
 * Parses a JSON scene text with cJSON into C records, where each record owns every array it points
 * to. scene_parse walks "segments". parse_segment builds one source or a "sum" of sources through
 * source_parse, and parse_source fills each source's fields, codes and optional frame description
 * from its keys, starting from source_defaults. A refusal releases what was built so far. After
 * the JSON tree is deleted, each source's framing is checked by source_check_framing, and
 * scene_engine_fixups sizes single-source DSSS bursts and applies the shared noise floor. The
 * copy, append and release helpers keep the same ownership rule.
 */
#include "corvel/core/scene.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "corvel/core/framing.h"

// The frame description is a fixed-size plain record.
static_assert(sizeof(frame_desc_t) == 2152);

namespace {

// These messages are static strings returned by source_check_framing and handed out through
// scene_parse's message, so callers never free them.
constexpr const char* kMsgPayload =
    "a frame needs a payload: --bits (or --bits-hex/--bits-file), --payload-gen for a generated one, or --payload-len to bound one the waveform's own PN fills";
constexpr const char* kMsgDsss =
    "a DSSS burst spreads its frame: --data-code is required whenever there are frame bits (--sync/--bits) to spread";
constexpr const char* kMsgType =
    "--acq-code/--sync frame a waveform, and this type carries no bit stream to frame: use --type bits/bpsk/qpsk/pn, or --type dsss to spread it";
constexpr const char* kMsgRsDepth =
    "--rs-depth must be 1, 2, 3, 4, 5 or 8 (CCSDS 131.0-B-3 4.3.5.1)";
constexpr const char* kMsgRsLength =
    "--rs-depth needs the payload (plus its CRC, if any) to be exactly 223*depth octets — virtual fill is not implemented, so a short frame is refused rather than padded";
constexpr const char* kMsgInterleave =
    "--interleave needs the data group (payload, its CRC if any, and the outer code's check symbols) to be a whole number of depth x unit units — the column count follows from the span, so a remainder has nowhere to go and is refused rather than padded";
constexpr const char* kMsgLayout =
    "this frame description does not lay out: a field that declares a length but supplies no bits is DERIVED and must name the stage that fills it (`derived_by` = the stage's index plus one), a derived field must be the last field its stage covers, and an emitting stage must be the only one and must cover the whole frame";

using Item = const cJSON*;

Item get(Item obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

bool has(Item obj, const char* key) { return get(obj, key) != nullptr; }

// The key's string, or null when it is missing or not a string.
const char* str(Item obj, const char* key) {
  Item it = get(obj, key);
  return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

bool str_is(Item obj, const char* key, const char* value) {
  const char* s = str(obj, key);
  return s && std::strcmp(s, value) == 0;
}

// Only JSON true counts; false, 1 and the string "true" all give false.
bool flag(Item obj, const char* key) { return cJSON_IsTrue(get(obj, key)) != 0; }

// def is returned when the key is missing or holds a non-number, such as the string "5".
double num(Item obj, const char* key, double def) {
  Item it = get(obj, key);
  return cJSON_IsNumber(it) ? it->valuedouble : def;
}

// Number to int32 by truncation. Refused: non-finite values, values outside the
// int32 range, and negative values where the field is a count.
bool to_i32(double v, bool count, std::int32_t* out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  // The limits are compared after truncation, so -0.5 becomes -0.0, is not below 0 and passes even
  // as a count, giving 0; 2147483647.9 truncates to the limit and passes.
  if (t < -2147483648.0 || t > 2147483647.0 || (count && t < 0)) return false;
  *out = static_cast<std::int32_t>(t);
  return true;
}

// Number to uint64 by truncation. Refused: non-finite, negative and too large values.
bool to_u64(double v, std::uint64_t* out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  // 2^64 itself is exactly representable as a double, so >= is needed to refuse it.
  if (t < 0 || t >= 18446744073709551616.0) return false;
  *out = static_cast<std::uint64_t>(t);
  return true;
}

bool read_i32(Item obj, const char* key, std::int32_t def, bool count, std::int32_t* out) {
  Item it = get(obj, key);
  // A missing or non-numeric key is not an error: the default is stored and true returned; only a
  // number that fails conversion refuses.
  if (!cJSON_IsNumber(it)) {
    *out = def;
    return true;
  }
  return to_i32(it->valuedouble, count, out);
}

bool read_u64(Item obj, const char* key, std::uint64_t def, std::uint64_t* out) {
  Item it = get(obj, key);
  if (!cJSON_IsNumber(it)) {
    *out = def;
    return true;
  }
  return to_u64(it->valuedouble, out);
}

// The two numbers of a ranged [lo, hi] array, or false when the item is not one.
bool range_pair(Item it, double* lo, double* hi) {
  // Arrays of any other length, or with a non-number in either slot, are not ranges; callers then
  // keep their default.
  if (!cJSON_IsArray(it) || cJSON_GetArraySize(it) != 2) return false;
  Item a = cJSON_GetArrayItem(it, 0), b = cJSON_GetArrayItem(it, 1);
  if (!cJSON_IsNumber(a) || !cJSON_IsNumber(b)) return false;
  *lo = a->valuedouble;
  *hi = b->valuedouble;
  return true;
}

// A ranged float64: a number, or [lo, hi] (sets `bit` in *ranged). hi below lo is refused.
bool read_ranged(Item obj, const char* key, double def, double* lo, double* hi,
                 std::uint32_t* ranged, std::uint32_t bit) {
  Item it = get(obj, key);
  double a, b;
  *lo = def;
  *hi = 0;
  // A single number sets lo, leaves hi 0 and leaves the bit clear; anything else, such as a string
  // or [1, 2, 3], keeps def without refusing; [3, 3] is accepted as a ranged pair.
  if (cJSON_IsNumber(it)) {
    *lo = it->valuedouble;
  } else if (range_pair(it, &a, &b)) {
    if (b < a) return false;
    *lo = a;
    *hi = b;
    *ranged |= bit;
  }
  return true;
}

// A ranged uint64 count. Refused: a negative or non-finite number, hi below lo.
bool read_ranged_u64(Item obj, const char* key, std::uint64_t* lo, std::uint64_t* hi,
                     std::int32_t* ranged) {
  Item it = get(obj, key);
  double a, b;
  *lo = 0;
  *hi = 0;
  *ranged = 0;
  // A bare number must convert to uint64, so 12.9 gives lo 12 and -1 refuses; a missing or
  // malformed item leaves all three zero.
  if (cJSON_IsNumber(it)) return to_u64(it->valuedouble, lo);
  if (!range_pair(it, &a, &b)) return true;
  if (!to_u64(a, lo) || !to_u64(b, hi) || *hi < *lo) return false;
  *ranged = 1;
  return true;
}

// Only the bit array is freed; kind and len are left as they were.
void code_release(code_spec_t* c) {
  std::free(c->bits);
  c->bits = nullptr;
}

// A bit string into a literal code: '0' and '1' give bits, everything else is skipped.
// A missing key, a non-string or a string without bits leaves the code empty.
// Returns false only when memory runs out.
bool read_bits(Item obj, const char* key, code_spec_t* code) {
  const char* s = str(obj, key);
  if (!s) return true;
  std::uint64_t n = 0;
  // The first pass counts the bits so a single exact allocation serves; "1 0-1x1" gives n 4 and
  // the bits 1, 0, 1, 1.
  for (const char* p = s; *p; ++p) n += (*p == '0' || *p == '1');
  // A string holding no 0 or 1 leaves any previous code in place rather than clearing it.
  if (n == 0) return true;
  auto* bits = static_cast<std::uint8_t*>(std::malloc(n));
  if (!bits) return false;
  std::uint64_t i = 0;
  for (const char* p = s; *p; ++p)
    if (*p == '0' || *p == '1') bits[i++] = static_cast<std::uint8_t>(*p - '0');
  // The old code is released only once the new array exists, so a failed allocation leaves it
  // untouched.
  code_release(code);
  *code = code_spec_t{};
  code->kind = CODE_LITERAL;
  code->len = n;
  code->bits = bits;
  return true;
}

// Integer text with automatic base (0x hexadecimal, leading 0 octal, else decimal).
std::uint64_t int_text(Item obj, const char* key) {
  const char* s = str(obj, key);
  // Base 0 lets strtoull read "0x1D" as 29 and "017" as 15; text with no digits yields 0, as does
  // a missing key.
  return s ? std::strtoull(s, nullptr, 0) : 0;
}

// Register length of a generator: a number that lies in 1 ... 64.
bool reg_bits(Item g, std::uint32_t* out) {
  Item it = get(g, "reg_bits");
  if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble)) return false;
  const double t = std::trunc(it->valuedouble);
  // Truncation comes first, so 64.9 is accepted as 64, while 0.5 becomes 0 and is refused.
  if (t < 1 || t > 64) return false;
  *out = static_cast<std::uint32_t>(t);
  return true;
}

// Generator object `gen_key` against its bit-string key `key`. Absent: nothing happens.
// Present: it must be an object, `key` must be absent, and its keys must follow the
// generator rules. Fills *code (no bit array). Returns false on any refusal.
bool read_gen(Item obj, const char* key, const char* gen_key, code_spec_t* code) {
  Item g = get(obj, gen_key);
  if (!g) return true;
  // A generator next to its literal key is refused, so a code never comes from both.
  if (!cJSON_IsObject(g) || has(obj, key)) return false;
  code_spec_t c{};
  if (str_is(g, "kind", "pn")) {
    c.kind = CODE_PN;
  } else if (str_is(g, "kind", "gold")) {
    c.kind = CODE_GOLD;
  } else if (str_is(g, "kind", "dotted")) {
    c.kind = CODE_DOTTED;
  } else {
    return false;
  }
  Item len = get(g, "len");
  // len must be a present, positive, whole count.
  if (!cJSON_IsNumber(len) || !to_u64(len->valuedouble, &c.len) || c.len == 0) return false;
  // Dotted codes pass through both branches and keep only kind and len.
  if (c.kind == CODE_PN) {
    if (!reg_bits(g, &c.reg_bits)) return false;
    c.poly = int_text(g, "poly");
    c.seed = int_text(g, "seed");
    // Only a number exactly 1 selects Fibonacci; a missing key, true or any other value gives
    // Galois.
    c.lfsr = num(g, "lfsr", 0) == 1.0 ? LFSR_FIBONACCI : LFSR_GALOIS;
  } else if (c.kind == CODE_GOLD) {
    if (!reg_bits(g, &c.reg_bits)) return false;
    c.taps_a = int_text(g, "taps_a");
    c.seed_a = int_text(g, "seed_a");
    c.taps_b = int_text(g, "taps_b");
    c.seed_b = int_text(g, "seed_b");
  }
  // The code is built in a local so any refusal above leaves *code as it was.
  code_release(code);
  *code = c;
  return true;
}

void frame_release(frame_desc_t* f) {
  if (!f) return;
  // All FRAME_MAX_FIELDS slots are walked, not just n_fields; the description is calloc'd, so
  // unused slots hold null bits and freeing them does nothing.
  for (std::uint32_t i = 0; i < FRAME_MAX_FIELDS; ++i) code_release(&f->fields[i].code);
  std::free(f);
}

// The six stage numbers, int32 in the scene, kept as uint32.
bool stage_number(Item obj, const char* key, std::uint32_t* out) {
  std::int32_t v;
  if (!read_i32(obj, key, 0, false, &v)) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_stage(Item s, frame_stage_t* st) {
  static const char* const kKinds[] = {"crc16", "rs", "randomise", "conv", "interleave"};
  Item kind = get(s, "kind");
  if (cJSON_IsString(kind) && kind->valuestring) {
    std::uint32_t k = 0;
    while (k < 5 && std::strcmp(kind->valuestring, kKinds[k]) != 0) ++k;
    if (k == 5) return false;
    st->kind = k;
  } else if (cJSON_IsNumber(kind)) {
    const double v = kind->valuedouble;
    // Numeric kinds up to the uint32 limit are accepted, values above 4 included; 4.7 truncates to
    // 4.
    if (!std::isfinite(v) || v < 0 || std::trunc(v) > 4294967295.0) return false;
    st->kind = static_cast<std::uint32_t>(std::trunc(v));
  } else {
    return false;
  }
  // Missing stage numbers default to 0; the && chain stops at the first refusal, leaving later
  // numbers unread.
  return stage_number(s, "first_field", &st->first_field) &&
         stage_number(s, "n_fields", &st->n_fields) && stage_number(s, "depth", &st->depth) &&
         stage_number(s, "unit_bits", &st->unit_bits) &&
         stage_number(s, "emit_num", &st->emit_num) && stage_number(s, "emit_den", &st->emit_den);
}

bool read_field(Item o, frame_field_t* f) {
  const char* name = str(o, "name");
  if (name) {
    // Names longer than 15 characters are refused, so strcpy always fits with its NUL; a missing
    // name leaves the zeroed, empty name.
    if (std::strlen(name) > FRAME_NAME_SIZE - 1) return false;
    std::strcpy(f->name, name);
  }
  std::int32_t derived_by;
  // read_bits runs before read_gen on the same code, and read_gen refuses when "lit" is also
  // present, so a field takes its content from one of the two or from neither.
  if (!read_bits(o, "lit", &f->code) || !read_gen(o, "lit", "gen", &f->code) ||
      !read_u64(o, "reps", 0, &f->reps) || !read_u64(o, "bits", 0, &f->bits) ||
      !read_i32(o, "derived_by", 0, false, &derived_by))
    return false;
  f->derived_by = static_cast<std::uint32_t>(derived_by);
  return true;
}

// The "frame" object into a new description owned by src->frame.
bool read_frame(Item fr, scene_source_t* src) {
  if (!cJSON_IsObject(fr)) return false;
  auto* d = static_cast<frame_desc_t*>(std::calloc(1, sizeof(frame_desc_t)));
  if (!d) return false;
  src->frame = d;  // owned from here on, so a refusal below releases it
  if (Item fields = get(fr, "fields")) {
    if (!cJSON_IsArray(fields)) return false;
    for (Item e = fields->child; e; e = e->next) {
      if (!cJSON_IsObject(e) || d->n_fields == FRAME_MAX_FIELDS) return false;
      // n_fields is counted before read_field, so a refused field is still inside the counted
      // range; a 17th entry is refused by the check above.
      if (!read_field(e, &d->fields[d->n_fields++])) return false;
    }
  }
  if (Item stages = get(fr, "stages")) {
    if (!cJSON_IsArray(stages)) return false;
    for (Item e = stages->child; e; e = e->next) {
      if (!cJSON_IsObject(e) || d->n_stages == FRAME_MAX_STAGES) return false;
      if (!read_stage(e, &d->stages[d->n_stages++])) return false;
    }
  }
  return true;
}

bool read_symbols(Item obj, scene_source_t* src) {
  Item arr = get(obj, "symbols");
  // Missing or non-array symbols, or fewer than two entries, leave no symbols without refusing.
  if (!cJSON_IsArray(arr)) return true;
  const int n = cJSON_GetArraySize(arr);
  if (n < 2) return true;
  // Entries are (re, im) pairs, so an odd trailing entry is dropped: 5 entries give 2 symbols;
  // non-numeric entries become 0.
  const std::uint64_t count = static_cast<std::uint64_t>(n) / 2;
  auto* s = static_cast<float*>(std::malloc(count * 2 * sizeof(float)));
  if (!s) return false;
  std::uint64_t i = 0;
  for (Item e = arr->child; e && i < count * 2; e = e->next, ++i)
    s[i] = cJSON_IsNumber(e) ? static_cast<float>(e->valuedouble) : 0.0f;
  src->symbols = s;
  src->n_symbols = count;
  return true;
}

bool parse_source(Item obj, scene_source_t* src) {
  // The index into kTypes is the SRC_* value, so this order must match the enum.
  static const char* const kTypes[] = {"tone", "noise", "pn",      "bpsk", "qpsk",
                                       "chirp", "bits", "symbols", "dsss"};
  const char* type = str(obj, "type");
  if (!type) return false;
  std::int32_t t = 0;
  while (t < 9 && std::strcmp(type, kTypes[t]) != 0) ++t;
  if (t == 9) return false;
  src->type = t;

  // A missing or unknown snr_mode falls back to auto.
  if (str_is(obj, "snr_mode", "fs")) src->snr_mode = SNR_MODE_FS;
  else if (str_is(obj, "snr_mode", "ebno")) src->snr_mode = SNR_MODE_EBNO;
  else if (str_is(obj, "snr_mode", "esno")) src->snr_mode = SNR_MODE_ESNO;
  else src->snr_mode = SNR_MODE_AUTO;
  // The defaults passed here repeat those of source_defaults (snr 100, seed 1, sps 8, pn_length
  // 7), because an absent key is overwritten with def, not left alone.
  if (!read_ranged(obj, "freq", 0, &src->freq, &src->freq_hi, &src->ranged, RANGED_FREQ) ||
      !read_ranged(obj, "snr", 100, &src->snr, &src->snr_hi, &src->ranged, RANGED_SNR) ||
      !read_ranged(obj, "level", 0, &src->level, &src->level_hi, &src->ranged, RANGED_LEVEL) ||
      !read_ranged(obj, "f_end", 0, &src->f_end, &src->f_end_hi, &src->ranged, RANGED_F_END) ||
      !read_i32(obj, "seed", 1, false, &src->seed) || !read_i32(obj, "sps", 8, false, &src->sps) ||
      !read_i32(obj, "pn_length", 7, false, &src->pn_length))
    return false;
  if (!read_u64(obj, "pn_poly", 0, &src->pn_poly)) return false;
  // Any value other than "fibonacci", or none, keeps Galois.
  src->lfsr = str_is(obj, "lfsr", "fibonacci") ? LFSR_FIBONACCI : LFSR_GALOIS;
  src->background = flag(obj, "background");
  if (!read_u64(obj, "span", 0, &src->span) ||
      !read_ranged(obj, "doppler", 0, &src->doppler, &src->doppler_hi, &src->ranged,
                   RANGED_DOPPLER) ||
      !read_ranged(obj, "doppler_rate", 0, &src->doppler_rate, &src->doppler_rate_hi,
                   &src->ranged, RANGED_DOPPLER_RATE))
    return false;
  src->carrier_hz = num(obj, "carrier_hz", 0);
  src->doppler_lifetime = str_is(obj, "doppler_lifetime", "persist") ? DOPPLER_PERSIST
                                                                      : DOPPLER_PER_INSTANCE;

  // Only bits sources read "pattern" here, and an unknown or missing modulation name gives BPSK.
  if (t == SRC_BITS) {
    if (str_is(obj, "modulation", "none")) src->modulation = MOD_NONE;
    else if (str_is(obj, "modulation", "qpsk")) src->modulation = MOD_QPSK;
    else src->modulation = MOD_BPSK;
    if (!read_bits(obj, "pattern", &src->payload)) return false;
  }

  // The literal reads come first so that read_gen can refuse a generator given next to its literal
  // key.
  if (!read_bits(obj, "acq_code", &src->acq_code) || !read_bits(obj, "sync", &src->sync) ||
      !read_gen(obj, "acq_code", "acq_code_gen", &src->acq_code) ||
      !read_gen(obj, "sync", "sync_gen", &src->sync))
    return false;

  if (!read_u64(obj, "acq_reps", 1, &src->acq_reps)) return false;
  // CRC stays on for anything but the exact string "none", including a missing key.
  src->crc = !str_is(obj, "crc", "none");
  if (!read_i32(obj, "rs_depth", 0, true, &src->rs_depth)) return false;
  Item rnd = get(obj, "randomise");
  // A string selects by name, and unknown names turn it off; boolean true means CCSDS; any other
  // value turns it off.
  if (cJSON_IsString(rnd)) {
    src->randomise = str_is(obj, "randomise", "ccsds")    ? RANDOMISE_CCSDS
                     : str_is(obj, "randomise", "legacy") ? RANDOMISE_LEGACY
                                                          : RANDOMISE_OFF;
  } else {
    src->randomise = cJSON_IsTrue(rnd) ? RANDOMISE_CCSDS : RANDOMISE_OFF;
  }
  src->use_asm = flag(obj, "asm");
  src->conv = flag(obj, "conv");
  if (!read_i32(obj, "interleave", 0, true, &src->interleave) ||
      !read_i32(obj, "interleave_unit", 0, true, &src->interleave_unit))
    return false;

  // A "frame" that is not an object refuses the source; read_frame has already handed its
  // allocation to src, so release covers a partial frame.
  if (Item fr = get(obj, "frame")) {
    if (!read_frame(fr, src)) return false;
  }

  // DSSS reads "payload" when that key exists and otherwise "pattern".
  if (t == SRC_DSSS) {
    if (!read_bits(obj, "data_code", &src->data_code) ||
        !read_gen(obj, "data_code", "data_code_gen", &src->data_code) ||
        !read_bits(obj, has(obj, "payload") ? "payload" : "pattern", &src->payload))
      return false;
    src->symbol_rate = num(obj, "symbol_rate", 0);
    src->data = str_is(obj, "data", "none") ? DSSS_DATA_NONE : DSSS_DATA_PRBS;
  }

  // The generator is checked against the same literal key, so payload_gen next to "payload" (or,
  // without one, next to "pattern") refuses; for types other than bits and dsss this is the only
  // way to a payload.
  if (!read_gen(obj, has(obj, "payload") ? "payload" : "pattern", "payload_gen", &src->payload))
    return false;

  if (t == SRC_SYMBOLS && !read_symbols(obj, src)) return false;

  // Without pulse "rrc", rrc_beta and rrc_span keep their defaults and the pulse stays
  // rectangular.
  if (str_is(obj, "pulse", "rrc")) {
    src->pulse = PULSE_RRC;
    src->rrc_beta = num(obj, "rrc_beta", 0.35);
    if (!read_i32(obj, "rrc_span", 8, false, &src->rrc_span)) return false;
  }
  return true;
}

// The shallow copy carries the parameters, then the bit array is duplicated so dst owns its own; a
// code of len 0 or without bits copies none.
bool code_copy(code_spec_t* dst, const code_spec_t* src) {
  *dst = *src;
  dst->bits = nullptr;
  if (!src->bits || src->len == 0) return true;
  dst->bits = static_cast<std::uint8_t*>(std::malloc(src->len));
  if (!dst->bits) return false;
  std::memcpy(dst->bits, src->bits, src->len);
  return true;
}

void segment_release(scene_segment_t* seg) {
  // Each source releases its own arrays before the record array goes.
  for (std::uint64_t i = 0; i < seg->n_sources; ++i) source_release(&seg->sources[i]);
  std::free(seg->sources);
  seg->sources = nullptr;
  seg->n_sources = 0;
}

bool parse_segment(Item obj, scene_segment_t* seg) {
  // "sum" with "type" refuses; a non-array sum then falls to the single-source path, where the
  // missing type refuses.
  if (has(obj, "sum") && has(obj, "type")) return false;
  Item sum = get(obj, "sum");
  if (cJSON_IsArray(sum)) {
    const int n = cJSON_GetArraySize(sum);
    if (n <= 0) return false;
    seg->sources = static_cast<scene_source_t*>(std::calloc(n, sizeof(scene_source_t)));
    if (!seg->sources) return false;
    for (Item e = sum->child; e; e = e->next) {
      // n_sources counts only parsed records: source_parse has already released a failed one, so
      // that slot stays outside later release.
      if (source_parse(e, &seg->sources[seg->n_sources]) != 0) return false;
      ++seg->n_sources;
    }
  } else {
    seg->sources = static_cast<scene_source_t*>(std::calloc(1, sizeof(scene_source_t)));
    if (!seg->sources) return false;
    if (source_parse(obj, &seg->sources[0]) != 0) return false;
    seg->n_sources = 1;
  }
  // The sample counts are read after the sources, so a refusal here still releases the sources
  // through the scene.
  if (!read_ranged_u64(obj, "num_samples", &seg->num_samples, &seg->num_samples_hi,
                       &seg->num_samples_ranged) ||
      !read_ranged_u64(obj, "off_samples", &seg->off_samples, &seg->off_samples_hi,
                       &seg->off_samples_ranged) ||
      !read_ranged_u64(obj, "delay_samples", &seg->delay_samples, &seg->delay_samples_hi,
                       &seg->delay_samples_ranged))
    return false;
  seg->gap_noise_off = str_is(obj, "gap_noise", "off");
  // fs and repeats both default to 1 when missing.
  seg->fs = num(obj, "fs", 1);
  return read_u64(obj, "repeats", 1, &seg->repeats);
}

// Length in chips of the burst of a DSSS source (acquisition code repeats, then
// every emitted frame bit spread by the data code); false when it cannot be laid
// out or does not fit in 64 bits. 0 when there are frame bits but no data code.
bool dsss_burst_chips(const scene_source_t* src, std::uint64_t* chips) {
  frame_desc_t d;
  frame_layout_t lay;
  // Either step failing means no burst length. For example, a 63-bit acquisition code repeated 2
  // times plus 100 emitted bits spread by a 31-chip data code gives 126 + 3100 = 3226 chips.
  if (frame_from_options(src, &d) != 0 || frame_layout(&d, &lay) != 0) return false;
  const std::uint64_t e = lay.emit_bits;
  // Zero chips is returned as success so the caller can skip sizing instead of refusing.
  if (e > 0 && src->data_code.len == 0) {
    *chips = 0;
    return true;
  }
  std::uint64_t acq, data;
  // Each product and the sum are checked, so a burst past the 64-bit range refuses rather than
  // wrapping.
  if (__builtin_mul_overflow(src->acq_code.len, src->acq_reps, &acq) ||
      __builtin_mul_overflow(e, src->data_code.len, &data) ||
      __builtin_add_overflow(acq, data, chips))
    return false;
  return true;
}

}  // namespace

void source_defaults(scene_source_t* src) {
  *src = scene_source_t{};
  src->type = SRC_TONE;
  src->snr = 100;
  src->seed = 1;
  src->sps = 8;
  src->pn_length = 7;
  src->modulation = MOD_BPSK;
  src->pulse = PULSE_RECT;
  src->rrc_beta = 0.35;
  src->rrc_span = 8;
  src->acq_reps = 1;
  src->crc = 1;
}

void source_release(scene_source_t* src) {
  // Each pointer is cleared after freeing, so releasing the same record twice frees nothing twice.
  if (!src) return;
  code_release(&src->payload);
  code_release(&src->acq_code);
  code_release(&src->data_code);
  code_release(&src->sync);
  std::free(src->symbols);
  src->symbols = nullptr;
  src->n_symbols = 0;
  frame_release(src->frame);
  src->frame = nullptr;
}

int source_parse(const cJSON* obj, scene_source_t* src) {
  if (!src) return -1;
  // Defaults come first so a release after a refusal sees a fully initialised record, never stale
  // pointers.
  source_defaults(src);
  if (!obj || !parse_source(obj, src)) {
    source_release(src);
    return -1;
  }
  return 0;
}

int source_copy(scene_source_t* dst, const scene_source_t* src, int with_frame) {
  if (!dst || !src) return -1;
  *dst = *src;
  // The pointers are cleared before any allocation, so a failure releases only what dst gained,
  // never src's arrays.
  dst->payload.bits = dst->acq_code.bits = dst->data_code.bits = dst->sync.bits = nullptr;
  dst->symbols = nullptr;
  dst->frame = nullptr;
  bool ok = code_copy(&dst->payload, &src->payload) && code_copy(&dst->acq_code, &src->acq_code) &&
            code_copy(&dst->data_code, &src->data_code) && code_copy(&dst->sync, &src->sync);
  if (ok && src->symbols && src->n_symbols) {
    dst->symbols = static_cast<float*>(std::malloc(src->n_symbols * 2 * sizeof(float)));
    ok = dst->symbols != nullptr;
    if (ok) std::memcpy(dst->symbols, src->symbols, src->n_symbols * 2 * sizeof(float));
  }
  if (ok && with_frame && src->frame) {
    dst->frame = static_cast<frame_desc_t*>(std::calloc(1, sizeof(frame_desc_t)));
    ok = dst->frame != nullptr;
    if (ok) {
      *dst->frame = *src->frame;
      // Every slot's bits is nulled first, so releasing after a copy that fails midway frees only
      // arrays already copied.
      for (std::uint32_t i = 0; i < FRAME_MAX_FIELDS; ++i) dst->frame->fields[i].code.bits = nullptr;
      for (std::uint32_t i = 0; i < FRAME_MAX_FIELDS && ok; ++i)
        ok = code_copy(&dst->frame->fields[i].code, &src->frame->fields[i].code);
    }
  }
  // A partial copy is fully released, leaving dst owning nothing.
  if (!ok) {
    source_release(dst);
    return -1;
  }
  return 0;
}

int source_framing_active(const scene_source_t* s) {
  // An acquisition code with acq_reps 0 does not count, and neither does a payload on its own.
  return s->frame || (s->acq_code.len != 0 && s->acq_reps >= 1) || s->sync.len != 0 ||
         s->use_asm || s->rs_depth != 0 || s->interleave != 0 ||
         s->randomise != RANDOMISE_OFF || s->conv;
}

const char* source_check_framing(const scene_source_t* s) {
  if (!s || !source_framing_active(s)) return nullptr;
  // Only bit-stream types can be framed; tone, noise, chirp and symbols reach default and are
  // refused whenever framing is active.
  switch (s->type) {
    case SRC_PN:
    case SRC_BPSK:
    case SRC_QPSK:
    case SRC_BITS:
      if (s->payload.len == 0) return kMsgPayload;
      break;
    case SRC_DSSS:
      // A continuous DSSS source (symbol_rate above 0) returns here and skips the RS, interleave
      // and layout checks.
      if (s->symbol_rate > 0) return nullptr;
      if ((s->sync.len != 0 || s->payload.len != 0) && s->data_code.len == 0) return kMsgDsss;
      break;
    default:
      return kMsgType;
  }
  const std::int32_t depth = s->rs_depth;
  // The accepted depths are 0 (no code), 1 to 5, and 8.
  if (depth < 0 || depth == 6 || depth == 7 || depth > 8) return kMsgRsDepth;
  // 128-bit arithmetic keeps payload.len plus 16 from wrapping near the 64-bit limit.
  const unsigned __int128 crc_bits = s->crc ? 16 : 0;
  // 1784 bits is 223 octets per depth, so depth 2 with CRC needs a payload of 3568 - 16 = 3552
  // bits.
  if (depth != 0 && static_cast<unsigned __int128>(s->payload.len) + crc_bits !=
                        1784ull * static_cast<std::uint32_t>(depth))
    return kMsgRsLength;
  if (s->interleave != 0) {
    // The 256 bits per depth are the outer code's check symbols, none when depth is 0. Example: no
    // RS, 1000 payload bits and CRC give 1016; interleave 4 with unit 8 gives a block of 32, and
    // 1016 % 32 = 24 refuses, while 1008 payload bits give 1024 and pass.
    const unsigned __int128 group = 256ull * static_cast<std::uint32_t>(depth) +
                                    static_cast<unsigned __int128>(s->payload.len) + crc_bits;
    // A unit of 0 or below counts as 1 bit.
    const std::uint64_t unit = s->interleave_unit > 0 ? static_cast<std::uint64_t>(s->interleave_unit) : 1;
    const unsigned __int128 block =
        static_cast<unsigned __int128>(static_cast<std::uint32_t>(s->interleave)) * unit;
    if (group == 0 || block == 0 || group % block != 0) return kMsgInterleave;
  }
  frame_desc_t d;
  frame_layout_t lay;
  // The layout is built into stack records only to see whether it succeeds; its result is
  // discarded.
  if (frame_from_options(s, &d) != 0 || frame_layout(&d, &lay) != 0) return kMsgLayout;
  return nullptr;
}

int scene_segment_append_source(scene_segment_t* seg, scene_source_t* src) {
  if (!seg || !src) return -1;
  // On failure realloc keeps the old array, so the segment and src are unchanged.
  auto* grown = static_cast<scene_source_t*>(
      std::realloc(seg->sources, (seg->n_sources + 1) * sizeof(scene_source_t)));
  if (!grown) return -1;
  seg->sources = grown;
  seg->sources[seg->n_sources++] = *src;
  // The record is moved by value, so src's pointers are cleared to keep a later release of src
  // from freeing arrays the segment now owns.
  src->payload.bits = src->acq_code.bits = src->data_code.bits = src->sync.bits = nullptr;
  src->symbols = nullptr;
  src->n_symbols = 0;
  src->frame = nullptr;
  return 0;
}

int scene_engine_fixups(scene_t* scene) {
  if (!scene) return -1;
  for (std::uint64_t h = 0; h < scene->n_segments; ++h) {
    scene_segment_t& seg = scene->segments[h];
    for (std::uint64_t i = 0; i < seg.n_sources; ++i)
      if (source_check_framing(&seg.sources[i])) return -1;
    // Burst sizing applies only to a DSSS source alone in its segment and not continuous.
    if (seg.n_sources != 1) continue;
    const scene_source_t& s = seg.sources[0];
    if (s.type != SRC_DSSS || s.symbol_rate > 0) continue;
    std::uint64_t chips, samples;
    if (!dsss_burst_chips(&s, &chips)) return -1;
    // Zero chips means frame bits without a data code, so the segment keeps its given length.
    if (chips == 0) continue;
    // sps below 2 counts as 1 sample per chip. Example: 3226 chips at sps 8 give 25808 samples,
    // which replace num_samples and drop any range.
    const std::uint64_t sps = s.sps < 2 ? 1 : static_cast<std::uint64_t>(s.sps);
    if (__builtin_mul_overflow(chips, sps, &samples)) return -1;
    seg.num_samples = samples;
    seg.num_samples_hi = 0;
    seg.num_samples_ranged = 0;
  }
  return scene_normalise_noise(scene);
}

void scene_free(scene_t* scene) {
  if (!scene) return;
  // n_segments includes a segment that failed mid-parse, so its partial sources are released here
  // too.
  for (std::uint64_t h = 0; h < scene->n_segments; ++h) segment_release(&scene->segments[h]);
  std::free(scene->segments);
  std::free(scene);
}

scene_t* scene_parse(const char* json, const char** message) {
  // message is reset first, so every failure without a framing message leaves it null.
  if (message) *message = nullptr;
  if (!json) return nullptr;
  cJSON* root = cJSON_Parse(json);
  if (!root) return nullptr;
  scene_t* scene = nullptr;
  bool ok = false;
  Item segs = get(root, "segments");
  // A missing, non-array or empty "segments" leaves scene null and ok false, so null is returned.
  const int n = cJSON_IsArray(segs) ? cJSON_GetArraySize(segs) : 0;
  if (n > 0) scene = static_cast<scene_t*>(std::calloc(1, sizeof(scene_t)));
  if (scene) {
    scene->repeat = flag(root, "repeat");
    scene->continuous = flag(root, "continuous");
    // Unknown or missing seed_advance values mean none.
    scene->seed_advance = str_is(root, "seed_advance", "noise") ? SEED_ADVANCE_NOISE
                          : str_is(root, "seed_advance", "all") ? SEED_ADVANCE_ALL
                                                                : SEED_ADVANCE_NONE;
    scene->segments = static_cast<scene_segment_t*>(std::calloc(n, sizeof(scene_segment_t)));
    ok = scene->segments != nullptr;
    for (Item e = ok ? segs->child : nullptr; e && ok; e = e->next) {
      // Counted before parsing, so a half-parsed segment is released with the rest.
      ok = parse_segment(e, &scene->segments[scene->n_segments++]);
    }
  }
  // The tree is deleted before validation, since the records hold their own copies of bits and
  // names.
  cJSON_Delete(root);
  if (ok) {
    // The loops stop at the first failing source, so message names only that one.
    for (std::uint64_t h = 0; h < scene->n_segments && ok; ++h) {
      const scene_segment_t& seg = scene->segments[h];
      for (std::uint64_t i = 0; i < seg.n_sources && ok; ++i) {
        if (const char* msg = source_check_framing(&seg.sources[i])) {
          if (message) *message = msg;
          ok = false;
        }
      }
    }
  }
  // Fixups run only on a scene that passed every check, and their failures leave message null.
  if (ok) ok = scene_engine_fixups(scene) == 0;
  if (!ok) {
    scene_free(scene);
    return nullptr;
  }
  return scene;
}
