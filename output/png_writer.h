// Pictures as plain RGB pixel arrays, and writing them as PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexra {

// Rows from the top, pixels from the left, three bytes each: red, green, blue.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;

    RgbImage() = default;
    RgbImage(int32_t width_, int32_t height_);
    uint8_t* At(int32_t x, int32_t y) { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
    const uint8_t* At(int32_t x, int32_t y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Writes an 8-bit RGB PNG without any time or text chunk, so the same image
// gives the same bytes on every run. False, with a reason in error, when the
// file cannot be created or written or the image is empty.
bool WritePng(const std::string& path, const RgbImage& image, std::string& error);

// Reads an 8-bit RGB PNG as WritePng writes it (for tests and tools). False,
// with a reason, for anything else.
bool ReadPng(const std::string& path, RgbImage& image, std::string& error);

}  // namespace vexra
