// Scene description: the records a JSON scene is parsed into (segments of
// sources, codes, explicit frame descriptions), the parser and the framing
// validation of a source.
//
// Records are plain C-style structs. A parsed scene owns everything it points
// to (segment and source arrays, bit arrays, symbol lists, frame descriptions);
// scene_free releases it all. Bits are held one per byte, 0 or 1.
#pragma once

#include <cstdint>

// Source types, in the order of their names in a scene.
enum : std::int32_t {
  SRC_TONE = 0, SRC_NOISE = 1, SRC_PN = 2, SRC_BPSK = 3, SRC_QPSK = 4,
  SRC_CHIRP = 5, SRC_BITS = 6, SRC_SYMBOLS = 7, SRC_DSSS = 8
};
// SNR modes: "auto", "fs", "ebno", "esno".
enum : std::int32_t { SNR_MODE_AUTO = 0, SNR_MODE_FS = 1, SNR_MODE_EBNO = 2, SNR_MODE_ESNO = 3 };
// Modulation of a bits source: "none" (on-off keying), "bpsk", "qpsk".
enum : std::int32_t { MOD_NONE = 0, MOD_BPSK = 1, MOD_QPSK = 2 };
// Pulse shapes.
enum : std::int32_t { PULSE_RECT = 0, PULSE_RRC = 1 };
// Randomiser selection of the framing keys: off, "ccsds", "legacy".
enum : std::int32_t { RANDOMISE_OFF = 0, RANDOMISE_CCSDS = 1, RANDOMISE_LEGACY = 2 };
// Data of a continuous DSSS source.
enum : std::int32_t { DSSS_DATA_PRBS = 0, DSSS_DATA_NONE = 1 };
// Doppler lifetime.
enum : std::int32_t { DOPPLER_PER_INSTANCE = 0, DOPPLER_PERSIST = 1 };
// Seed advance of a looping scene.
enum : std::int32_t { SEED_ADVANCE_NONE = 0, SEED_ADVANCE_NOISE = 1, SEED_ADVANCE_ALL = 2 };
// Bits of scene_source_t::ranged: which values were given as [lo, hi].
enum : std::uint32_t {
  RANGED_FREQ = 1, RANGED_SNR = 2, RANGED_LEVEL = 4, RANGED_F_END = 8,
  RANGED_DOPPLER = 128, RANGED_DOPPLER_RATE = 256
};
// Code kinds.
enum : std::uint32_t { CODE_LITERAL = 0, CODE_PN = 1, CODE_GOLD = 2, CODE_DOTTED = 3 };
// Register forms of a pn code and of a source's PN stream.
enum : std::uint32_t { LFSR_GALOIS = 0, LFSR_FIBONACCI = 1 };
// Frame stage kinds.
enum : std::uint32_t {
  STAGE_CRC16 = 0, STAGE_RS = 1, STAGE_RANDOMISE = 2, STAGE_CONV = 3, STAGE_INTERLEAVE = 4
};

inline constexpr std::uint32_t FRAME_MAX_FIELDS = 16;
inline constexpr std::uint32_t FRAME_MAX_STAGES = 8;
inline constexpr std::uint32_t FRAME_NAME_SIZE = 16;  // 15 characters and the NUL

// One code: payload, acquisition code, data code, sync word or frame field.
// A literal code carries its bits; the generated kinds carry only parameters.
struct code_spec_t {
  std::uint32_t kind;       // CODE_LITERAL, CODE_PN, CODE_GOLD, CODE_DOTTED
  std::uint64_t len;        // length in bits; 0 = no code
  std::uint8_t* bits;       // literal only: len bytes, 0 or 1; null for the other kinds
  std::uint64_t poly;       // pn: feedback polynomial, 0 = default for reg_bits
  std::uint64_t seed;       // pn: initial register, 0 = 1
  std::uint32_t reg_bits;   // pn, gold: register length 1 ... 64
  std::uint32_t lfsr;       // pn: LFSR_FIBONACCI or LFSR_GALOIS
  std::uint64_t taps_a, seed_a, taps_b, seed_b;  // gold: the two registers
};

