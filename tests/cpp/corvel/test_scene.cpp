// Scene parsing: every reading rule, default and refusal, the framing validation
// with its messages, the refusals of counts and ranges that could not be
// rendered, and the engine's working-copy adjustments.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/core/framing.h"
#include "corvel/core/scene.h"

namespace {

// The validation messages, as users read them.
const char* const kPayload =
    "a frame needs a payload: --bits (or --bits-hex/--bits-file), --payload-gen for a generated one, or --payload-len to bound one the waveform's own PN fills";
// Expected refusal when a DSSS burst has frame bits but no data code. A DSSS source with a
// symbol_rate skips this check and every other framing check: the "continuous passes at once" case
// is accepted even with rs_depth 6.
const char* const kDsss =
    "a DSSS burst spreads its frame: --data-code is required whenever there are frame bits (--sync/--bits) to spread";
// Expected refusal when tone, noise, symbols or chirp carry a key that turns framing on. Keys that
// leave framing off are accepted on these types: acq_code with acq_reps 0, crc alone, or a sync
// that reads as no bits.
const char* const kType =
    "--acq-code/--sync frame a waveform, and this type carries no bit stream to frame: use --type bits/bpsk/qpsk/pn, or --type dsss to spread it";
// Expected refusal for an rs_depth outside the listed set. Depths 6 and 9 are both refused with
// this text.
const char* const kRsDepth =
    "--rs-depth must be 1, 2, 3, 4, 5 or 8 (CCSDS 131.0-B-3 4.3.5.1)";
// Worked case: depth 1 needs 223 octets, which is 1784 bits. With the CRC on, a 1768-bit pattern
// passes and a 1784-bit one is refused. With crc "none", the pattern itself must be exactly 1784
// bits.
const char* const kRsLength =
    "--rs-depth needs the payload (plus its CRC, if any) to be exactly 223*depth octets — virtual fill is not implemented, so a short frame is refused rather than padded";
// Worked case: interleave 4 with unit 8 makes 32-bit units. A 48-bit payload plus a 16-bit CRC is
// 64 bits, which is two units and passes. A 40-bit payload gives 56 bits, which leaves a remainder
// and is refused.
const char* const kInterleave =
    "--interleave needs the data group (payload, its CRC if any, and the outer code's check symbols) to be a whole number of depth x unit units — the column count follows from the span, so a remainder has nowhere to go and is refused rather than padded";
// Expected refusal for a frame description whose fields and stages cannot be laid out. Examples
// below are a declared-length field with no derived_by, an emitting stage that covers only part of
// the frame, and a stage that starts past the last field.
const char* const kLayout =
    "this frame description does not lay out: a field that declares a length but supplies no bits is DERIVED and must name the stage that fills it (`derived_by` = the stage's index plus one), a derived field must be the last field its stage covers, and an emitting stage must be the only one and must cover the whole frame";

using ScenePtr = std::unique_ptr<scene_t, void (*)(scene_t*)>;

// Wraps the parser's result so each test frees it through scene_free. A refusal yields a null
// pointer, which unique_ptr never hands to the deleter. The out parameter for the message is
// optional and defaults to null.
ScenePtr parse(const std::string& json, const char** msg = nullptr) {
  return ScenePtr(scene_parse(json.c_str(), msg), scene_free);
}

// A scene of one segment whose object is the given keys.
std::string one(const std::string& keys) { return R"({"segments":[{)" + keys + "}]}"; }
// A scene of one segment summing the given source objects.
std::string sum(const std::string& sources, const std::string& seg_keys = "") {
  // The source objects go inside the segment's "sum" array. Any segment keys follow the array in
  // the same object, joined by a comma only when there are some.
  return R"({"segments":[{"sum":[)" + sources + "]" + (seg_keys.empty() ? "" : "," + seg_keys) +
         "}]}";
}
// Builds a pattern of exactly n bits, so tests can hit exact payload lengths such as 1768 or 1784.
std::string ones(int n) { return std::string(static_cast<std::size_t>(n), '1'); }

// Renders a code's bits as '0'/'1' text for comparison.
std::string bits_text(const code_spec_t& c) {
  std::string s;
  // The `c.bits` guard makes a generated code, which has a length but no stored bits, render as
  // empty text instead of being read through a null pointer.
  for (std::uint64_t i = 0; i < c.len && c.bits; ++i) s += static_cast<char>('0' + c.bits[i]);
  return s;
}

// First source of the first segment. The caller must already have checked that the scene is
// non-null.
const scene_source_t& src0(const ScenePtr& s) { return s->segments[0].sources[0]; }

// One table row: a named scene text, whether it should parse, and the message a refusal must
// carry.
struct Case {
  const char* name;
  std::string json;
  bool ok;
  const char* msg;  // expected message of a refusal (null: refused without one)
};

// For each row, parses once with the message out parameter and once without it. Both calls must
// agree on acceptance.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null marker so the test sees whether parse wrote the out parameter. Success
    // and silent refusals must both reset it to null.
    const char* msg = "unset";
    auto s = parse(c.json, &msg);
    EXPECT_EQ(s != nullptr, c.ok) << c.json;
    // An accepted scene, or a refusal with no expected text, must leave the message null.
    // Otherwise the exact text must match.
    if (c.ok || !c.msg) {
      EXPECT_EQ(msg, nullptr) << msg;
    } else {
      ASSERT_NE(msg, nullptr);
      EXPECT_STREQ(msg, c.msg);
    }
    // The out-parameter is optional.
    auto again = parse(c.json);
    // Parsing without the out parameter must give the same verdict, so the parser must not write
    // through a null pointer.
    EXPECT_EQ(again != nullptr, c.ok);
  }
}

