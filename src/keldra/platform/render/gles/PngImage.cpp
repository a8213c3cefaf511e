/*
 * Converts between `RgbaImage` and PNG files with two libpng interfaces. Writing uses the classic
 * one, whose error jumps are confined to `WriteRows`, while reading uses the simplified
 * `png_image` one, which reports errors by return value. Both directions return false with a
 * message in `error`.
 */
#include "keldra/platform/render/gles/PngImage.h"

#include <cstdio>
#include <memory>
#include <png.h>

namespace Keldra::Platform::Render
{
namespace
{

// `unique_ptr` calls its deleter only for a non-null pointer, so `fclose` is not reached when
// opening failed.
struct FileCloser
{
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libpng reports errors by longjmp: the jump target lives in a function without C++ objects.
bool WriteRows(png_structp png, png_infop info, std::FILE* file, png_bytep* rows, png_uint_32 width,
               png_uint_32 height)
{
    // `setjmp` returns 0 on the first pass; a libpng error in the calls below comes back here with
    // a non-zero value. It has to be armed before them.
    if (setjmp(png_jmpbuf(png)))
    {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Only the row pointers are handed over, so the caller's array and pixels have to outlive the
    // write.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

} // namespace

bool WritePng(const std::filesystem::path& path, const RgbaImage& image, std::string& error)
{
    // Checked before the file is opened, because "wb" would already have emptied an existing one.
    // A 2 by 3 image needs exactly 24 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4u)
    {
        error = "image size does not match its pixels";
        return false;
    }
    File file(std::fopen(path.string().c_str(), "wb"));
    if (!file)
    {
        error = "cannot open " + path.string() + " for writing";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // Covers both failures, as `info` is also null when `png` is.
    if (info == nullptr)
    {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng could not start";
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
    {
        // libpng takes mutable row pointers, but writing does not modify the rows.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.At(0, y));
    }
    const bool written = WriteRows(png, info, file.get(), rows.data(), static_cast<png_uint_32>(image.width),
                                   static_cast<png_uint_32>(image.height));
    // Runs after success and after an error jump alike, so neither path leaks the structs.
    png_destroy_write_struct(&png, &info);
    if (!written)
    {
        error = "libpng failed writing " + path.string();
        return false;
    }
    // Buffered bytes may fail to reach the disk only now, and `FileCloser` discards the result of
    // `fclose`.
    if (std::fflush(file.get()) != 0)
    {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool ReadPng(const std::filesystem::path& path, RgbaImage& image, std::string& error)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.string().c_str()) == 0)
    {
        error = "cannot read " + path.string() + ": " + png.message;
        return false;
    }
    // Has to be set before `PNG_IMAGE_SIZE`, which derives the byte count from it, and makes
    // libpng convert other colour types to RGBA.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = static_cast<int>(png.width);
    out.height = static_cast<int>(png.height);
    out.pixels.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr) == 0)
    {
        error = "cannot decode " + path.string() + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    // The caller's image is replaced only here, so a failed read leaves it as it was.
    image = std::move(out);
    return true;
}

} // namespace Keldra::Platform::Render
