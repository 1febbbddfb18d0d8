// Capture writer: complex64 blocks at unit scale converted to one of ten wire
// sample types and written as a raw, CSV, BLUE type-1000 or SigMF capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/core/samples.h"

// Wire sample types, in index order.
enum writer_sample_type {
  WRITER_CF32, WRITER_CF64, WRITER_CI32, WRITER_CI16, WRITER_CI8,
  WRITER_F32, WRITER_F64, WRITER_I32, WRITER_I16, WRITER_I8
};
// Containers, in index order.
enum writer_file_type { WRITER_RAW, WRITER_CSV, WRITER_BLUE, WRITER_SIGMF };

struct writer_t;

// Bytes one sample takes on the wire; 0 for sample_type > 9.
std::size_t writer_bytes_per_sample(int sample_type);

// path: data file, created or truncated; for file_type 3 it must end in ".sigmf-data".
// fs, fc, t0: sample rate (Hz), centre frequency (Hz), start (s since 1970 UTC); 0 = not stated.
// file_type 0..3, sample_type 0..9, big_endian 0/1, total: expected samples (BLUE header),
// headroom: backoff in dB before quantisation, sidecar: raw/CSV get a metadata file.
// Returns the record or null (bad path, refused option, no memory); the stream is closed on failure.
writer_t* writer_open(const char* path, double fs, int file_type, int sample_type, int big_endian,
                      double fc, std::uint64_t total, double headroom, double t0, int sidecar);
// A writer over an open binary stream (not closed by writer_close, only flushed).
// Null for file_type > 3, sample_type > 9, a null stream, no memory or a failed BLUE header.
writer_t* writer_init(std::FILE* stream, int file_type, int sample_type, int big_endian, double fs,
                      double fc, std::uint64_t total, double t0);
// Converts and appends n samples; returns the whole samples that reached the stream.
std::uint64_t writer_write(writer_t* w, const cf32_t* x, std::uint64_t n);
// 0, or -1 when the stream failed now or at any earlier write.
int writer_flush(writer_t* w);
// Finishes the container (header patch, metadata file) and frees w in any case: 0 or -1.
int writer_close(writer_t* w);
// BLUE only: tag (1..255 bytes), type one of "ABILTXFD", value: count elements in native
// order (type 'A': count bytes). 0 or -1.
int writer_add_keyword(writer_t* w, const char* tag, char type, const void* value,
                       std::uint64_t count);
// on != 0: count saturated components from now on.
void writer_track_clipping(writer_t* w, int on);
double writer_peak_dbfs(const writer_t* w);
double writer_clip_fraction(const writer_t* w);
int writer_clipped(const writer_t* w);
// The construction parameters, read back.
int writer_file_type(const writer_t* w);
int writer_sample_type(const writer_t* w);
int writer_big_endian(const writer_t* w);
double writer_fs(const writer_t* w);
double writer_fc(const writer_t* w);
double writer_t0(const writer_t* w);
std::uint64_t writer_samples_written(const writer_t* w);

// Element size of a BLUE keyword type code; 0 for an unknown code.
std::size_t blue_keyword_elem_size(char type);
// Encodes one extended-header record into dst (cap bytes free): returns its length R,
// or 0 when the tag is empty or longer than 255 bytes, R is too large or does not fit.
std::uint64_t blue_keyword_record(std::uint8_t* dst, std::uint64_t cap, const char* tag, char type,
                                  const void* value, std::uint64_t count, int big_endian);
// Writes a 512-byte BLUE header with one stream write: 0, or -1 for sample_type > 9,
// a null stream or a short write.
int blue_header_write(std::FILE* stream, int sample_type, int big_endian, double fs, double fc,
                      double data_start, std::uint64_t total, int detached, double t0);

// The SigMF metadata document (compact JSON); caller frees it with sigmf_meta_free.
// Null when memory runs out.
char* sigmf_meta_build(int sample_type, int big_endian, double fs, double fc, double t0);
void sigmf_meta_free(char* text);