// Top-level shape rules. Types are matched case-sensitively, a non-array "sum" makes the segment
// be read as a source (which then lacks a type), and one bad source or segment fails the whole
// scene. Text after the closing brace is ignored.
TEST(SceneParse, StructureRefusals) {
  run_cases({
      {"not json", "{\"segments\": [", false, nullptr},
      {"empty text", "", false, nullptr},
      {"empty segments", R"({"segments":[]})", false, nullptr},
      {"no segments", R"({"segment":[{"type":"tone"}]})", false, nullptr},
      {"segments not an array", R"({"segments":{"type":"tone"}})", false, nullptr},
      {"top level array", R"([{"type":"tone"}])", false, nullptr},
      {"segment not an object", R"({"segments":[3]})", false, nullptr},
      {"empty sum", R"({"segments":[{"sum":[]}]})", false, nullptr},
      {"sum and type", R"({"segments":[{"type":"tone","sum":[{"type":"tone"}]}]})", false,
       nullptr},
      {"sum not an array reads the segment as the source", R"({"segments":[{"sum":5}]})", false,
       nullptr},
      {"no type", one(R"("freq":1)"), false, nullptr},
      {"type in capitals", one(R"("type":"Tone")"), false, nullptr},
      {"type not a string", one(R"("type":1)"), false, nullptr},
      {"a bad source in a sum", sum(R"({"type":"tone"},{"type":"hum"})"), false, nullptr},
      {"a bad second segment", R"({"segments":[{"type":"tone"},{"type":"x"}]})", false, nullptr},
      {"every type", R"({"segments":[{"type":"tone"},{"type":"noise"},{"type":"pn"},)"
                     R"({"type":"bpsk"},{"type":"qpsk"},{"type":"chirp"},{"type":"bits"},)"
                     R"({"type":"symbols"},{"type":"dsss"}]})",
       true, nullptr},
      {"trailing text after the object", one(R"("type":"tone")") + " tail", true, nullptr},
      {"sum of sources", sum(R"({"type":"tone"},{"type":"chirp"})"), true, nullptr},
  });
}

// A literal key and its "_gen" generator are mutually exclusive, and the check turns on the key
// being present, not on its content (an empty acq_code still conflicts). A generator needs a known
// kind other than "literal" and a numeric len of at least 1; 0.5 is refused. The pn and gold kinds
// need reg_bits from 1 to 64.
TEST(SceneParse, GeneratorRules) {
  run_cases({
      {"sync with sync_gen", one(R"("type":"bits","pattern":"1","sync":"1",)"
                                 R"("sync_gen":{"kind":"dotted","len":4})"),
       false, nullptr},
      {"sync_gen not an object", one(R"("type":"bits","pattern":"1","sync_gen":"101")"), false,
       nullptr},
      {"literal kind", one(R"("type":"bits","payload_gen":{"kind":"literal","len":4})"), false,
       nullptr},
      {"no kind", one(R"("type":"bits","payload_gen":{"len":4})"), false, nullptr},
      {"len 0", one(R"("type":"bits","payload_gen":{"kind":"dotted","len":0})"), false, nullptr},
      {"len missing", one(R"("type":"bits","payload_gen":{"kind":"dotted"})"), false, nullptr},
      {"len as a string", one(R"("type":"bits","payload_gen":{"kind":"dotted","len":"4"})"), false,
       nullptr},
      {"len below 1", one(R"("type":"bits","payload_gen":{"kind":"dotted","len":0.5})"), false,
       nullptr},
      {"negative len", one(R"("type":"bits","payload_gen":{"kind":"dotted","len":-3})"), false,
       nullptr},
      {"pn reg_bits 65", one(R"("type":"bits","payload_gen":{"kind":"pn","len":4,"reg_bits":65})"),
       false, nullptr},
      {"pn reg_bits 0", one(R"("type":"bits","payload_gen":{"kind":"pn","len":4,"reg_bits":0})"),
       false, nullptr},
      {"pn without reg_bits", one(R"("type":"bits","payload_gen":{"kind":"pn","len":4})"), false,
       nullptr},
      {"gold reg_bits 65",
       one(R"("type":"bits","payload_gen":{"kind":"gold","len":4,"reg_bits":65})"), false, nullptr},
      {"pn reg_bits 64", one(R"("type":"bits","payload_gen":{"kind":"pn","len":4,"reg_bits":64})"),
       true, nullptr},
      {"dotted needs no reg_bits", one(R"("type":"bits","payload_gen":{"kind":"dotted","len":4})"),
       true, nullptr},
      {"payload_gen against pattern",
       one(R"("type":"bits","pattern":"1","payload_gen":{"kind":"dotted","len":4})"), false,
       nullptr},
      {"payload_gen against payload of a dsss",
       one(R"("type":"dsss","payload":"1","pattern":"1","payload_gen":{"kind":"dotted","len":4})"),
       false, nullptr},
      {"acq_code with acq_code_gen",
       one(R"("type":"bits","pattern":"1","acq_code":"",)"
           R"("acq_code_gen":{"kind":"dotted","len":4})"),
       false, nullptr},
      {"data_code with data_code_gen",
       one(R"("type":"dsss","data_code":"1","data_code_gen":{"kind":"dotted","len":4})"), false,
       nullptr},
      {"data_code_gen on a dsss", one(R"("type":"dsss","data_code_gen":{"kind":"dotted","len":4})"),
       true, nullptr},
      {"field lit with gen",
       one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1","gen":{"kind":"dotted","len":2}}]})"),
       false, nullptr},
  });
}

