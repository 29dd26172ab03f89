// The in-memory kernel of the fast encoder, for the chunked engine and the
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bits.h"
#include "engine/code_table.h"

namespace kelb {

// The kernel stores whole 8-byte words: an output buffer needs this many
// bytes beyond the last byte the codes reach.
inline constexpr size_t ENCODE_SLACK = 16;

// Encodes the bytes in[0, len) at w and returns how many were encoded: all of
// them, or those before the first byte that has no code. The output needs
// ENCODE_SLACK bytes beyond the last byte the codes reach; w is stored only
// at the end, so that a run stopped by a fault leaves it as it was.
size_t encode_bytes(const code_table& table, const uint8_t* in, size_t len, bit_writer& w);

// encode_bytes as every host of the architecture runs it: where the host
// has instructions that make the kernel faster, encode_bytes takes a
// variant built for them, with the same output.
size_t encode_bytes_portable(const code_table& table, const uint8_t* in, size_t len, bit_writer& w);

// A pointer into [area, area + 4096) that lies half a page away from in in
// the low 12 bits of the address: a load whose address matches a recent
// store's there waits for the store, and with 8-bit codes input and output
// advance in step.
uint8_t* away_from(const uint8_t* in, uint8_t* area);

// Encodes in[0, len) into out, the first code starting shift (0..7) bits into
// out[0], whose first shift bits are left 0. out must hold
// (shift + bits + 7) / 8 + ENCODE_SLACK bytes, bits being the code bits of the
// bytes. Returns how many bytes were encoded: all, or those before the first
// byte that has no code. It runs fastest when out lies about half a page
// away from in in the low 12 bits of the address (see away_from).
size_t encode_bytes_at(const code_table& table, const uint8_t* in, size_t len, uint8_t* out,
                       unsigned shift);

} // namespace kelb
