// Framing: the layout of a frame description, the build of its bits through
// the stage operations (CRC-16, CCSDS Reed-Solomon, randomisers, block
// interleaver, rate-1/2 convolutional code), and the description implied by a
// source's framing keys.
#pragma once

#include <cstdint>

#include "corvel/core/scene.h"

// Where each field and stage of a description lies in the frame.
struct frame_layout_t {
  std::uint64_t field_off[FRAME_MAX_FIELDS];  // bit offset of each field
  std::uint64_t field_len[FRAME_MAX_FIELDS];  // bit length of each field
  std::uint32_t n_fields;
  std::uint64_t stage_off[FRAME_MAX_STAGES];  // span of each stage: offset ...
  std::uint64_t stage_len[FRAME_MAX_STAGES];  // ... and length (0: skipped)
  std::uint32_t n_stages;
  std::uint64_t total_bits;                   // T: frame length
  std::uint64_t emit_bits;                    // E: emitted length
};

// An in-place stage rewrites its span: st: the stage; span: n bits of the frame.
// Returns 0, or -1 when it refuses the span.
typedef int (*stage_in_place_fn)(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n);
// An emitting stage reads the whole frame and writes its output from the start of
// out (the frame lies at the end of the same buffer, so out may overlap frame).
// Returns the number of bits written, 0 on failure.
typedef std::uint64_t (*stage_emit_fn)(const frame_stage_t* st, const std::uint8_t* frame,
                                       std::uint64_t n, std::uint8_t* out, std::uint64_t cap);

// One stage kind's operation: exactly one of the two is set.
struct stage_ops_t {
  stage_in_place_fn in_place;
  stage_emit_fn emit;
};

// The operations a generator's frame build may use beyond crc16 and interleave
// (which are always available). An entry whose functions are both null leaves its
// kind without an operation.
struct stage_registry_t {
  stage_ops_t rs;
  stage_ops_t randomise;
  stage_ops_t conv;
};

// The registry with all three operations.
const stage_registry_t* frame_registry();

// The 32 bits of the attached sync marker 0x1ACFFC1D, most significant first.
extern const std::uint8_t FRAME_ASM_BITS[32];

// desc: description; out: layout to fill. Returns 0, or -1 when a layout rule fails.
int frame_layout(const frame_desc_t* desc, frame_layout_t* out);

// desc: description; reg: extra stage operations or null; out: room for cap bits,
// cap >= E (the layout's emit_bits). Builds the frame and returns its emitted length
// E (the first E bits of out), or 0 on failure (out's content is then undefined):
// a layout rule fails, E is 0, below T or above cap, a stage with a non-zero span
// has no operation, an in-place stage declares a rate other than 1, a stage follows
// the emitting one, a code cannot be generated, or a stage refuses its span.
std::uint64_t frame_build(const frame_desc_t* desc, const stage_registry_t* reg,
                          std::uint8_t* out, std::uint64_t cap);

// src: parsed source; out: description to fill. A source with a frame object gets
// a copy of it, any other source the description its framing keys imply. The result
// borrows the bit arrays of src (and of FRAME_ASM_BITS): it must not outlive src
// and is never released. Returns 0, or -1 when the implied description cannot be
// made.
int frame_from_options(const scene_source_t* src, frame_desc_t* out);

// desc: description; name: field name (cut to 15 characters; a non-empty name must
// be new); code: the field's code (copied, its bits borrowed) or null for none;
// reps: copies. Returns the field index, or -1 when 16 fields exist or the name is taken.
int frame_add_field(frame_desc_t* desc, const char* name, const code_spec_t* code,
                    std::uint64_t reps);
// As frame_add_field for a derived field of bits > 0 declared bits (-1 for bits 0).
int frame_add_derived(frame_desc_t* desc, const char* name, std::uint64_t bits);
// desc: description; kind: STAGE_*; first, last: names of the first and last covered
// fields (last at or after first). Covers first ... last; a last field that declares
// bits, has no code and no derived_by yet becomes derived by this stage.
// Returns the stage index, or -1 when 8 stages exist or a name is not found.
int frame_add_stage(frame_desc_t* desc, std::uint32_t kind, const char* first,
                    const char* last);

// The stage operations themselves (also reachable through frame_registry).
// CRC-16/CCITT-FALSE of n bits, fed most significant first.
std::uint16_t frame_crc16(const std::uint8_t* bits, std::uint64_t n);
// The randomiser sequence of a stage depth (2 legacy, any other value ccsds):
// writes its first n bits to out.
void frame_randomiser_bits(std::uint32_t depth, std::uint8_t* out, std::uint64_t n);
int frame_stage_crc16(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n);
int frame_stage_rs(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n);
int frame_stage_randomise(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n);
int frame_stage_interleave(const frame_stage_t* st, std::uint8_t* span, std::uint64_t n);
std::uint64_t frame_stage_conv(const frame_stage_t* st, const std::uint8_t* frame,
                               std::uint64_t n, std::uint8_t* out, std::uint64_t cap);