// Frame object limits: at most 16 fields, at most 8 stages, and field names of at most 15
// characters. A stage kind may be a known name or a non-negative number; a missing, boolean or
// unknown kind is refused.
TEST(SceneParse, FrameObjectRules) {
  // Builds n literal one-bit fields, each with any extra keys appended inside its object.
  auto fields = [](int n, const std::string& extra = "") {
    std::string f = R"("fields":[)";
    for (int i = 0; i < n; ++i) f += std::string(i ? "," : "") + R"({"lit":"1")" + extra + "}";
    return f + "]";
  };
  // Builds n crc16 stages that give no field range, to test only the stage count limit.
  auto stages = [](int n) {
    std::string s = R"("stages":[)";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"kind":"crc16"})";
    return s + "]";
  };
  // A valid bits source that takes a frame object appended after this prefix.
  const std::string head = R"("type":"bits","pattern":"1","frame":)";
  run_cases({
      {"frame not an object", one(head + "[]"), false, nullptr},
      {"fields not an array", one(head + R"({"fields":{}})"), false, nullptr},
      {"field not an object", one(head + R"({"fields":[1]})"), false, nullptr},
      {"16 fields", one(head + "{" + fields(16) + "}"), true, nullptr},
      {"17 fields", one(head + "{" + fields(17) + "}"), false, nullptr},
      {"name of 15 characters", one(head + R"({"fields":[{"name":"abcdefghijklmno","lit":"1"}]})"),
       true, nullptr},
      {"name of 16 characters",
       one(head + R"({"fields":[{"name":"abcdefghijklmnop","lit":"1"}]})"), false, nullptr},
      {"stages not an array", one(head + R"({"stages":3})"), false, nullptr},
      {"stage not an object", one(head + R"({"stages":["crc16"]})"), false, nullptr},
      {"8 stages", one(head + "{" + stages(8) + "}"), true, nullptr},
      {"9 stages", one(head + "{" + stages(9) + "}"), false, nullptr},
      {"unknown stage name", one(head + R"({"stages":[{"kind":"crc32"}]})"), false, nullptr},
      {"negative stage kind", one(head + R"({"stages":[{"kind":-1}]})"), false, nullptr},
      {"stage kind missing", one(head + R"({"stages":[{"depth":1}]})"), false, nullptr},
      {"stage kind true", one(head + R"({"stages":[{"kind":true}]})"), false, nullptr},
      {"numeric stage kind 7 lays out", one(head + R"({"fields":[{"lit":"1"}],)"
                                                  R"("stages":[{"kind":7,"n_fields":1}]})"),
       true, nullptr},
      {"empty frame", one(head + "{}"), true, nullptr},
  });
}

// Framing validation messages, each tied to the rule that produced it. With several segments, the
// message reported is the one from the first segment that fails.
TEST(SceneParse, FramingMessages) {
  // 1768 bits plus the 16-bit CRC fill one depth-1 block of 1784 bits.
  const std::string payload1768 = "\"" + ones(1768) + "\"";
  const std::string payload1784 = "\"" + ones(1784) + "\"";
  run_cases({
      {"tone with asm", one(R"("type":"tone","asm":true)"), false, kType},
      {"noise with a sync word", one(R"("type":"noise","sync":"1")"), false, kType},
      {"symbols with randomise", one(R"("type":"symbols","randomise":"legacy")"), false, kType},
      {"chirp with rs_depth", one(R"("type":"chirp","rs_depth":1)"), false, kType},
      {"tone with acq_code but acq_reps 0", one(R"("type":"tone","acq_code":"1","acq_reps":0)"),
       true, nullptr},
      {"tone with crc only", one(R"("type":"tone","crc":"none")"), true, nullptr},
      {"tone with a sync of letters", one(R"("type":"tone","sync":"abc")"), true, nullptr},
      {"bits with crc none and nothing else", one(R"("type":"bits","crc":"none")"), true, nullptr},
      {"bits with asm and no payload", one(R"("type":"bits","asm":true)"), false, kPayload},
      {"pn with a frame and no payload",
       one(R"("type":"pn","frame":{"fields":[{"lit":"1"}]})"), false, kPayload},
      {"bpsk with conv", one(R"("type":"bpsk","conv":true)"), false, kPayload},
      {"qpsk with a payload and interleave",
       one(R"("type":"qpsk","payload_gen":{"kind":"dotted","len":48},"interleave":4,)"
           R"("interleave_unit":8)"),
       true, nullptr},
      {"dsss burst without data code", one(R"("type":"dsss","sync":"1")"), false, kDsss},
      {"dsss burst with payload and no data code", one(R"("type":"dsss","payload":"1","asm":true)"),
       false, kDsss},
      {"dsss continuous passes at once",
       one(R"("type":"dsss","sync":"1","symbol_rate":1000,"rs_depth":6)"), true, nullptr},
      {"dsss with acq only", one(R"("type":"dsss","acq_code":"1011")"), true, nullptr},
      {"rs_depth 6", one(R"("type":"bits","pattern":"1","rs_depth":6)"), false, kRsDepth},
      {"rs_depth 9", one(R"("type":"bits","pattern":"1","rs_depth":9)"), false, kRsDepth},
      {"rs_depth 1, crc on, 1768 bits", one(R"("type":"bits","rs_depth":1,"pattern":)" + payload1768),
       true, nullptr},
      {"rs_depth 1, crc on, 1784 bits", one(R"("type":"bits","rs_depth":1,"pattern":)" + payload1784),
       false, kRsLength},
      {"rs_depth 1, crc none, 1784 bits",
       one(R"("type":"bits","rs_depth":1,"crc":"none","pattern":)" + payload1784), true, nullptr},
      {"rs_depth 1, crc none, 1768 bits",
       one(R"("type":"bits","rs_depth":1,"crc":"none","pattern":)" + payload1768), false,
       kRsLength},
      {"interleave 4 x 8 over 48 + 16 bits",
       one(R"("type":"bits","interleave":4,"interleave_unit":8,"pattern":")" + ones(48) + "\""),
       true, nullptr},
      {"interleave 4 x 8 over 40 + 16 bits",
       one(R"("type":"bits","interleave":4,"interleave_unit":8,"pattern":")" + ones(40) + "\""),
       false, kInterleave},
      {"interleave over a whole rs group",
       one(R"("type":"bits","rs_depth":1,"interleave":8,"pattern":)" + payload1768), true, nullptr},
      {"declared bits without stage",
       one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1"},{"bits":16}]})"), false,
       kLayout},
      {"derived field with its stage",
       one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1"},)"
           R"({"bits":16,"derived_by":1}],"stages":[{"kind":"crc16","n_fields":2}]})"),
       true, nullptr},
      {"emitting stage not covering the frame",
       one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1"},{"lit":"1"}],)"
           R"("stages":[{"kind":"conv","first_field":1,"n_fields":1,"emit_num":2,"emit_den":1}]})"),
       false, kLayout},
      {"stage past the fields",
       one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1"}],)"
           R"("stages":[{"kind":"crc16","first_field":1,"n_fields":1}]})"),
       false, kLayout},
      {"first message wins across segments",
       R"({"segments":[{"type":"bits","pattern":"1"},{"type":"tone","asm":true},)"
       R"({"type":"bits","asm":true}]})",
       false, kType},
  });
}

