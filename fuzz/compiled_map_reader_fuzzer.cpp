// libFuzzer entry point; the work is in fuzz_harness.cpp.
#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vexra::fuzz::FuzzCompiledMapReader(data, size);
    return 0;
}
