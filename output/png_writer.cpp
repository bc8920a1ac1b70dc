/*
 * Saves and loads RGB pixel arrays as PNG through libpng and C stdio. WritePng and ReadPng check
 * their input and own the file handle, while WriteRows and ReadRows run the libpng calls on it. A
 * libpng error puts its message in the caller's error string and jumps back to the setjmp in the
 * row function, which frees the libpng structs and returns false.
 */
#include "output/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

namespace vexra {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// libpng reports errors by longjmp out of its calls; the message is kept
// here first. Only trivially destructible locals live between setjmp and the
// calls that may jump.
void OnPngError(png_structp png, png_const_charp message) {
    // The error pointer is the string that WriteRows or ReadRows passed when creating the struct.
    // libpng requires that an error handler does not return, hence the jump.
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error) *error = message;
    png_longjmp(png, 1);
}

// Passing an empty handler keeps libpng from printing warnings to stderr, as its default one does.
void OnPngWarning(png_structp, png_const_charp) {}

bool WriteRows(std::FILE* file, const RgbImage& image, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    // Both png and info are set before setjmp and left alone until they are destroyed, so they
    // still hold usable values when a jump lands here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < image.height; ++y) png_write_row(png, image.At(0, y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool ReadRows(std::FILE* file, RgbImage& image, std::string& error) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        error = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    // The pixel buffer holds three bytes per pixel and is filled in one pass, so another colour
    // type, depth or interlacing would not fit the row loop below.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8 ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "not an 8-bit RGB picture";
        return false;
    }
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Checked before the sizes are narrowed to int32_t and used to allocate the pixels.
    if (width > 65536 || height > 65536) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "picture too large";
        return false;
    }
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    // If a later row fails, the image keeps its new size and the unread rows stay zero.
    image.pixels.assign(static_cast<size_t>(width) * height * 3, 0);
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, image.At(0, static_cast<int32_t>(y)), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

RgbImage::RgbImage(int32_t width_, int32_t height_)
    : width(width_), height(height_), pixels(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3, 0) {}

bool WritePng(const std::string& path, const RgbImage& image, std::string& error) {
    // WriteRows reads width * 3 bytes per row straight from pixels, so the array must match
    // exactly: a 2 by 2 image needs 12 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
        error = "empty picture";
        return false;
    }
    FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot create the file";
        return false;
    }
    if (!WriteRows(file.get(), image, error)) return false;
    // stdio buffers the output, so a full disk may only show up at this flush.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
        error = "cannot write the file";
        return false;
    }
    // release() gives up ownership first, so FileCloser does not close the file again, and the
    // result of fclose can be checked.
    if (std::fclose(file.release()) != 0) {
        error = "cannot write the file";
        return false;
    }
    return true;
}

bool ReadPng(const std::string& path, RgbImage& image, std::string& error) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open the file";
        return false;
    }
    unsigned char signature[8];
    if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error = "not a PNG file";
        return false;
    }
    // ReadRows expects libpng to read the signature itself, so the eight bytes consumed above must
    // be available again.
    std::rewind(file.get());
    return ReadRows(file.get(), image, error);
}

}  // namespace vexra