TEST(SceneParse, MendedRefusals) {
  run_cases({
      {"freq hi below lo", one(R"("type":"tone","freq":[200,100])"), false, nullptr},
      {"snr hi below lo", one(R"("type":"tone","snr":[10,0])"), false, nullptr},
      {"level hi below lo", one(R"("type":"tone","level":[0,-1])"), false, nullptr},
      {"f_end hi below lo", one(R"("type":"chirp","f_end":[5,4])"), false, nullptr},
      {"doppler hi below lo", one(R"("type":"tone","doppler":[1,0])"), false, nullptr},
      {"doppler_rate hi below lo", one(R"("type":"tone","doppler_rate":[1,0])"), false, nullptr},
      {"equal ends", one(R"("type":"tone","freq":[100,100])"), true, nullptr},
      {"num_samples hi below lo", one(R"("type":"tone","num_samples":[20,10])"), false, nullptr},
      {"off_samples hi below lo", one(R"("type":"tone","off_samples":[20,10])"), false, nullptr},
      {"delay_samples hi below lo", one(R"("type":"tone","delay_samples":[20,10])"), false,
       nullptr},
      {"negative num_samples", one(R"("type":"tone","num_samples":-1)"), false, nullptr},
      {"negative ranged num_samples", one(R"("type":"tone","num_samples":[-5,10])"), false,
       nullptr},
      {"infinite num_samples", one(R"("type":"tone","num_samples":1e999)"), false, nullptr},
      {"num_samples past 64 bits", one(R"("type":"tone","num_samples":2e19)"), false, nullptr},
      {"negative off_samples", one(R"("type":"tone","off_samples":-3)"), false, nullptr},
      {"negative delay_samples", one(R"("type":"tone","delay_samples":-3)"), false, nullptr},
      {"negative repeats", one(R"("type":"tone","repeats":-1)"), false, nullptr},
      {"negative span", one(R"("type":"chirp","span":-100)"), false, nullptr},
      {"negative acq_reps", one(R"("type":"bits","pattern":"1","acq_code":"1","acq_reps":-2)"),
       false, nullptr},
      {"negative reps", one(R"("type":"bits","pattern":"1","frame":{"fields":[{"lit":"1","reps":-1}]})"),
       false, nullptr},
      {"negative bits", one(R"("type":"bits","pattern":"1","frame":{"fields":[{"bits":-16}]})"),
       false, nullptr},
      {"negative rs_depth", one(R"("type":"bits","pattern":"1","rs_depth":-1)"), false, nullptr},
      {"negative interleave", one(R"("type":"bits","pattern":"1","interleave":-4)"), false,
       nullptr},
      {"negative interleave_unit",
       one(R"("type":"bits","pattern":"1","interleave":4,"interleave_unit":-8)"), false, nullptr},
      {"seed beyond 32 bits", one(R"("type":"tone","seed":3e9)"), false, nullptr},
      {"sps beyond 32 bits", one(R"("type":"bpsk","sps":-1e12)"), false, nullptr},
      {"negative pn_poly", one(R"("type":"pn","pn_poly":-1)"), false, nullptr},
      {"stage kind beyond 32 bits", one(R"("type":"bits","pattern":"1","frame":{"stages":[{"kind":1e10}]})"),
       false, nullptr},
      {"small negative fractions truncate to 0", one(R"("type":"tone","num_samples":-0.5)"), true,
       nullptr},
      {"negative seed", one(R"("type":"tone","seed":-7)"), true, nullptr},
  });
}

