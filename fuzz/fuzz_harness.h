// What each fuzz target does with one input. Shared by the libFuzzer
// targets and by the regression tests that replay the inputs the fuzzers
// found, so a fixed fault stays fixed in the ordinary test build.
//
// Each function feeds the bytes to one reader of the compiler and checks the
// invariants that must hold whatever the bytes are; a broken invariant
// aborts with a message (a finding), exactly like a sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexra::fuzz {

// The text tokenizer: tokens are never empty, never longer than the limit,
// and the reader is exhausted once no token is left.
void FuzzTokenizer(const uint8_t* data, size_t size);

// The map loader on the bytes as a map file: the face list and the three
// tables agree with each other.
void FuzzMapLoader(const uint8_t* data, size_t size);

// The light table on the bytes as a light table file, against a small fixed
// map: only textures with a non-zero intensity are in the table.
void FuzzLightTable(const uint8_t* data, size_t size);

// The compiled map reader and `vexra info` on the bytes as a compiled file:
// no read outside the bytes, whatever the header and counts say.
void FuzzCompiledMapReader(const uint8_t* data, size_t size);

// Largest input of the whole-compile target, and most brush braces in it.
// The exact visible-set search grows steeply with the number of portals, so
// inputs beyond these bounds are skipped to keep every run short.
inline constexpr size_t COMPILE_MAX_BYTES = 4096;
inline constexpr int COMPILE_MAX_BRACES = 16;

// The whole compile on the bytes as a map file (no light table but a fixed
// one), through CompileJob on the worker thread: it ends with "<Done>" and a
// file the reader's check accepts, or with a failure stage line; no
// temporary file is left.
void FuzzCompile(const uint8_t* data, size_t size);

}  // namespace vexra::fuzz
