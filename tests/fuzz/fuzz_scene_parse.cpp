// libFuzzer target: the scene parser over arbitrary text. Whatever the text, the
// parser returns a scene or null without a crash or a leak; a refusal with a
// message returns no scene; every source of an accepted scene passes the framing
// validation again, and its frame lays out and builds (when small enough) without
// touching memory outside the buffer; a deep copy of every source is freed cleanly.
#include <cstring>
#include <string>
#include <vector>

#include "corvel/core/framing.h"
#include "corvel/core/scene.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Frames longer than this are laid out but not built (the fuzzer would spend its
// time filling memory).
constexpr std::uint64_t kMaxBuild = 1u << 18;

// Checks every segment and source of an accepted scene; any broken rule ends the run through
// kvfuzz::fail.
void exercise(const scene_t* scene) {
  for (std::uint64_t h = 0; h < scene->n_segments; ++h) {
    const scene_segment_t& seg = scene->segments[h];
    // An accepted segment must hold at least one source.
    if (seg.n_sources == 0) kvfuzz::fail("a segment without sources");
    for (std::uint64_t i = 0; i < seg.n_sources; ++i) {
      const scene_source_t& src = seg.sources[i];
      // Validation is run again on the stored source; a nonzero return means the parser kept a
      // source that its own check refuses.
      if (source_check_framing(&src)) kvfuzz::fail("an accepted source fails validation");
      // Only the low nine bits of ranged are known flags (511 is nine ones), so any higher bit is
      // a flag with no meaning.
      if (src.ranged & ~511u) kvfuzz::fail("unknown ranged bits");
      // A ranged frequency keeps its bounds in freq and freq_hi, and the upper bound must not fall
      // below the lower.
      if ((src.ranged & RANGED_FREQ) && src.freq_hi < src.freq) kvfuzz::fail("freq range");
      frame_desc_t d;
      frame_layout_t lay;
      // Both calls returning 0 means the source yields a frame of known width in emit_bits.
      if (frame_from_options(&src, &d) == 0 && frame_layout(&d, &lay) == 0) {
        const std::uint64_t w = lay.emit_bits;
        // A width of exactly kMaxBuild is still built; anything wider is only laid out.
        if (w <= kMaxBuild) {
          // One spare bit past the capacity must never be written.
          std::vector<std::uint8_t> out(w + 1, 0xA5);
          // The capacity passed is w, one byte short of the buffer, so out[w] stays the sentinel
          // read below; each byte holds one bit.
          const std::uint64_t e = frame_build(&d, frame_registry(), out.data(), w);
          // A return of 0 is allowed; any other count must equal the laid-out width.
          if (e != 0 && e != lay.emit_bits) kvfuzz::fail("built length differs from layout");
          if (out[w] != 0xA5) kvfuzz::fail("frame build wrote past its capacity");
          // Only the e bytes reported as built are checked; with e of 0 none are.
          for (std::uint64_t k = 0; k < e; ++k)
            if (out[k] > 1) kvfuzz::fail("a built bit is not 0 or 1");
        }
      } else if (source_framing_active(&src) && !(src.type == SRC_DSSS && src.symbol_rate > 0)) {
        // (Continuous spreading has no frame, so its framing keys are not checked.)
        kvfuzz::fail("a validated frame does not lay out");
      }
      // The copy exists only to be released, so a leak or double free between source_copy and
      // source_release shows up in the run.
      scene_source_t copy;
      if (source_copy(&copy, &src, 1) == 0) source_release(&copy);
    }
    // Segment ranges follow the same rule as the frequency: a ranged field's _hi value must not be
    // below its base value.
    if (seg.num_samples_ranged && seg.num_samples_hi < seg.num_samples)
      kvfuzz::fail("num_samples range");
    if (seg.off_samples_ranged && seg.off_samples_hi < seg.off_samples)
      kvfuzz::fail("off_samples range");
    if (seg.delay_samples_ranged && seg.delay_samples_hi < seg.delay_samples)
      kvfuzz::fail("delay_samples range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated
  const char* msg = nullptr;
  // msg starts null, so a parser that sets no message leaves it null.
  scene_t* scene = scene_parse(text.c_str(), &msg);
  // A message may come only with a refusal, though a refusal without a message passes here.
  if (scene && msg) kvfuzz::fail("a message with an accepted scene");
  // A message, when given, must have at least one character.
  if (msg && msg[0] == '\0') kvfuzz::fail("an empty message");
  if (scene) exercise(scene);
  // Reached on every path, including the null scene of a refusal.
  scene_free(scene);
  return 0;
}

// Writes accepted scenes and refusals as corpus inputs, first checking that each parses to its
// expected outcome.
void kv_fuzz_seeds(kvfuzz::SeedWriter& w) {
  // A pattern of 1768 ones, spliced into one of the scenes below as its bit string.
  const std::string p1768(1768, '1');
  const std::vector<std::string> scenes = {
      R"({"segments":[{"type":"tone","freq":1000,"fs":48000,"num_samples":4800,"level":-3}]})",
      R"({"segments":[{"type":"noise","level":-20,"seed":5,"num_samples":100}]})",
      R"({"segments":[{"type":"pn","pn_length":9,"pn_poly":272,"lfsr":"fibonacci","sps":4,)"
      R"("num_samples":[100,200],"snr":10,"snr_mode":"fs"}]})",
      R"({"segments":[{"type":"bpsk","sps":8,"pulse":"rrc","rrc_beta":0.25,"rrc_span":4,)"
      R"("freq":[100,200],"snr":[5,10],"num_samples":1000,"off_samples":[0,50],)"
      R"("delay_samples":10,"repeats":3,"gap_noise":"off"}]})",
      R"({"segments":[{"type":"qpsk","seed":-7,"snr_mode":"ebno","snr":8,"num_samples":64}]})",
      R"({"segments":[{"type":"chirp","freq":-1000,"f_end":[900,1000],"span":0,)"
      R"("doppler":[1,2],"doppler_rate":0.5,"carrier_hz":2.4e9,"doppler_lifetime":"persist",)"
      R"("num_samples":480}]})",
      R"({"segments":[{"type":"bits","modulation":"qpsk","pattern":"0111 0010_1100-01",)"
      R"("num_samples":64}]})",
      R"({"segments":[{"type":"symbols","symbols":[1,0,0,1,-1,0,0,-1,5],"sps":2,)"
      R"("num_samples":16}]})",
      R"({"segments":[{"type":"dsss","acq_code":"1110010","acq_reps":2,"payload":"10",)"
      R"("data_code":"10110111000","crc":"none","sps":2}]})",
      R"({"segments":[{"type":"dsss","data_code_gen":{"kind":"gold","len":31,"reg_bits":5,)"
      R"("taps_a":"0x12","seed_a":"1","taps_b":"0x1e","seed_b":"1"},"symbol_rate":1000,)"
      R"("data":"none","fs":100000,"sps":10,"num_samples":1000}]})",
      R"({"segments":[{"type":"bits","pattern":"10110011","asm":true,"conv":true,)"
      R"("randomise":"legacy","num_samples":896}]})",
      R"({"segments":[{"type":"bits","rs_depth":1,"randomise":"ccsds","interleave":8,)"
      R"("interleave_unit":1,"asm":true,"sync":"1010 1100","acq_code":"1100",)"
      R"("acq_reps":2,"pattern":")" + p1768 + R"(","num_samples":100}]})",
      R"({"segments":[{"type":"bpsk","payload_gen":{"kind":"pn","len":48,"reg_bits":7,)"
      R"("poly":"0x41","seed":"3","lfsr":1},"sync_gen":{"kind":"dotted","len":16},)"
      R"("acq_code_gen":{"kind":"pn","len":31,"reg_bits":5},"crc":"none","randomise":true,)"
      R"("interleave":4,"interleave_unit":4,"num_samples":100}]})",
      R"({"segments":[{"type":"bits","pattern":"1","frame":{"fields":[)"
      R"({"name":"sync","lit":"1 1 0","reps":2},)"
      R"({"name":"body","gen":{"kind":"pn","len":9,"reg_bits":4}},)"
      R"({"name":"crc","bits":16,"derived_by":1}],)"
      R"("stages":[{"kind":"crc16","first_field":1,"n_fields":2},)"
      R"({"kind":"randomise","first_field":1,"n_fields":2,"depth":2},)"
      R"({"kind":"interleave","first_field":1,"n_fields":2,"depth":5,"unit_bits":1},)"
      R"({"kind":"conv","first_field":0,"n_fields":3,"emit_num":2,"emit_den":1}]},)"
      R"("num_samples":64}]})",
      R"({"segments":[{"type":"bits","pattern":"1","frame":{"fields":[{"lit":"10"},)"
      R"({"gen":{"kind":"dotted","len":1782}},{"bits":256,"derived_by":1}],)"
      R"("stages":[{"kind":"rs","first_field":0,"n_fields":3,"depth":1},{"kind":7}]}}]})",
      R"({"repeat":true,"continuous":true,"seed_advance":"noise","segments":[)"
      R"({"sum":[{"type":"tone","background":true,"level":-10},)"
      R"({"type":"bpsk","snr":10},{"type":"tone","snr":100},)"
      R"({"type":"noise","level":-30}],"fs":8000,"num_samples":800},)"
      R"({"type":"tone","fs":8000,"num_samples":100,"repeats":0}]})",
      R"({"seed_advance":"all","segments":[{"sum":[{"type":"bpsk","snr":10,"sps":8},)"
      R"({"type":"qpsk","snr":12}],"num_samples":256}]})",
  };
  for (const auto& s : scenes) {
    const char* msg = nullptr;
    scene_t* scene = scene_parse(s.c_str(), &msg);
    if (!scene) {
      // A refused seed prints its message, or "no message", with the text and then fails, so a
      // seed the parser no longer accepts stops the writer instead of entering the corpus.
      std::fprintf(stderr, "seed refused (%s): %s\n", msg ? msg : "no message", s.c_str());
      kvfuzz::fail("a seed scene was refused");
    }
    scene_free(scene);
    // The text is the first part of each write and the second part stays empty.
    w.write(std::vector<std::uint8_t>(s.begin(), s.end()), {});
  }
  // Refusals, so the corpus also starts from each message.
  const std::vector<std::string> refused = {
      R"({"segments":[{"type":"tone","asm":true}]})",
      R"({"segments":[{"type":"bits","asm":true}]})",
      R"({"segments":[{"type":"dsss","sync":"1"}]})",
      R"({"segments":[{"type":"bits","pattern":"1","rs_depth":6}]})",
      R"({"segments":[{"type":"bits","pattern":"1","rs_depth":1}]})",
      R"({"segments":[{"type":"bits","pattern":"1","interleave":3}]})",
      R"({"segments":[{"type":"bits","pattern":"1","frame":{"fields":[{"bits":16}]}}]})",
  };
  for (const auto& s : refused) {
    const char* msg = nullptr;
    scene_t* scene = scene_parse(s.c_str(), &msg);
    // Each must return no scene and a non-null message.
    if (scene || !msg) kvfuzz::fail("a refusal seed was accepted or has no message");
    w.write(std::vector<std::uint8_t>(s.begin(), s.end()), {});
  }
}