// Every default a bare tone source gets. Tests that rely on a default, such as rrc_beta 0.35 or
// seed 1, depend on these values.
TEST(SceneParse, DefaultsOfAMinimalSource) {
  auto s = parse(one(R"("type":"tone")"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->n_segments, 1u);
  EXPECT_EQ(s->repeat, 0);
  EXPECT_EQ(s->continuous, 0);
  EXPECT_EQ(s->seed_advance, SEED_ADVANCE_NONE);
  const scene_segment_t& g = s->segments[0];
  EXPECT_EQ(g.n_sources, 1u);
  EXPECT_EQ(g.fs, 1.0);
  EXPECT_EQ(g.num_samples, 0u);
  EXPECT_EQ(g.off_samples, 0u);
  EXPECT_EQ(g.delay_samples, 0u);
  EXPECT_EQ(g.repeats, 1u);
  EXPECT_EQ(g.gap_noise_off, 0);
  const scene_source_t& r = g.sources[0];
  EXPECT_EQ(r.type, SRC_TONE);
  EXPECT_EQ(r.freq, 0.0);
  // The default SNR of 100 is also what an absent or malformed snr falls back to in SourceKeys.
  EXPECT_EQ(r.snr, 100.0);
  EXPECT_EQ(r.snr_mode, SNR_MODE_AUTO);
  EXPECT_EQ(r.seed, 1);
  EXPECT_EQ(r.sps, 8);
  EXPECT_EQ(r.pn_length, 7);
  EXPECT_EQ(r.pn_poly, 0u);
  EXPECT_EQ(r.lfsr, static_cast<std::int32_t>(LFSR_GALOIS));
  EXPECT_EQ(r.level, 0.0);
  EXPECT_EQ(r.background, 0);
  EXPECT_EQ(r.span, 0u);
  EXPECT_EQ(r.payload.len, 0u);
  EXPECT_EQ(r.modulation, MOD_BPSK);
  EXPECT_EQ(r.n_symbols, 0u);
  EXPECT_EQ(r.pulse, PULSE_RECT);
  EXPECT_EQ(r.rrc_beta, 0.35);
  EXPECT_EQ(r.rrc_span, 8);
  EXPECT_EQ(r.ranged, 0u);
  EXPECT_EQ(r.doppler_lifetime, DOPPLER_PER_INSTANCE);
  EXPECT_EQ(r.frame, nullptr);
  EXPECT_EQ(r.acq_reps, 1u);
  // CRC is on unless crc is exactly "none". This is why the framing cases count 16 extra bits by
  // default.
  EXPECT_EQ(r.crc, 1);
  EXPECT_EQ(r.data, DSSS_DATA_PRBS);
  EXPECT_EQ(r.rs_depth, 0);
  EXPECT_EQ(r.randomise, RANDOMISE_OFF);
  EXPECT_EQ(r.use_asm, 0);
  EXPECT_EQ(r.conv, 0);
  EXPECT_EQ(r.interleave, 0);
  EXPECT_EQ(r.interleave_unit, 0);
  // The defaults alone never turn framing on, which is why a tone with no framing keys passes the
  // type check.
  EXPECT_EQ(source_framing_active(&r), 0);
}

// One source key read into the record: the scene text and a check of the result.
struct ReadCase {
  const char* name;
  std::string keys;
  // Plain function pointer: the cases below use captureless lambdas, which convert to it.
  bool (*check)(const scene_source_t&);
};

// Key reading rules. Enumerated strings are matched case-sensitively, and an unknown string falls
// back to the default. Boolean keys take effect only for JSON true, not for 1. A number given as a
// string, or a range that is not a two-number array, counts as absent. Some keys are read only for
// the types that use them.
TEST(SceneParse, SourceKeys) {
  const ReadCase cases[] = {
      {"snr_mode esno", R"("type":"tone","snr_mode":"esno")",
       [](const scene_source_t& r) { return r.snr_mode == SNR_MODE_ESNO; }},
      {"snr_mode ebno", R"("type":"tone","snr_mode":"ebno")",
       [](const scene_source_t& r) { return r.snr_mode == SNR_MODE_EBNO; }},
      {"snr_mode fs", R"("type":"tone","snr_mode":"fs")",
       [](const scene_source_t& r) { return r.snr_mode == SNR_MODE_FS; }},
      {"snr_mode in capitals is auto", R"("type":"tone","snr_mode":"ESNO")",
       [](const scene_source_t& r) { return r.snr_mode == SNR_MODE_AUTO; }},
      {"lfsr fibonacci", R"("type":"pn","lfsr":"fibonacci")",
       [](const scene_source_t& r) { return r.lfsr == static_cast<std::int32_t>(LFSR_FIBONACCI); }},
      {"lfsr Fibonacci is Galois", R"("type":"pn","lfsr":"Fibonacci")",
       [](const scene_source_t& r) { return r.lfsr == static_cast<std::int32_t>(LFSR_GALOIS); }},
      {"randomise true is ccsds", R"("type":"bits","pattern":"1","crc":"none","randomise":true)",
       [](const scene_source_t& r) { return r.randomise == RANDOMISE_CCSDS; }},
      {"randomise 1 is off", R"("type":"bits","pattern":"1","randomise":1)",
       [](const scene_source_t& r) { return r.randomise == RANDOMISE_OFF; }},
      {"randomise legacy", R"("type":"bits","pattern":"1","randomise":"legacy")",
       [](const scene_source_t& r) { return r.randomise == RANDOMISE_LEGACY; }},
      {"randomise ccsds", R"("type":"bits","pattern":"1","randomise":"ccsds")",
       [](const scene_source_t& r) { return r.randomise == RANDOMISE_CCSDS; }},
      {"randomise other string is off", R"("type":"bits","pattern":"1","randomise":"on")",
       [](const scene_source_t& r) { return r.randomise == RANDOMISE_OFF; }},
      {"sync with a separator", R"("type":"bits","pattern":"1","sync":"1010 1100")",
       [](const scene_source_t& r) {
         // Spaces are skipped inside literal bit strings, so "1010 1100" gives eight bits.
         return bits_text(r.sync) == "10101100" && r.sync.kind == CODE_LITERAL;
       }},
      {"sync of underscores and dashes", R"("type":"bits","pattern":"1","sync":"10_01-1")",
       [](const scene_source_t& r) { return bits_text(r.sync) == "10011"; }},
      {"sync of letters gives none", R"("type":"tone","sync":"abc")",
       [](const scene_source_t& r) { return r.sync.len == 0 && !source_framing_active(&r); }},
      {"sync as a number gives none", R"("type":"tone","sync":101)",
       [](const scene_source_t& r) { return r.sync.len == 0; }},
      {"background only when true", R"("type":"tone","background":1)",
       [](const scene_source_t& r) { return r.background == 0; }},
      {"background true", R"("type":"tone","background":true)",
       [](const scene_source_t& r) { return r.background == 1; }},
      {"asm 1 is off", R"("type":"tone","asm":1)",
       [](const scene_source_t& r) { return r.use_asm == 0; }},
      {"crc none", R"("type":"bits","crc":"none")", [](const scene_source_t& r) { return r.crc == 0; }},
      {"crc other string is on", R"("type":"bits","crc":"off")",
       [](const scene_source_t& r) { return r.crc == 1; }},
      {"ranged freq", R"("type":"tone","freq":[100,200])",
       [](const scene_source_t& r) {
         // A two-element array sets the low and high values and raises that key's bit in `ranged`.
         return r.freq == 100 && r.freq_hi == 200 && r.ranged == RANGED_FREQ;
       }},
      {"every ranged value",
       R"("type":"chirp","freq":[1,2],"snr":[3,4],"level":[5,6],"f_end":[7,8],)"
       R"("doppler":[9,10],"doppler_rate":[11,12])",
       [](const scene_source_t& r) {
         // Each ranged key has its own flag, and the six flags combine with OR.
         return r.ranged == (RANGED_FREQ | RANGED_SNR | RANGED_LEVEL | RANGED_F_END |
                             RANGED_DOPPLER | RANGED_DOPPLER_RATE) &&
                r.freq == 1 && r.freq_hi == 2 && r.snr == 3 && r.snr_hi == 4 && r.level == 5 &&
                r.level_hi == 6 && r.f_end == 7 && r.f_end_hi == 8 && r.doppler == 9 &&
                r.doppler_hi == 10 && r.doppler_rate == 11 && r.doppler_rate_hi == 12;
       }},
      {"three-element range is absent", R"("type":"tone","freq":[1,2,3],"snr":[1,"a"])",
       [](const scene_source_t& r) { return r.freq == 0 && r.snr == 100 && r.ranged == 0; }},
      {"number as a string is absent", R"("type":"tone","freq":"5","seed":"9")",
       [](const scene_source_t& r) { return r.freq == 0 && r.seed == 1; }},
      {"truncation toward zero", R"("type":"tone","seed":-2.7,"sps":4.9,"span":7.99)",
       [](const scene_source_t& r) { return r.seed == -2 && r.sps == 4 && r.span == 7; }},
      {"scalar values", R"("type":"chirp","freq":-1000,"f_end":1000,"level":-3,"snr":12,)"
                        R"("pn_length":9,"pn_poly":272,"carrier_hz":2.5e9,)"
                        R"("doppler_lifetime":"persist","doppler":1.5,"doppler_rate":-2)",
       [](const scene_source_t& r) {
         // Scalar values leave `ranged` at 0, and carrier_hz keeps its full double value.
         return r.freq == -1000 && r.f_end == 1000 && r.level == -3 && r.snr == 12 &&
                r.pn_length == 9 && r.pn_poly == 272 && r.carrier_hz == 2.5e9 &&
                r.doppler_lifetime == DOPPLER_PERSIST && r.doppler == 1.5 &&
                r.doppler_rate == -2 && r.ranged == 0;
       }},
      {"modulation none", R"("type":"bits","modulation":"none")",
       [](const scene_source_t& r) { return r.modulation == MOD_NONE; }},
      {"modulation qpsk", R"("type":"bits","modulation":"qpsk")",
       [](const scene_source_t& r) { return r.modulation == MOD_QPSK; }},
      {"modulation other is bpsk", R"("type":"bits","modulation":"8psk")",
       [](const scene_source_t& r) { return r.modulation == MOD_BPSK; }},
      {"modulation read for bits only", R"("type":"bpsk","modulation":"none")",
       [](const scene_source_t& r) { return r.modulation == MOD_BPSK; }},
      {"pattern read for bits", R"("type":"bits","pattern":"0111")",
       [](const scene_source_t& r) { return bits_text(r.payload) == "0111"; }},
      {"pattern ignored by a bpsk", R"("type":"bpsk","pattern":"0111")",
       [](const scene_source_t& r) { return r.payload.len == 0; }},
      {"payload_gen on a bpsk", R"("type":"bpsk","payload_gen":{"kind":"dotted","len":5})",
       [](const scene_source_t& r) {
         // A generator stores only its kind and length. The bits are not materialised at parse
         // time, so `bits` stays null.
         return r.payload.kind == CODE_DOTTED && r.payload.len == 5 && r.payload.bits == nullptr;
       }},
      {"dsss payload before pattern", R"("type":"dsss","payload":"11","pattern":"000")",
       [](const scene_source_t& r) { return bits_text(r.payload) == "11"; }},
      {"dsss pattern without payload", R"("type":"dsss","pattern":"000")",
       [](const scene_source_t& r) { return bits_text(r.payload) == "000"; }},
      {"dsss keys", R"("type":"dsss","data_code":"1011","symbol_rate":1000,"data":"none")",
       [](const scene_source_t& r) {
         // DSSS-only keys, including data "none", which replaces the default PRBS data.
         return bits_text(r.data_code) == "1011" && r.symbol_rate == 1000 &&
                r.data == DSSS_DATA_NONE;
       }},
      {"dsss keys ignored elsewhere", R"("type":"bits","data_code":"1011","symbol_rate":1000,"data":"none")",
       [](const scene_source_t& r) {
         // The same keys on a non-DSSS source are ignored and leave the defaults in place.
         return r.data_code.len == 0 && r.symbol_rate == 0 && r.data == DSSS_DATA_PRBS;
       }},
      {"symbols pairs", R"("type":"symbols","symbols":[1,0,0,1,5])",
       [](const scene_source_t& r) {
         // Values are taken in pairs. Five values give two pairs, and the odd fifth is dropped.
         return r.n_symbols == 2 && r.symbols[0] == 1 && r.symbols[1] == 0 &&
                r.symbols[2] == 0 && r.symbols[3] == 1;
       }},
      {"symbols non-number reads 0", R"("type":"symbols","symbols":[1,"x",true,-2])",
       [](const scene_source_t& r) {
         // A non-number element reads as 0 but still counts toward a pair. Negative numbers are
         // kept.
         return r.n_symbols == 2 && r.symbols[0] == 1 && r.symbols[1] == 0 &&
                r.symbols[2] == 0 && r.symbols[3] == -2;
       }},
      {"one symbol value is none", R"("type":"symbols","symbols":[1])",
       [](const scene_source_t& r) { return r.n_symbols == 0 && r.symbols == nullptr; }},
      {"symbols for the symbols type only", R"("type":"tone","symbols":[1,0])",
       [](const scene_source_t& r) { return r.n_symbols == 0; }},
      {"rrc", R"("type":"bpsk","pulse":"rrc","rrc_beta":0.25,"rrc_span":4)",
       [](const scene_source_t& r) {
         // The rrc_beta and rrc_span keys are read only when pulse is "rrc".
         return r.pulse == PULSE_RRC && r.rrc_beta == 0.25 && r.rrc_span == 4;
       }},
      {"rrc keys read only with rrc", R"("type":"bpsk","pulse":"rect","rrc_beta":0.25,"rrc_span":4)",
       [](const scene_source_t& r) {
         return r.pulse == PULSE_RECT && r.rrc_beta == 0.35 && r.rrc_span == 8;
       }},
      {"pn generator", R"("type":"bits","payload_gen":{"kind":"pn","len":20,"reg_bits":9,)"
                       R"("poly":"0x110","seed":"010","lfsr":1})",
       [](const scene_source_t& r) {
         // Numeric strings take C-style prefixes. "0x110" is 272 and "010" is octal 8. The lfsr
         // key here is the number 1, which selects Fibonacci.
         const code_spec_t& c = r.payload;
         return c.kind == CODE_PN && c.len == 20 && c.reg_bits == 9 && c.poly == 0x110 &&
                c.seed == 8 && c.lfsr == LFSR_FIBONACCI;
       }},
      {"pn generator defaults", R"("type":"bits","payload_gen":{"kind":"pn","len":20,"reg_bits":7,"lfsr":"1"})",
       [](const scene_source_t& r) {
         const code_spec_t& c = r.payload;
         // The lfsr given as the string "1" is not recognised and stays Galois. An absent poly and
         // seed read as 0.
         return c.poly == 0 && c.seed == 0 && c.lfsr == LFSR_GALOIS;
       }},
      {"gold generator", R"("type":"bits","sync_gen":{"kind":"gold","len":31,"reg_bits":5,)"
                         R"("taps_a":"0x12","seed_a":"1","taps_b":"30","seed_b":"0X1F"},"pattern":"1")",
       [](const scene_source_t& r) {
         // Worked values: "0x12" is 18, "1" is 1, the decimal "30" is 30, and the capital-X "0X1F"
         // is 31.
         const code_spec_t& c = r.sync;
         return c.kind == CODE_GOLD && c.len == 31 && c.reg_bits == 5 && c.taps_a == 0x12 &&
                c.seed_a == 1 && c.taps_b == 30 && c.seed_b == 0x1F;
       }},
      {"acq_code_gen makes the source framing active",
       R"("type":"bits","pattern":"1","acq_code_gen":{"kind":"dotted","len":8},"acq_reps":3)",
       [](const scene_source_t& r) {
         // A generated acquisition code alone is enough to make framing active.
         return r.acq_code.kind == CODE_DOTTED && r.acq_code.len == 8 && r.acq_reps == 3 &&
                source_framing_active(&r);
       }},
      {"framing keys", R"("type":"bits","pattern":"1","asm":true,"conv":true,"crc":"none",)"
                       R"("interleave":1,"interleave_unit":1)",
       [](const scene_source_t& r) {
         return r.use_asm == 1 && r.conv == 1 && r.crc == 0 && r.interleave == 1 &&
                r.interleave_unit == 1;
       }},
  };
  // Each fragment must parse, and then its predicate must hold on the first source.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse(one(c.keys));
    ASSERT_TRUE(s) << c.keys;
    EXPECT_TRUE(c.check(src0(s))) << c.keys;
  }
}