struct frame_field_t {
  char name[FRAME_NAME_SIZE];  // NUL-terminated, may be empty
  code_spec_t code;            // the field's content (len 0 for none)
  std::uint64_t reps;          // copies of the code; 0 counts as 1
  std::uint64_t bits;          // declared length of a derived field
  std::uint32_t derived_by;    // 0, or 1 + the index of the stage that fills the field
};

struct frame_stage_t {
  std::uint32_t kind;          // STAGE_*; any value above 4 has no operation
  std::uint32_t first_field;   // first covered field
  std::uint32_t n_fields;      // covered fields; 0 covers nothing
  std::uint32_t depth;         // rs: interleaving depth; randomise: 2 legacy, else ccsds;
                               // interleave: rows (0 = 1)
  std::uint32_t unit_bits;     // interleave: unit in bits (0 = 1)
  std::uint32_t emit_num;      // emitting stage: output bits per input bit, as emit_num / emit_den
  std::uint32_t emit_den;
};

// A frame description: fields and stages in order. 2152 bytes.
struct frame_desc_t {
  frame_field_t fields[FRAME_MAX_FIELDS];
  std::uint32_t n_fields;
  frame_stage_t stages[FRAME_MAX_STAGES];
  std::uint32_t n_stages;
};

// One source. Every field is present whatever the type.
struct scene_source_t {
  std::int32_t type;            // SRC_*
  double freq;                  // Hz (chirp: start frequency); lo when ranged
  double snr;                   // dB; >= 100 adds no noise; lo when ranged
  std::int32_t snr_mode;        // SNR_MODE_*
  std::int32_t seed;            // PN register and noise seed
  std::int32_t sps;             // samples per symbol (per chip for dsss)
  std::int32_t pn_length;       // PN register length
  std::uint64_t pn_poly;        // PN feedback polynomial, 0 = default for pn_length
  std::int32_t lfsr;            // LFSR_FIBONACCI or LFSR_GALOIS
  double level;                 // dB relative to unit power; lo when ranged
  std::int32_t background;      // 1: summed into the segment's background cache
  double f_end;                 // chirp end frequency, Hz; lo when ranged
  std::uint64_t span;           // chirp sweep in samples, 0 = the segment's num_samples
  code_spec_t payload;          // "pattern", "payload" or "payload_gen"
  std::int32_t modulation;      // bits type: MOD_*
  float* symbols;               // symbols type: n_symbols complex values (re, im pairs), owned
  std::uint64_t n_symbols;
  std::int32_t pulse;           // PULSE_RECT or PULSE_RRC
  double rrc_beta;              // roll-off
  std::int32_t rrc_span;        // filter half-length in symbols
  std::uint32_t ranged;         // RANGED_* bits
  double freq_hi, snr_hi, level_hi, f_end_hi, doppler_hi, doppler_rate_hi;
  double doppler;               // ppm; lo when ranged
  double doppler_rate;          // ppm/s; lo when ranged
  double carrier_hz;
  std::int32_t doppler_lifetime;  // DOPPLER_*
  frame_desc_t* frame;          // explicit frame description, owned; null when none
  code_spec_t acq_code;         // acquisition code
  std::uint64_t acq_reps;       // its repetitions
  code_spec_t data_code;        // dsss: spreading code
  code_spec_t sync;             // sync word
  std::int32_t crc;             // 1: CRC-16 field on ("crc" not "none")
  double symbol_rate;           // dsss: > 0 selects continuous spreading
  std::int32_t data;            // dsss: DSSS_DATA_*
  std::int32_t rs_depth;        // Reed-Solomon interleaving depth, 0 = none
  std::int32_t randomise;       // RANDOMISE_*
  std::int32_t use_asm;         // 1: prefix the attached sync marker ("asm")
  std::int32_t conv;            // 1: rate-1/2 convolutional coding of the frame
  std::int32_t interleave;      // interleaver depth, 0 = none
  std::int32_t interleave_unit; // interleaver unit in bits, 0 = 1
};