TEST(SceneParse, FrameObjectIsRead) {
  // The second stage uses the numeric kind 4, which is read back below as STAGE_INTERLEAVE. Spaces
  // in the first field's literal are dropped.
  auto s = parse(one(R"("type":"bits","pattern":"1","frame":{"fields":[)"
                     R"({"name":"sync","lit":"1 1 0"},)"
                     R"({"name":"body","gen":{"kind":"pn","len":9,"reg_bits":4},"reps":2},)"
                     R"({"name":"crc","bits":16,"derived_by":1}],)"
                     R"("stages":[{"kind":"crc16","first_field":1,"n_fields":2},)"
                     R"({"kind":4,"first_field":0,"n_fields":3,"depth":2,"unit_bits":5,)"
                     R"("emit_num":3,"emit_den":4}]})"));
  ASSERT_TRUE(s);
  const frame_desc_t* f = src0(s).frame;
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->n_fields, 3u);
  EXPECT_STREQ(f->fields[0].name, "sync");
  EXPECT_EQ(bits_text(f->fields[0].code), "110");
  EXPECT_EQ(f->fields[1].code.kind, CODE_PN);
  EXPECT_EQ(f->fields[1].code.len, 9u);
  EXPECT_EQ(f->fields[1].code.reg_bits, 4u);
  EXPECT_EQ(f->fields[1].reps, 2u);
  // A field that declares a length and names its stage stores that length and the stage number,
  // with no code bits.
  EXPECT_EQ(f->fields[2].bits, 16u);
  EXPECT_EQ(f->fields[2].derived_by, 1u);
  EXPECT_EQ(f->fields[2].code.len, 0u);
  ASSERT_EQ(f->n_stages, 2u);
  EXPECT_EQ(f->stages[0].kind, STAGE_CRC16);
  EXPECT_EQ(f->stages[0].first_field, 1u);
  EXPECT_EQ(f->stages[0].n_fields, 2u);
  const frame_stage_t& st = f->stages[1];
  // Numeric kind 4 maps to the interleave stage, and the stage keeps its depth, unit and emit
  // ratio as given.
  EXPECT_EQ(st.kind, STAGE_INTERLEAVE);
  EXPECT_EQ(st.n_fields, 3u);
  EXPECT_EQ(st.depth, 2u);
  EXPECT_EQ(st.unit_bits, 5u);
  EXPECT_EQ(st.emit_num, 3u);
  EXPECT_EQ(st.emit_den, 4u);
}

// Scene-level and segment-level keys. A two-number sample count sets the low and high ends plus a
// ranged flag. A fractional count truncates, so 1000.7 becomes 1000. A repeats of 0 is kept rather
// than replaced by the default 1.
TEST(SceneParse, SegmentAndSceneKeys) {
  auto s = parse(R"({"repeat":true,"continuous":true,"seed_advance":"all","segments":[)"
                 R"({"type":"tone","fs":48000,"num_samples":[100,200],"off_samples":5,)"
                 R"("delay_samples":[0,9],"repeats":3,"gap_noise":"off"},)"
                 R"({"sum":[{"type":"tone"},{"type":"noise"}],"repeats":0,"gap_noise":"on",)"
                 R"("num_samples":1000.7}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->repeat, 1);
  EXPECT_EQ(s->continuous, 1);
  EXPECT_EQ(s->seed_advance, SEED_ADVANCE_ALL);
  ASSERT_EQ(s->n_segments, 2u);
  const scene_segment_t& a = s->segments[0];
  EXPECT_EQ(a.fs, 48000.0);
  EXPECT_EQ(a.num_samples, 100u);
  EXPECT_EQ(a.num_samples_hi, 200u);
  EXPECT_EQ(a.num_samples_ranged, 1);
  EXPECT_EQ(a.off_samples, 5u);
  EXPECT_EQ(a.off_samples_ranged, 0);
  EXPECT_EQ(a.delay_samples, 0u);
  EXPECT_EQ(a.delay_samples_hi, 9u);
  EXPECT_EQ(a.delay_samples_ranged, 1);
  EXPECT_EQ(a.repeats, 3u);
  // gap_noise "off" sets the flag, and "on" leaves it clear.
  EXPECT_EQ(a.gap_noise_off, 1);
  const scene_segment_t& b = s->segments[1];
  EXPECT_EQ(b.n_sources, 2u);
  EXPECT_EQ(b.sources[1].type, SRC_NOISE);
  EXPECT_EQ(b.repeats, 0u);
  EXPECT_EQ(b.gap_noise_off, 0);
  EXPECT_EQ(b.num_samples, 1000u);
  EXPECT_EQ(b.num_samples_ranged, 0);

  struct Advance {
    const char* text;
    std::int32_t mode;
  };
  // seed_advance strings are matched case-sensitively. "All" and the number 2 both fall back to
  // none.
  for (const Advance& a : {Advance{"\"noise\"", SEED_ADVANCE_NOISE}, Advance{"\"none\"", SEED_ADVANCE_NONE},
                           Advance{"\"All\"", SEED_ADVANCE_NONE}, Advance{"2", SEED_ADVANCE_NONE}}) {
    auto t = parse(std::string(R"({"seed_advance":)") + a.text + R"(,"segments":[{"type":"tone"}]})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seed_advance, a.mode) << a.text;
  }
  auto r = parse(R"({"repeat":1,"segments":[{"type":"tone"}]})");
  ASSERT_TRUE(r);
  // Scene booleans, like source booleans, need JSON true.
  EXPECT_EQ(r->repeat, 0) << "the number 1 is not true";
}

// The engine rewrites a lone burst-mode DSSS segment's length to the burst length and clears its
// ranged flag. Worked example for the crc-none row: 7 acquisition chips x 2 reps gives 14, and 2
// payload bits x 11 data chips gives 22, for 36 chips x sps 2 = 72. With the CRC, 18 bits x 11
// gives 198, plus 14 is 212, x 2 is 424. An sps below 2 counts as 1, and conv doubles the frame
// bits.
TEST(SceneFixups, DsssBurstLength) {
  struct Case {
    const char* name;
    std::string json;
    std::uint64_t num_samples;
    std::int32_t ranged;
  };
  const std::string burst =
      R"("type":"dsss","acq_code":"1110010","acq_reps":2,"payload":"10",)"
      R"("data_code":"10110111000","sps":2)";
  // Rows with no chips, a symbol_rate (continuous), or more than one source keep the length and
  // ranged flag they were given.
  const Case cases[] = {
      {"crc none", one(burst + R"(,"crc":"none","num_samples":[10,20])"), 72, 0},
      {"crc on", one(burst + R"(,"num_samples":5)"), 424, 0},
      {"sps 1", one(R"("type":"dsss","payload":"1","crc":"none","data_code":"101","sps":1)"), 3, 0},
      {"sps below 2 counts as 1",
       one(R"("type":"dsss","payload":"1","crc":"none","data_code":"101","sps":-4)"), 3, 0},
      {"acquisition code only", one(R"("type":"dsss","acq_code":"1011","sps":3)"), 12, 0},
      {"no chips keeps the length", one(R"("type":"dsss","num_samples":[10,20])"), 10, 1},
      {"continuous keeps the length",
       one(R"("type":"dsss","payload":"1","data_code":"101","symbol_rate":10,"num_samples":7)"), 7,
       0},
      {"two sources keep the length",
       sum(R"({"type":"dsss","payload":"1","data_code":"101"},{"type":"tone"})",
           R"("num_samples":9)"),
       9, 0},
      {"conv doubles the frame",
       one(R"("type":"dsss","payload":"1","crc":"none","conv":true,"data_code":"101","sps":1)"), 6,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->segments[0].num_samples, c.num_samples);
    EXPECT_EQ(s->segments[0].num_samples_ranged, c.ranged);
  }
  // A burst longer than 64 bits of samples fails the scene.
  EXPECT_FALSE(parse(one(R"("type":"dsss","acq_code":"1","acq_reps":1e19,"sps":4)")));
}

// Ownership of source records. source_copy makes a deep copy, and its last argument chooses
// whether the frame comes along. source_release frees and nulls the copy's buffers and may be
// called twice. Appending moves a record into a segment and empties the local one.
TEST(SceneRecords, CopyAppendAndRelease) {
  auto s = parse(one(R"("type":"bits","pattern":"101","sync":"11","acq_code":"1",)"
                     R"("frame":{"fields":[{"lit":"1101"},{"gen":{"kind":"dotted","len":3}}]})"));
  ASSERT_TRUE(s);
  scene_source_t with, without;
  // The deep copy must not share the frame, the payload bits or the field bits with the parsed
  // source.
  ASSERT_EQ(source_copy(&with, &src0(s), 1), 0);
  ASSERT_EQ(source_copy(&without, &src0(s), 0), 0);
  EXPECT_EQ(without.frame, nullptr);
  ASSERT_NE(with.frame, nullptr);
  EXPECT_NE(with.frame, src0(s).frame);
  EXPECT_NE(with.payload.bits, src0(s).payload.bits);
  EXPECT_NE(with.frame->fields[0].code.bits, src0(s).frame->fields[0].code.bits);
  EXPECT_EQ(bits_text(with.frame->fields[0].code), "1101");
  // A generated field stays without stored bits in the copy too.
  EXPECT_EQ(with.frame->fields[1].code.bits, nullptr);
  EXPECT_EQ(bits_text(without.payload), "101");
  EXPECT_EQ(bits_text(without.sync), "11");
  source_release(&without);
  EXPECT_EQ(without.payload.bits, nullptr);
  // The release above nulled the pointers, so this second call has nothing to free.
  source_release(&without);  // releasing twice is harmless

  // The copy moves into the segment, which frees it with the scene.
  ASSERT_EQ(scene_segment_append_source(&s->segments[0], &with), 0);
  EXPECT_EQ(with.frame, nullptr);
  EXPECT_EQ(with.payload.bits, nullptr);
  ASSERT_EQ(s->segments[0].n_sources, 2u);
  EXPECT_EQ(bits_text(s->segments[0].sources[1].frame->fields[0].code), "1101");

  scene_source_t fresh;
  // A null JSON node is refused with -1.
  EXPECT_EQ(source_parse(nullptr, &fresh), -1);
  // A literal sync together with sync_gen is refused, so source_parse must fail on this object.
  cJSON* bad = cJSON_Parse(R"({"type":"bits","pattern":"11","sync":"1","sync_gen":{}})");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(source_parse(bad, &fresh), -1);
  // `fresh` was uninitialised before the call, so the refusal itself must leave its buffers null.
  EXPECT_EQ(fresh.payload.bits, nullptr) << "a refused source owns nothing";
  cJSON_Delete(bad);
  // scene_free accepts null.
  scene_free(nullptr);
}

// Pins the size of the frame record, so any change to frame_desc_t's layout shows up as a failure
// here.
TEST(SceneParse, FrameRecordSize) { EXPECT_EQ(sizeof(frame_desc_t), 2152u); }

}  // namespace