struct scene_segment_t {
  scene_source_t* sources;      // n_sources records, owned
  std::uint64_t n_sources;
  double fs;                    // sample rate, Hz
  std::uint64_t num_samples;    // lo when ranged
  std::uint64_t num_samples_hi;
  std::int32_t num_samples_ranged;
  std::uint64_t off_samples;    // lo when ranged
  std::uint64_t off_samples_hi;
  std::int32_t off_samples_ranged;
  std::uint64_t delay_samples;  // lo when ranged
  std::uint64_t delay_samples_hi;
  std::int32_t delay_samples_ranged;
  std::uint64_t repeats;        // instances; 0 is treated as 1 by the plan
  std::int32_t gap_noise_off;   // 1: gaps stay silent
};

struct scene_t {
  scene_segment_t* segments;    // n_segments records, owned
  std::uint64_t n_segments;
  std::int32_t repeat;          // loop the whole scene
  std::int32_t continuous;      // keep generators running across segments
  std::int32_t seed_advance;    // SEED_ADVANCE_*
};

struct cJSON;

// json: NUL-terminated scene text or null; message: null, or where a framing
// validation failure stores its message (a static string, never freed; set to
// null on success and on failures without a message). Returns the parsed scene
// with the engine's adjustments applied (single-source DSSS burst lengths, the
// shared noise floor of multi-source segments), or null on any failure.
scene_t* scene_parse(const char* json, const char** message);
// scene: parsed scene or null (ignored). Releases it and everything it owns.
void scene_free(scene_t* scene);

// obj: one source object; src: record to fill (overwritten; owns nothing on entry).
// Returns 0, or -1 with the record owning nothing.
int source_parse(const cJSON* obj, scene_source_t* src);
// src: a parsed source. Null when it is acceptable, else the static message that refuses it.
const char* source_check_framing(const scene_source_t* src);
// src: a parsed source. 1 when it is framing active (frame object, acquisition code with
// acq_reps >= 1, sync word, asm, rs_depth, interleave, randomise or conv), else 0.
int source_framing_active(const scene_source_t* src);

// src: record. Sets every field to the default of a source with no keys (type tone).
void source_defaults(scene_source_t* src);
// src: record or null. Releases what it owns (bit arrays, symbols, frame description)
// and leaves it owning nothing.
void source_release(scene_source_t* src);
// dst: record (owns nothing on entry); src: parsed source; with_frame: 0 leaves the copy
// without the explicit frame description. Deep copy. Returns 0, or -1 (dst owns nothing).
int source_copy(scene_source_t* dst, const scene_source_t* src, int with_frame);
// seg: segment of a parsed scene; src: record whose ownership moves into the segment.
// Appends it as the last source. Returns 0, or -1 (nothing changed, src still owns its
// arrays) when memory runs out.
int scene_segment_append_source(scene_segment_t* seg, scene_source_t* src);

// The scene engine's working copy, applied to a freshly parsed scene: checks the
// framing of every source again, gives a segment whose only source is a DSSS burst
// the length of one burst, then applies the shared noise floor of multi-source
// segments (scene_normalise_noise). Returns 0, or -1 (the scene must be freed).
int scene_engine_fixups(scene_t* scene);
// The shared noise floor of every segment of several sources: the first noisy
// source (or a noise source) sets the floor, noisy sources get SNR 100 and a level
// relative to the floor, and a noise source at the floor is appended when a source
// was designated. Returns 0, or -1 when a segment cannot take a shared floor.
int scene_normalise_noise(scene_t* scene);
